#pragma once

// A store's history of published roots whose answers a test writes: the
// roots, failures, this device's pseudonym and what a bring-back answers.
// Every call is counted. For the tests of packages that link the volume
// (the interfaces it implements are the volume's).

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/store.h"
#include "volume/config.h"

namespace velmorfs::testing {

class ScriptedHistory final : public volume::Historique, public volume::HistoriqueDepuis {
 public:
  explicit ScriptedHistory(base::Bytes me = {}) : me_(std::move(me)) {}

  // The roots the history answers from now on, newest first.
  void SetRoots(std::vector<store::RacineConsignee> roots) {
    std::scoped_lock lock(mu_);
    roots_ = std::move(roots);
  }
  // Adds one root in front (the newest).
  void Publish(store::RacineConsignee root) {
    std::scoped_lock lock(mu_);
    roots_.insert(roots_.begin(), std::move(root));
  }
  // Reads fail with err until it is cleared (an empty error).
  void Fail(base::Error err) {
    std::scoped_lock lock(mu_);
    failure_ = std::move(err);
  }
  // What Ramener answers.
  void SetBroughtBack(int64_t n) {
    std::scoped_lock lock(mu_);
    broughtBack_ = n;
  }
  int RacinesCalls() const {
    std::scoped_lock lock(mu_);
    return racinesCalls_;
  }
  int RacinesDepuisCalls() const {
    std::scoped_lock lock(mu_);
    return depuisCalls_;
  }
  int RamenerCalls() const {
    std::scoped_lock lock(mu_);
    return ramenerCalls_;
  }
  // The `since` of the last Ramener.
  base::TimePoint LastRamenerSince() const {
    std::scoped_lock lock(mu_);
    return lastSince_;
  }

  base::Bytes Moi() override { return me_; }

  base::Result<std::vector<store::RacineConsignee>> Racines(const base::Context&,
                                                            int limit) override {
    std::scoped_lock lock(mu_);
    ++racinesCalls_;
    if (failure_) return base::Fail(failure_);
    const size_t n = std::min(roots_.size(), static_cast<size_t>(std::max(limit, 0)));
    return std::vector<store::RacineConsignee>(roots_.begin(),
                                               roots_.begin() + static_cast<ptrdiff_t>(n));
  }

  base::Result<int64_t> Ramener(const base::Context&, base::TimePoint since) override {
    std::scoped_lock lock(mu_);
    ++ramenerCalls_;
    lastSince_ = since;
    if (failure_) return base::Fail(failure_);
    return broughtBack_;
  }

  // The roots published after `since`, newest first; complete when every
  // one of them fits the limit.
  base::Result<volume::HistoriqueDepuis::Racines> RacinesDepuis(const base::Context&,
                                                                base::TimePoint since,
                                                                int limit) override {
    std::scoped_lock lock(mu_);
    ++depuisCalls_;
    if (failure_) return base::Fail(failure_);
    volume::HistoriqueDepuis::Racines out;
    out.complete = true;
    for (const store::RacineConsignee& r : roots_) {
      if (r.PublieLe <= since) break;
      if (out.racines.size() >= static_cast<size_t>(std::max(limit, 0))) {
        out.complete = false;
        break;
      }
      out.racines.push_back(r);
    }
    return out;
  }

 private:
  const base::Bytes me_;
  mutable std::mutex mu_;  // guards everything below; leaf
  std::vector<store::RacineConsignee> roots_ VELMORFS_GUARDED_BY(mu_);
  base::Error failure_ VELMORFS_GUARDED_BY(mu_);
  int64_t broughtBack_ VELMORFS_GUARDED_BY(mu_) = 0;
  int racinesCalls_ VELMORFS_GUARDED_BY(mu_) = 0;
  int depuisCalls_ VELMORFS_GUARDED_BY(mu_) = 0;
  int ramenerCalls_ VELMORFS_GUARDED_BY(mu_) = 0;
  base::TimePoint lastSince_ VELMORFS_GUARDED_BY(mu_){};
};

}  // namespace velmorfs::testing
