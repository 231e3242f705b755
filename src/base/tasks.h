#pragma once

// Background work runs on threads owned by whoever starts it; nothing is
// detached. Dropping the group asks every task to stop and joins them.

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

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
  // token is triggered.
  void Go(std::function<void(std::stop_token)> fn) {
    std::scoped_lock lock(mu_);
    threads_.emplace_back(std::move(fn));
  }

  void RequestStop() {
    std::scoped_lock lock(mu_);
    for (auto& t : threads_) t.request_stop();
  }

  // Joins every task started so far, including those started while waiting.
  void Wait() {
    for (;;) {
      std::list<std::jthread> batch;
      {
        std::scoped_lock lock(mu_);
        if (threads_.empty()) return;
        batch.swap(threads_);
      }
      for (auto& t : batch) {
        if (t.joinable()) t.join();
      }
    }
  }

 private:
  std::mutex mu_;  // guards threads_; leaf
  std::list<std::jthread> threads_;
};

}  // namespace velmorfs::base
