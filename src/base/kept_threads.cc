#include "base/kept_threads.h"

#include <algorithm>
#include <utility>

namespace velmorfs::base {

KeptThreads::KeptThreads(size_t most) : most_(std::max<size_t>(most, 1)) {}

KeptThreads::~KeptThreads() {
  {
    std::scoped_lock lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  group_.Wait();
}

Error KeptThreads::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(fn));
  if (idle_ > called_) {
    ++called_;
    lock.unlock();
    wake_.notify_one();
    return {};
  }
  if (threads_ >= most_) return {};  // the first thread to finish takes it
  // Started under the lock, so that a failure leaves nothing half done:
  // without any thread, this task is the only one waiting.
  if (Error refused = group_.Go([this](std::stop_token) { serve(); })) {
    if (threads_ > 0) return {};
    tasks_.pop_back();
    return refused;
  }
  ++threads_;
  return {};
}

size_t KeptThreads::Threads() const {
  std::scoped_lock lock(mu_);
  return threads_;
}

size_t KeptThreads::Idle() const {
  std::scoped_lock lock(mu_);
  return idle_ - called_;
}

void KeptThreads::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the thread waits again
      lock.lock();
      continue;
    }
    if (closing_) break;
    ++idle_;
    wake_.wait(lock, [&] { return called_ > 0 || closing_; });
    --idle_;
    if (called_ > 0) --called_;
  }
  --threads_;
}

}  // namespace velmorfs::base
