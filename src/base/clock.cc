/*
 * Provides a real clock, whose worker thread sleeps until the earliest deadline, and a manual one,
 * whose callbacks run inside Advance. Both keep waiting callbacks in a map ordered by deadline and
 * then id, take an entry out before running it, and run it with the mutex released so that it may
 * use the clock. A running callback is recorded, which lets Stop on another thread wait for its
 * end. Destroying a timer object stops it, so its owner must keep it as long as the callback is
 * wanted.
 */
#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <stop_token>
#include <thread>

#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::base {

namespace {

// One thread serves every timer of the real clock. It starts with the first
// timer; one that the system refuses (its thread limit) is tried again by
// each later timer, the earlier ones waiting for it.
class SystemClockImpl final : public Clock {
 public:
  SystemClockImpl() = default;
  ~SystemClockImpl() override {
    {
      std::scoped_lock lock(mu_);
      worker_.request_stop();
    }
    cv_.notify_all();
  }

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    std::scoped_lock lock(mu_);
    const uint64_t id = nextID_++;
    // Deadlines are on the steady clock, so setting the system time does not move them, though
    // Now() follows it. The id keeps timers with equal deadlines apart and in order of creation.
    timers_.emplace(std::pair{std::chrono::steady_clock::now() + d, id}, std::move(fn));
    if (!started_) started_ = !StartThread(worker_, [this](std::stop_token st) { run(st); });
    cv_.notify_all();
    return std::make_unique<SysTimer>(this, id);
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  class SysTimer final : public Timer {
   public:
    SysTimer(SystemClockImpl* c, uint64_t id) : clock_(c), id_(id) {}
    ~SysTimer() override { Stop(); }
    bool Stop() override { return clock_->stop(id_); }

   private:
    SystemClockImpl* clock_;
    uint64_t id_;
  };

  // Erasing does not wake the worker: it may sleep on until the erased deadline, then looks at the
  // map again. Entries behind that one are due no earlier, so none is late.
  bool stop(uint64_t id) {
    std::unique_lock lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return true;
      }
    }
    // Wait for a callback that is running now, unless it is us.
    if (std::this_thread::get_id() != worker_.get_id()) {
      cv_.wait(lock, [&] { return runningID_ != id; });
    }
    return false;
  }

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lock, st, [&] { return !timers_.empty(); });
        continue;
      }
      auto it = timers_.begin();
      // Copies: the entry may be erased while we wait.
      const auto [due, id] = it->first;
      if (std::chrono::steady_clock::now() < due) {
        // Wakes early when a new timer takes the front place. The loop then reads the map again,
        // since the iterator may point to an erased entry.
        cv_.wait_until(lock, st, due,
                       [&] { return timers_.empty() || timers_.begin()->first.second != id; });
        continue;
      }
      auto fn = std::move(it->second);
      // Set under the same lock as the erase, so stop() finds a callback either in the map or
      // running, with no gap between.
      runningID_ = it->first.second;
      timers_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      runningID_ = UINT64_MAX;
      cv_.notify_all();
    }
  }

  std::mutex mu_;  // guards timers_, nextID_, runningID_; leaf
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> timers_ VELMORFS_GUARDED_BY(mu_);
  uint64_t nextID_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t runningID_ VELMORFS_GUARDED_BY(mu_) = UINT64_MAX;
  bool started_ VELMORFS_GUARDED_BY(mu_) = false;
  // Declared last so that it is destroyed, and thereby joined, first, while the mutex, condition
  // variable and map that run() uses still exist.
  std::jthread worker_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

int64_t UnixSeconds(TimePoint t) {
  // Truncates toward zero: 1.5 s before the epoch gives -1, not -2.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock* c, Key key, std::shared_ptr<bool> alive)
      : clock_(c), key_(key), alive_(std::move(alive)) {}
  ~ManualTimer() override { Stop(); }
  bool Stop() override {
    if (!*alive_) return false;
    std::unique_lock lock(clock_->mu_);
    if (clock_->timers_.erase(key_) > 0) return true;
    // A callback running on another thread may use what its owner is about
    // to free: wait until it is over (not when it stops its own timer).
    const auto running = clock_->running_.find(key_);
    if (running != clock_->running_.end() && running->second != std::this_thread::get_id()) {
      clock_->changed_.wait(lock, [&] { return !clock_->running_.contains(key_); });
    }
    return false;
  }

 private:
  ManualClock* clock_;
  Key key_;
  std::shared_ptr<bool> alive_;
};

ManualClock::ManualClock(TimePoint start) : now_(start), alive_(std::make_shared<bool>(true)) {}

ManualClock::~ManualClock() { *alive_ = false; }

TimePoint ManualClock::Now() const {
  std::scoped_lock lock(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  const std::pair key{now_ + std::chrono::duration_cast<TimePoint::duration>(d), nextID_++};
  timers_.emplace(key, Entry{std::move(fn)});
  changed_.notify_all();
  return std::make_unique<ManualTimer>(this, key, alive_);
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  // Time jumps to the end before the first callback. With timers at +1 s and +2 s, Advance(5 s)
  // runs both with Now() at +5 s; a 1 s timer made by one of them is due at +6 s and stays queued.
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  // The front is read anew on each pass, as callbacks may add or stop timers; one added with zero
  // delay runs in this same call.
  while (!timers_.empty() && timers_.begin()->first.first <= now_) {
    const Key key = timers_.begin()->first;
    auto fn = std::move(timers_.begin()->second.fn);
    timers_.erase(timers_.begin());
    running_.emplace(key, std::this_thread::get_id());
    lock.unlock();
    fn();
    lock.lock();
    running_.erase(key);
    changed_.notify_all();
  }
  changed_.notify_all();
}

size_t ManualClock::Pending() const {
  std::scoped_lock lock(mu_);
  return timers_.size();
}

bool ManualClock::WaitForPending(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

bool ManualClock::WaitForTimerAt(TimePoint due, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    // Ids start at 0, so {due, 0} is the lowest key that a timer at due can have.
    const auto it = timers_.lower_bound({due, 0});
    return it != timers_.end() && it->first.first == due;
  });
}

}  // namespace velmorfs::base
