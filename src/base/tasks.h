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
  // token is triggered. A task that returns joins the one that returned
  // before it, so that a long-lived group keeps at most one finished thread
  // (and its stack) rather than one for every task of a burst until the
  // next start. A thread the system refuses is ErrThreadStartFailed, fn
  // dropped unrun and the group as it was.
  [[nodiscard]] Error Go(std::function<void(std::stop_token)> fn);

  void RequestStop();

  // Joins every task started so far, including those started while waiting.
  void Wait();

  // Tasks started and not joined yet (running, or the one finished last).
  size_t Tracked();

 private:
  struct task {
    std::jthread thread;
    bool waited = false;  // taken by Wait, which joins it; guarded by mu_
  };
  using taskList = std::list<task>;

  // Called by a task's own thread once fn and what it held are gone.
  void finished(taskList::iterator self);

  std::mutex mu_;  // guards the lists; leaf
  taskList running_ VELMORFS_GUARDED_BY(mu_);
  // The task that returned last, waiting for the next one to join it (or
  // for Wait): at most one.
  taskList ended_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::base
