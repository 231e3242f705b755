#include "volume/block_workers.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/cores.h"

namespace velmorfs::volume {

size_t defaultBlockWorkers() { return std::min<size_t>(base::UsableCores() - 1, 7); }

struct blockWorkers::work {
  const std::function<void(size_t)>* fn;
  std::function<void(size_t)> owned;  // posted work: what fn points to
  size_t n;
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards done; leaf
  std::condition_variable finished;
  size_t done = 0;
};

blockWorkers::blockWorkers(size_t workers) : workers_(workers) {}

blockWorkers::~blockWorkers() {
  {
    std::scoped_lock lock(mu_);
    closing_ = true;
  }
  waiting_.notify_all();
  threads_.Wait();
}

void blockWorkers::take(work& w) {
  size_t ran = 0;
  for (size_t i = w.next.fetch_add(1); i < w.n; i = w.next.fetch_add(1)) {
    (*w.fn)(i);
    ++ran;
  }
  if (ran == 0) return;
  std::scoped_lock lock(w.mu);
  w.done += ran;
  if (w.done == w.n) w.finished.notify_all();
}

void blockWorkers::run(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto w = std::make_shared<work>();
  w->fn = &fn;
  w->n = n;
  if (n > 1 && workers_ > 0) {
    {
      std::scoped_lock lock(mu_);
      // Without workers the caller runs it all. A caller waits for its
      // work: it goes before work posted for later.
      if (startLocked()) posted_.push_front(w);
    }
    // One worker woken here, the next by the first that finds work left
    // (serve): a wake-up costs its waker a system call and, on a busy
    // machine, often its processor for a while, and the caller's own part
    // should not wait behind all of them.
    waiting_.notify_one();
  }
  take(*w);
  std::unique_lock lock(w->mu);
  w->finished.wait(lock, [&] { return w->done == w->n; });
}

bool blockWorkers::post(size_t n, std::function<void(size_t)> fn) {
  if (n == 0) return true;
  auto w = std::make_shared<work>();
  w->owned = std::move(fn);
  w->fn = &w->owned;
  w->n = n;
  {
    std::scoped_lock lock(mu_);
    if (closing_ || !startLocked()) return false;
    posted_.push_back(std::move(w));
  }
  waiting_.notify_one();
  return true;
}

bool blockWorkers::startLocked() {
  if (!started_) {
    started_ = true;
    for (size_t i = 0; i < workers_; ++i) {
      // Fewer workers, or none: callers run what they leave.
      if (threads_.Go([this](std::stop_token st) { serve(st); })) break;
      ++running_;
    }
  }
  return running_ > 0;
}

void blockWorkers::serve(std::stop_token) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Work whose indices are all taken leaves the list; its callers wait
    // for the runs still under way themselves.
    while (!posted_.empty() && posted_.front()->next.load() >= posted_.front()->n) {
      posted_.pop_front();
    }
    if (!posted_.empty()) {
      std::shared_ptr<work> w = posted_.front();
      // More than this worker's next index left: one more worker joins.
      const bool more = posted_.size() > 1 || w->next.load() + 1 < w->n;
      const bool wake = more && sleeping_ > 0;
      lock.unlock();
      if (wake) waiting_.notify_one();
      take(*w);
      lock.lock();
      continue;
    }
    if (closing_) return;
    ++sleeping_;
    waiting_.wait(lock);
    --sleeping_;
  }
}

}  // namespace velmorfs::volume
