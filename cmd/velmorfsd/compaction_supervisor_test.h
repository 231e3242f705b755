#pragma once

// A volume for the compaction supervisor's tests: each run answers from a
// script (progress phases, then a result and an error, or a wait until the
// run is cancelled), and the volume's idleness, read-only mode and quota
// are set by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "velmorfsd/compaction_supervisor.h"

namespace velmorfs::velmorfsd {

class FakeCompactor final : public compacteur {
 public:
  struct Run {
    std::vector<std::string> phases{};  // reported in order before the end
    std::optional<compaction::ResultatCompactage> result = compaction::ResultatCompactage{};
    base::Error err{};
    bool blockUntilCancelled = false;  // then ends with the context's error
  };

  compaction::CompactionOutcome CompacterAvec(const base::Context& ctx, base::Duration retention,
                                              compaction::OptionsCompactage options) override {
    Run run;
    {
      std::scoped_lock lock(mu_);
      if (!script_.empty()) {
        run = std::move(script_.front());
        script_.pop_front();
      }
      forced_.push_back(options.ForcerOrphelins);
      retentions_.push_back(retention);
      ++started_;
    }
    cv_.notify_all();
    for (const std::string& p : run.phases)
      options.signaler(p, run.result.value_or(compaction::ResultatCompactage{}));
    if (run.blockUntilCancelled) {
      (void)base::Sleep(ctx, std::chrono::hours(24 * 365));
      return {run.result, ctx.Err()};
    }
    return {run.result, run.err};
  }
  base::Duration Inactivite() const override {
    std::scoped_lock lock(mu_);
    return idle_;
  }
  bool LectureSeule() const override {
    std::scoped_lock lock(mu_);
    return readOnly_;
  }
  std::pair<store::Quota, base::TimePoint> Quota() const override {
    std::scoped_lock lock(mu_);
    return {quota_, quotaReadAt_};
  }

  void Plan(Run r) {
    std::scoped_lock lock(mu_);
    script_.push_back(std::move(r));
  }
  void SetIdle(base::Duration d) {
    std::scoped_lock lock(mu_);
    idle_ = d;
  }
  void SetReadOnly(bool r) {
    std::scoped_lock lock(mu_);
    readOnly_ = r;
  }
  void SetQuota(store::Quota q, base::TimePoint readAt) {
    std::scoped_lock lock(mu_);
    quota_ = std::move(q);
    quotaReadAt_ = readAt;
  }
  // Waits until `n` runs have started (at most five seconds).
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= n; });
  }
  int Started() const {
    std::scoped_lock lock(mu_);
    return started_;
  }
  std::vector<bool> Forced() const {
    std::scoped_lock lock(mu_);
    return forced_;
  }
  std::vector<base::Duration> Retentions() const {
    std::scoped_lock lock(mu_);
    return retentions_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Run> script_ VELMORFS_GUARDED_BY(mu_);
  std::vector<bool> forced_ VELMORFS_GUARDED_BY(mu_);
  std::vector<base::Duration> retentions_ VELMORFS_GUARDED_BY(mu_);
  int started_ VELMORFS_GUARDED_BY(mu_) = 0;
  base::Duration idle_ VELMORFS_GUARDED_BY(mu_) = std::chrono::hours(1);
  bool readOnly_ VELMORFS_GUARDED_BY(mu_) = false;
  store::Quota quota_ VELMORFS_GUARDED_BY(mu_){
      .Used = 0, .Limit = 100, .AvecDetail = true, .Etat = ""};
  base::TimePoint quotaReadAt_ VELMORFS_GUARDED_BY(mu_) = base::TimePoint(std::chrono::seconds(1));
};

// Collects notice lines from any thread.
class NoticeSink {
 public:
  NoticeCallback Sink() {
    return [this](std::string line) {
      std::scoped_lock lock(mu_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> Lines() const {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_ VELMORFS_GUARDED_BY(mu_);
};

// Waits for the end of the current or last run, its notices sent, and
// gives the state then.
inline api::CompactEtatResponse WaitForEnd(suiviCompactage& s) {
  (void)s.Attendre(s.Courante());
  return s.Etat();
}

}  // namespace velmorfs::velmorfsd
