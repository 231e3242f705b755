#include "velmorfsd/signals.h"

#include <pthread.h>
#include <signal.h>

#include "base/tasks.h"

namespace velmorfs::velmorfsd {

namespace {

sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t s = stopSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

SignalContext::SignalContext(const base::Context& parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
}

base::Error SignalContext::Demarrer() {
  return base::StartThread(thread_, [this](std::stop_token) {
    const sigset_t s = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&s, &sig) != 0) continue;
      // Arreter wakes the thread with a signal of its own.
      if (fin_) return;
      cancel_();
    }
  });
}

void SignalContext::Arreter() {
  if (!thread_.joinable()) return;
  fin_ = true;
  // Directed at the thread, so only its sigwait takes it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace velmorfs::velmorfsd
