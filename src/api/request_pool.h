#pragma once

// The request workers that every session of one listener shares: however
// many sessions are open, no more than a fixed number of threads run their
// requests. Workers start as work arrives and leave once idle a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/ready_watch.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::api {

// Asked before each thread is started, when set: an error stands for the
// system's refusal. Tests meet the thread limit on demand with it.
using StartFault = std::function<base::Error()>;

// Request workers of one listener. A peer that stops reading its answers
// holds a worker per request of its window, each blocked on a write, until
// its session ends; sixteen sessions' full windows (64 requests each) keep
// such peers from starving the others (two windows let two of them stop
// the daemon answering anyone), and threads start only as work arrives.
inline constexpr size_t kRequestWorkers = 16 * 64;

// How long a worker waits for work before it leaves. None is kept for
// ever: a thread starts in tens of microseconds, which a request that
// comes after seconds of quiet does not notice, while workers kept after
// a burst (a peer's full windows start hundreds) would hold their threads
// and their stacks for the daemon's life. Two seconds keep the workers of
// any stream of requests, however slow its requests, and give a burst's
// back soon after it ends.
inline constexpr base::Duration kWorkerIdleExit = std::chrono::seconds(2);

// Starts fn on a thread of `group`; a thread the system refuses (or
// `fault` says it would) is ErrThreadStartFailed over the reason, fn dropped.
base::Error StartThread(base::TaskGroup& group, const StartFault& fault,
                        std::function<void(std::stop_token)> fn);

class RequestPool {
 public:
  // `fault` stands in for the system's refusal of a thread (tests); a
  // worker idle for `idleExit` leaves.
  explicit RequestPool(size_t workers = kRequestWorkers, StartFault fault = {},
                       base::Duration idleExit = kWorkerIdleExit);
  // Runs what is still queued, then joins the workers.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues a job, starting a worker when none is idle and the ceiling
  // allows one. A worker the system refuses is not an error while another
  // runs: the job waits its turn. With no worker at all and none to be
  // had, fails with ErrThreadStartFailed and the job is dropped unrun.
  base::Error Submit(std::move_only_function<void()> job);

  // Queues `job` as Submit does, but only when a worker is idle or a new
  // one starts; false, `job` left with the caller, when none can (the
  // ceiling, or the system's refusal). A session's reader asks this way: a
  // request queued behind busy workers could wait unrun while the reader
  // itself waits on the socket.
  bool SubmitIfTaken(std::move_only_function<void()>& job);

  // Gives `reading` to a worker that waits idle, if one does and fewer
  // than half the workers already read for their sessions; false (and
  // `reading` dropped unrun) otherwise. A session hands its reading on this
  // way to run the request it has just read on its own thread: the request
  // then starts without a wake-up between threads. Readers stay a minority
  // so that the others always have workers to run requests.
  bool HandOff(std::move_only_function<void()> reading);

  // Workers running now.
  size_t Workers();

  // The watch that tells a session's reader, busy with a request of its
  // own, that the next request's bytes came; started on first use. Null
  // when the system refuses it (readers then always hand the reading on).
  base::ReadyWatch* Watch();

 private:
  void work();
  // Wakes an idle worker for a job just queued; mu_ not held.
  void wakeOne();
  // One more worker, mu_ held; the count is as it was if the thread is refused.
  base::Error startWorker() VELMORFS_REQUIRES(mu_);

  const size_t ceiling_;
  const StartFault fault_;
  const base::Duration idleExit_;

  std::mutex mu_;  // guards the members marked with it; leaf, never held across a job
  std::condition_variable queued_;  // a job waits, or the pool is closing
  std::deque<std::move_only_function<void()>> jobs_ VELMORFS_GUARDED_BY(mu_);
  size_t workers_ VELMORFS_GUARDED_BY(mu_) = 0;
  size_t idle_ VELMORFS_GUARDED_BY(mu_) = 0;
  size_t readers_ VELMORFS_GUARDED_BY(mu_) = 0;  // jobs given by HandOff, queued or running
  bool closing_ VELMORFS_GUARDED_BY(mu_) = false;
  bool watchTried_ VELMORFS_GUARDED_BY(mu_) = false;

  // Before the workers: its callbacks submit to the pool, and every
  // session that could arm it has gone before the pool does.
  std::unique_ptr<base::ReadyWatch> watch_ VELMORFS_GUARDED_BY(mu_);
  base::TaskGroup threads_;  // last member: joined first
};

}  // namespace velmorfs::api
