#pragma once

// Jobs that each need one lock, run by whichever caller holds it. A caller
// that finds another at work leaves its job in a queue and sleeps; the one
// at work runs the jobs left, in order, before it lets the lock go. Calls
// that come one after another then pass the lock between threads only once
// a turn: on a machine whose cores are all busy, a woken thread can wait
// longer for a core than a job takes, and the lock would sit idle
// meanwhile. A turn ends after a bounded time, the rest passed on to the
// first caller still waiting, so that no caller's thread works for the
// others without end. Each caller returns once its own job ran.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/thread_annotations.h"

namespace velmorfs::base {

// How long one caller's thread runs the others' jobs before it passes the
// work on: a bound on how long its own call waits for them. Each passing
// costs a wake-up, a few milliseconds when every core is busy, so turns
// much shorter than this lose a visible share of the lock's time.
inline constexpr std::chrono::milliseconds kCombinerTurn{100};

class Combiner {
 public:
  explicit Combiner(std::chrono::steady_clock::duration turn = kCombinerTurn) : turn_(turn) {}
  Combiner(const Combiner&) = delete;
  Combiner& operator=(const Combiner&) = delete;

  // Runs fn() with `lock` held, on this thread or on the one at work, and
  // returns what it returned. `lock` may also be taken directly elsewhere.
  template <class Fn>
  std::invoke_result_t<Fn&> Run(std::mutex& lock, Fn&& fn) {
    using Result = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<Result>) {
      runJob(lock, Job(fn));
    } else {
      std::optional<Result> out;
      auto job = [&] { out.emplace(fn()); };
      runJob(lock, Job(job));
      return std::move(*out);
    }
  }

  // For tests: callers whose jobs wait in the queue.
  size_t Queued() const;

 private:
  // A job that outlives no call: a function and what it works on.
  struct Job {
    template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, Job>) explicit Job(F& f)
        : fn(const_cast<void*>(static_cast<const void*>(&f))),
          call([](void* p) { (*static_cast<F*>(p))(); }) {}
    void operator()() const { call(fn); }
    void* fn;
    void (*call)(void*);
  };
  struct waiter;

  void runJob(std::mutex& lock, Job job);
  // Runs `own`, then the queue's jobs, holding `lock`; ends the work or
  // passes it on to the next caller waiting.
  void work(std::mutex& lock, waiter& own);

  const std::chrono::steady_clock::duration turn_;
  mutable std::mutex mu_;  // leaf: guards queue_ and working_; taken under the callers' lock
  std::deque<waiter*> queue_ VELMORFS_GUARDED_BY(mu_);
  bool working_ VELMORFS_GUARDED_BY(mu_) = false;  // a caller runs jobs, or is about to
};

}  // namespace velmorfs::base
