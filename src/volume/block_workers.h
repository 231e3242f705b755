#pragma once

// Workers that share the blocks of one call between the cores: a write's
// blocks are sealed and addressed side by side while its caller holds the
// write lock and takes its part of them too, and a read's are fetched,
// verified and opened side by side, and the blocks a sequential reader will
// want next are fetched ahead of it. Threads start at the first call that
// has more than one block (or the first work posted) and stay until the
// pool goes.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::volume {

// Threads beside the caller: one fewer than the cores the process may run
// on, at most seven.
size_t defaultBlockWorkers();

class blockWorkers {
 public:
  explicit blockWorkers(size_t workers = defaultBlockWorkers());
  // Joins the workers; no call may be running.
  ~blockWorkers();
  blockWorkers(const blockWorkers&) = delete;
  blockWorkers& operator=(const blockWorkers&) = delete;

  // Runs fn(0) .. fn(n - 1), each once, on the workers and the calling
  // thread, and returns once all have returned. fn must be safe to run on
  // several threads at once for different indices. Several callers may run
  // at once; each takes part in its own work.
  void run(size_t n, const std::function<void(size_t)>& fn);

  // Runs fn(0) .. fn(n - 1) on the workers without waiting for them, after
  // the work of callers of run; the pool keeps fn until every index has
  // run, and its destructor runs what is still posted before joining. False, fn dropped unrun, when
  // the pool has no worker to run it.
  bool post(size_t n, std::function<void(size_t)> fn);

 private:
  struct work;
  // Starts the workers once; gives whether any runs.
  bool startLocked() VELMORFS_REQUIRES(mu_);
  void serve(std::stop_token st);
  // Runs indices of w until none is left to take.
  static void take(work& w);

  const size_t workers_;
  std::mutex mu_;                    // guards everything below; leaf, never held while fn runs
  std::condition_variable waiting_;  // work was posted, or the pool closes
  std::deque<std::shared_ptr<work>> posted_ VELMORFS_GUARDED_BY(mu_);
  bool started_ VELMORFS_GUARDED_BY(mu_) = false;
  size_t running_ VELMORFS_GUARDED_BY(mu_) = 0;   // threads started
  size_t sleeping_ VELMORFS_GUARDED_BY(mu_) = 0;  // of those, waiting for work
  bool closing_ VELMORFS_GUARDED_BY(mu_) = false;

  base::TaskGroup threads_;  // last member: joined first
};

}  // namespace velmorfs::volume
