#pragma once

// The context that SIGINT and SIGTERM cancel. The two signals are blocked
// in every thread (BlockStopSignals runs first thing in main, before any
// thread exists, and threads inherit the mask) and taken by one thread
// waiting in sigwait, so no handler ever runs on an arbitrary thread.

#include <atomic>
#include <thread>

#include "base/context.h"

namespace velmorfs::velmorfsd {

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it
// starts afterwards.
void BlockStopSignals();

class SignalContext {
 public:
  explicit SignalContext(const base::Context& parent);
  ~SignalContext() { Arreter(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Starts catching; the signals must already be blocked. Fails when no
  // thread can be had for it.
  [[nodiscard]] base::Error Demarrer();

  // Cancelled by the first SIGINT or SIGTERM; later ones change nothing.
  const base::Context& Contexte() const { return ctx_; }

  // Stops catching and joins the thread; the signals stay blocked, so one
  // that arrives afterwards waits unseen until the process ends. Safe to
  // call twice.
  void Arreter();

 private:
  base::Context ctx_ = base::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> fin_{false};
  std::jthread thread_;
};

}  // namespace velmorfs::velmorfsd
