#pragma once

// The volume's background work: the tasks it starts (wake-ups, witness
// checks, quota upkeep, reload hooks) and the deletion of abandoned blocks,
// which runs under a context of its own so that it can be stopped before
// the rest. Nothing starts once closed; every task is joined here, never
// detached. A task captures the volume by plain pointer (never by
// shared_ptr), so that the last owner never drops it from one of its own
// tasks.
//
// tachesMu and orphelinsMu are leaves: held only to start a task or mark
// the work closed.

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/repeat_limit.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::volume {

class backgroundWork {
 public:
  explicit backgroundWork(base::Clock& horloge);
  backgroundWork(const backgroundWork&) = delete;
  backgroundWork& operator=(const backgroundWork&) = delete;
  // Closes and joins what is still running.
  ~backgroundWork();

  // Starts fn as a task of the volume unless it is closed; false if not
  // started (closed, or no thread to be had: then logged, rate-limited).
  bool launchTask(std::function<void(std::stop_token)> fn);
  // Starts a deletion of abandoned blocks under the orphan context unless
  // that work was stopped; false if not started (the same).
  bool launchOrphan(std::function<void(const base::Context&)> fn);
  // Marks the orphan work closed, cancels it and waits for its tasks.
  void arreterOrphelins();
  // No task starts from now on.
  void fermer();
  // Whether fermer was called; read without a lock by work that merely
  // gives up once the volume closes.
  bool ferme() const { return ferme_.load(); }
  // Asks the tasks to stop and waits for them.
  void join();
  // The context every deletion of abandoned blocks runs under.
  const base::Context& orphelinsCtx() const { return orphelinsCtx_; }

 private:
  // Set once by the constructor, before any task sees it.
  base::Context orphelinsCtx_;
  base::CancelFunc orphelinsStop_;
  std::mutex orphelinsMu_;  // leaf: guards orphelinsFerme_ and starting orphan tasks
  bool orphelinsFerme_ VELMORFS_GUARDED_BY(orphelinsMu_) = false;
  base::TaskGroup orphelins_;

  // Starts the system refused.
  base::RepeatLimit refused_{"volume: tache de fond non lancee",
                             [](std::string line) { base::LogLine(line); }};

  // Written under tasksMu_ so that no task starts after Close; read alone
  // where a late start does no harm.
  std::atomic<bool> ferme_{false};
  std::mutex tasksMu_;     // leaf: orders starting tasks with fermer
  base::TaskGroup tasks_;  // last: joined first
};

}  // namespace velmorfs::volume
