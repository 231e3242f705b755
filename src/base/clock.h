#pragma once

// "Now" and timers come from a Clock so tests can drive time by hand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace velmorfs::base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. True when it had not run; when it
  // is running on another thread, returns once it has finished.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once, on the clock's own thread, after d.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock.
Clock& SystemClock();

int64_t UnixSeconds(TimePoint t);

// Time moves only when a test calls Advance; due timers fire in deadline
// order on the advancing thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  TimePoint Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Timers waiting to fire.
  size_t Pending() const;
  // Blocks until at least n timers wait (a test's way to know that another
  // thread has started waiting), or the limit passes; true on success.
  bool WaitForPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Blocks until a timer due at `due` waits, or the limit passes: a test's
  // way to know that a given wait started when other timers come and go.
  bool WaitForTimerAt(TimePoint due,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  class ManualTimer;
  struct Entry {
    std::function<void()> fn;
  };

  using Key = std::pair<TimePoint, uint64_t>;

  mutable std::mutex mu_;  // guards now_, timers_, running_, nextID_; leaf
  mutable std::condition_variable changed_;
  TimePoint now_ VELMORFS_GUARDED_BY(mu_);
  // Ordered by deadline, then by creation, so equal deadlines fire in order.
  std::map<Key, Entry> timers_ VELMORFS_GUARDED_BY(mu_);
  // The callbacks running now, each with the thread that runs it: Stop
  // waits for them, as the real clock's does.
  std::map<Key, std::thread::id> running_ VELMORFS_GUARDED_BY(mu_);
  uint64_t nextID_ VELMORFS_GUARDED_BY(mu_) = 0;
  // Cleared by the destructor without the lock: a timer that outlives the
  // clock checks it before touching mu_.
  std::shared_ptr<bool> alive_;
};

}  // namespace velmorfs::base
