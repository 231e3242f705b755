#include "base/combiner.h"

#include <exception>

namespace velmorfs::base {

// A caller waiting for its job to run, or for the work to come to it.
struct Combiner::waiter {
  explicit waiter(Job j) : job(j) {}
  const Job job;
  // What the job threw (an allocation that failed), for its own caller:
  // the thread at work goes on with the others. Written before the waiter
  // is told, read after.
  std::exception_ptr thrown;
  enum class state { waiting, ran, yours };
  std::mutex mu;  // leaf: guards st
  std::condition_variable told;
  state st VELMORFS_GUARDED_BY(mu) = state::waiting;

  void run() {
    try {
      job();
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  state wait() {
    std::unique_lock lock(mu);
    told.wait(lock, [&] { return st != state::waiting; });
    return st;
  }
  // Told under the waiter's lock: once it is let go the waiter may return
  // and its memory go, so nothing of it is touched afterwards.
  void tell(state s) {
    std::scoped_lock lock(mu);
    st = s;
    told.notify_one();
  }
};

void Combiner::runJob(std::mutex& lock, Job job) {
  waiter own(job);
  bool queued = false;
  {
    std::scoped_lock q(mu_);
    queued = working_;
    if (queued) {
      queue_.push_back(&own);
    } else {
      working_ = true;
    }
  }
  if (!queued || own.wait() == waiter::state::yours) work(lock, own);
  if (own.thrown) std::rethrow_exception(own.thrown);
}

void Combiner::work(std::mutex& lock, waiter& own) {
  waiter* successor = nullptr;
  {
    std::scoped_lock held(lock);
    const auto end = std::chrono::steady_clock::now() + turn_;
    own.run();
    for (;;) {
      waiter* next = nullptr;
      {
        std::scoped_lock q(mu_);
        if (queue_.empty()) {
          working_ = false;
          break;
        }
        next = queue_.front();
        queue_.pop_front();
      }
      if (std::chrono::steady_clock::now() >= end) {
        successor = next;
        break;
      }
      next->run();
      next->tell(waiter::state::ran);
    }
  }
  // After the lock is let go, so that the successor does not wake only to
  // sleep again on it.
  if (successor != nullptr) successor->tell(waiter::state::yours);
}

size_t Combiner::Queued() const {
  std::scoped_lock q(mu_);
  return queue_.size();
}

}  // namespace velmorfs::base
