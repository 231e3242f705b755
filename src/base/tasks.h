#pragma once

// Background work runs on threads owned by whoever starts it; nothing is
// detached. Dropping the group asks every task to stop and joins them.
//
// A thread the system refuses (the process's thread limit met, memory for
// its stack missing) is an error the caller handles, never an exception:
// a listener refuses that connection, a periodic task tries again at its
// next tick, a background start logs its failure.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmorfs::base {

// A thread the system would not start; the cause says why.
inline const Error ErrThreadStartFailed = NewError("base: fil impossible a demarrer");

// Starts a std::jthread running fn, or ErrThreadStartFailed over the system's
// refusal (fn then never runs). Every thread of the daemon starts here.
[[nodiscard]] Error StartThread(std::jthread& thread, std::function<void(std::stop_token)> fn);

// For tests: while one lives, every StartThread (and so every TaskGroup::Go)
// is refused as the system refuses a thread at its limit. Process-wide.
class RefuseThreads {
 public:
  RefuseThreads();
  ~RefuseThreads();
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;
  // Threads refused so far by this one.
  int Refused() const;

 private:
  int before_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    RequestStop();
    Wait();
  }

  // Starts fn on a thread of its own; it should return soon after its stop
  // token is triggered. Tasks that have already returned are joined here,
  // so that a long-lived group does not keep one finished thread (and its
  // stack) for every task it ever ran. A thread the system refuses is
  // ErrThreadStartFailed, fn dropped unrun and the group as it was.
  [[nodiscard]] Error Go(std::function<void(std::stop_token)> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<task> ended;
    Error refused;
    {
      std::scoped_lock lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->done->load(std::memory_order_acquire)) ended.splice(ended.end(), threads_, it);
        it = next;
      }
      std::jthread thread;
      refused = StartThread(thread, [fn = std::move(fn), done](std::stop_token st) mutable {
        {
          // fn and what it holds go before the task reads as done.
          auto f = std::move(fn);
          f(std::move(st));
        }
        done->store(true, std::memory_order_release);
      });
      if (!refused) threads_.push_back(task{std::move(thread), done});
    }
    // Outside the lock: they have returned and released what they held, so
    // each join is short.
    for (auto& t : ended) t.thread.join();
    return refused;
  }

  void RequestStop() {
    std::scoped_lock lock(mu_);
    for (auto& t : threads_) t.thread.request_stop();
  }

  // Joins every task started so far, including those started while waiting.
  void Wait() {
    for (;;) {
      std::list<task> batch;
      {
        std::scoped_lock lock(mu_);
        if (threads_.empty()) return;
        batch.swap(threads_);
      }
      for (auto& t : batch) {
        if (t.thread.joinable()) t.thread.join();
      }
    }
  }

  // Tasks started and not joined yet.
  size_t Tracked() {
    std::scoped_lock lock(mu_);
    return threads_.size();
  }

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set once fn has returned
  };

  std::mutex mu_;  // guards threads_; leaf
  std::list<task> threads_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::base
