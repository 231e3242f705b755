#include "base/tasks.h"

#include <new>
#include <system_error>

namespace velmorfs::base {

namespace {
std::atomic<int> refuseAll{0};     // live RefuseThreads
std::atomic<int> refusedCount{0};  // threads they refused
}  // namespace

Error StartThread(std::jthread& thread, std::function<void(std::stop_token)> fn) {
  if (refuseAll.load(std::memory_order_relaxed) > 0) {
    refusedCount.fetch_add(1, std::memory_order_relaxed);
    return Errorf("{}: {}", ErrThreadStartFailed,
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
  try {
    thread = std::jthread(std::move(fn));
    return {};
  } catch (const std::system_error& e) {
    return Errorf("{}: {}", ErrThreadStartFailed, e.code().message());
  } catch (const std::bad_alloc&) {
    return Errorf("{}: {}", ErrThreadStartFailed,
                  std::make_error_code(std::errc::not_enough_memory).message());
  }
}

Error TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::scoped_lock lock(mu_);
  // The node exists before the thread, so that the thread finds it; the
  // thread's own ending takes mu_, so it sees the node filled in.
  const taskList::iterator self = running_.emplace(running_.end());
  Error refused = StartThread(self->thread, [this, fn = std::move(fn), self](std::stop_token st) {
    {
      // fn and what it holds go before the task counts as finished.
      auto f = std::move(fn);
      f(std::move(st));
    }
    finished(self);
  });
  if (refused) running_.erase(self);
  return refused;
}

void TaskGroup::finished(taskList::iterator self) {
  taskList previous;
  {
    std::scoped_lock lock(mu_);
    // Wait has taken it and joins it.
    if (self->waited) return;
    previous.swap(ended_);
    ended_.splice(ended_.end(), running_, self);
  }
  // The previous one has returned and released what it held: its join is
  // short. Joined outside the lock, from this thread, which the next task
  // to return (or Wait) joins in turn.
  for (task& t : previous) t.thread.join();
}

void TaskGroup::RequestStop() {
  std::scoped_lock lock(mu_);
  for (task& t : running_) t.thread.request_stop();
}

void TaskGroup::Wait() {
  for (;;) {
    taskList batch;
    {
      std::scoped_lock lock(mu_);
      if (running_.empty() && ended_.empty()) return;
      batch.splice(batch.end(), running_);
      batch.splice(batch.end(), ended_);
      for (task& t : batch) t.waited = true;
    }
    for (task& t : batch) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

size_t TaskGroup::Tracked() {
  std::scoped_lock lock(mu_);
  return running_.size() + ended_.size();
}

RefuseThreads::RefuseThreads() : before_(refusedCount.load()) { refuseAll.fetch_add(1); }
RefuseThreads::~RefuseThreads() { refuseAll.fetch_sub(1); }
int RefuseThreads::Refused() const { return refusedCount.load() - before_; }

}  // namespace velmorfs::base
