#pragma once

// Background work runs on threads owned by whoever starts it; nothing is
// detached. Dropping the group asks every task to stop and joins them.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/thread_annotations.h"

namespace velmorfs::base {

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
  // stack) for every task it ever ran.
  void Go(std::function<void(std::stop_token)> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<task> ended;
    {
      std::scoped_lock lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->done->load(std::memory_order_acquire)) ended.splice(ended.end(), threads_, it);
        it = next;
      }
      threads_.push_back(
          task{std::jthread([fn = std::move(fn), done](std::stop_token st) mutable {
                 {
                   // fn and what it holds go before the task reads as done.
                   auto f = std::move(fn);
                   f(std::move(st));
                 }
                 done->store(true, std::memory_order_release);
               }),
               done});
    }
    // Outside the lock: they have returned and released what they held, so
    // each join is short.
    for (auto& t : ended) t.thread.join();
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
