#include "api/request_pool.h"

#include <algorithm>
#include <utility>

#include "api/errors.h"

namespace velmorfs::api {

RequestPool::RequestPool(size_t workers, StartFault fault, base::Duration idleExit)
    : ceiling_(std::max<size_t>(workers, 1)), fault_(std::move(fault)), idleExit_(idleExit) {}

base::Error StartThread(base::TaskGroup& group, const StartFault& fault,
                        std::function<void(std::stop_token)> fn) {
  base::Error refused = fault ? fault() : base::Error{};
  if (!refused) refused = group.Go(std::move(fn));
  if (!refused) return {};
  return base::Errorf("{}: {}", ErrThreadStartFailed, refused);
}

RequestPool::~RequestPool() {
  {
    std::scoped_lock lock(mu_);
    closing_ = true;
  }
  queued_.notify_all();
  threads_.Wait();
}

base::Error RequestPool::Submit(std::move_only_function<void()> job) {
  {
    std::scoped_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && workers_ < ceiling_) {
      // Started under the lock, so a refusal can still take its job back
      // before any worker sees it.
      base::Error refused = startWorker();
      if (!refused) return {};
      if (workers_ == 0) {
        jobs_.pop_back();
        return refused;
      }
    }
  }
  wakeOne();
  return {};
}

bool RequestPool::SubmitIfTaken(std::move_only_function<void()>& job) {
  {
    std::scoped_lock lock(mu_);
    if (closing_) return false;
    if (jobs_.size() >= idle_) {
      if (workers_ >= ceiling_) return false;
      jobs_.push_back(std::move(job));
      if (!startWorker()) return true;
      job = std::move(jobs_.back());
      jobs_.pop_back();
      return false;
    }
    jobs_.push_back(std::move(job));
  }
  wakeOne();
  return true;
}

void RequestPool::wakeOne() {
  // After the lock is let go: a worker woken while the waker still holds
  // it would only wake to sleep again on the lock, a second wake-up.
  queued_.notify_one();
}

base::Error RequestPool::startWorker() {
  ++workers_;
  base::Error refused = StartThread(threads_, fault_, [this](std::stop_token) { work(); });
  if (refused) --workers_;
  return refused;
}

bool RequestPool::HandOff(std::move_only_function<void()> reading) {
  {
    std::scoped_lock lock(mu_);
    if (closing_ || jobs_.size() >= idle_ || 2 * (readers_ + 1) > ceiling_) return false;
    ++readers_;
    jobs_.push_back([this, reading = std::move(reading)]() mutable {
      reading();
      reading = nullptr;
      std::scoped_lock lock(mu_);
      --readers_;
    });
  }
  wakeOne();
  return true;
}

base::ReadyWatch* RequestPool::Watch() {
  std::scoped_lock lock(mu_);
  if (!watchTried_) {
    watchTried_ = true;
    auto w = base::ReadyWatch::New();
    if (w) watch_ = std::move(*w);
  }
  return watch_.get();
}

size_t RequestPool::Workers() {
  std::scoped_lock lock(mu_);
  return workers_;
}

void RequestPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // What the job held goes before the next wait.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (closing_) {
      --workers_;
      return;
    }
    ++idle_;
    const bool woken =
        queued_.wait_for(lock, idleExit_, [this] { return !jobs_.empty() || closing_; });
    --idle_;
    if (!woken) {
      // Left under the lock: a job queued from now on starts a worker
      // rather than counting on this one.
      --workers_;
      return;
    }
  }
}

}  // namespace velmorfs::api
