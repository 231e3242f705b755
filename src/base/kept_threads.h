#pragma once

// Tasks run on at most a few threads that are kept between tasks: a stream
// of short background tasks (the write queue's upload batches) does not
// pay a thread's start, stack and exit for each task.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::base {

class KeptThreads {
 public:
  // At most `most` threads (at least one); they start as tasks come.
  explicit KeptThreads(size_t most);
  // Runs the tasks still waiting, then joins the threads.
  ~KeptThreads();
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;

  // Runs fn on a kept thread: an idle one, else a new one while fewer than
  // the most run, else the first to finish its task; tasks start in the
  // order given. ErrThreadStartFailed, fn not kept, when no thread runs and
  // none can start; a refused thread while another runs is no error.
  [[nodiscard]] Error Go(std::function<void()> fn);
  // Threads started and not ended.
  size_t Threads() const;
  // Of those, the threads waiting for a task.
  size_t Idle() const;

 private:
  void serve();

  const size_t most_;
  mutable std::mutex mu_;         // guards everything below; leaf, never held while a task runs
  std::condition_variable wake_;  // a task came for an idle thread, or closing
  std::deque<std::function<void()>> tasks_ VELMORFS_GUARDED_BY(mu_);
  size_t threads_ VELMORFS_GUARDED_BY(mu_) = 0;
  size_t idle_ VELMORFS_GUARDED_BY(mu_) = 0;    // threads waiting for a task
  size_t called_ VELMORFS_GUARDED_BY(mu_) = 0;  // of those, woken for a task and not yet up
  bool closing_ VELMORFS_GUARDED_BY(mu_) = false;

  TaskGroup group_;  // last member: joined first
};

}  // namespace velmorfs::base
