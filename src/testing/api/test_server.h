#pragma once

// Shared by the package's tests only: a handler made of a function, a gate
// that holds requests until released, and a listener that serves every
// session it accepts on a task of its own, in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/listener.h"
#include "api/session.h"
#include "base/context.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "testing/temp_dir.h"

namespace velmorfs::api::testutil {

using namespace std::chrono_literals;

using HandlerFunc = std::function<Answer(const base::Context&, const Frame&)>;

// How long a test waits for what must come (requests entering, a session's
// end). What it waits for can take seconds under ThreadSanitizer on a loaded
// machine (each blocked request starts a worker thread: 64 of them took up
// to 8 s with four processes per core), so the limit only bounds what a
// failing run costs; a wait for what must not come has a short limit of its
// own.
inline constexpr std::chrono::milliseconds kWaitLimit = 60s;

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  Answer Dispatch(const base::Context& ctx, const Frame& request) override {
    return fn_(ctx, request);
  }

 private:
  HandlerFunc fn_;
};

inline HandlerFactory FactoryOf(HandlerFunc fn) {
  return [fn](Session&) { return std::make_unique<FuncHandler>(fn); };
}

// Holds every request that enters until a place is released or the gate
// opens, and counts how many are inside at once.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++calls_;
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || tokens_ > 0; });
    if (!open_) --tokens_;
    --inside_;
    cv_.notify_all();
  }
  // Lets n waiting (or future) requests through.
  void Release(int n = 1) {
    std::scoped_lock lock(mu_);
    tokens_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once at least n requests have entered within the limit.
  bool WaitCalls(int n, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  int MaxInside() {
    std::scoped_lock lock(mu_);
    return maxInside_;
  }

 private:
  std::mutex mu_;  // guards the counts and open_
  std::condition_variable cv_;
  int calls_ VELMORFS_GUARDED_BY(mu_) = 0;
  int inside_ VELMORFS_GUARDED_BY(mu_) = 0;
  int maxInside_ VELMORFS_GUARDED_BY(mu_) = 0;
  int tokens_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool open_ VELMORFS_GUARDED_BY(mu_) = false;
};

// A listener at <temp>/run/a.sock that serves each accepted session on a
// task of its own and keeps accepting after a refused peer; the results of
// Accept failures and of Serve are queued for the test.
class TestServer {
 public:
  explicit TestServer(HandlerFactory factory, ListenerOptions options = {}) {
    path_ = dir_.Path() + "/run/a.sock";
    auto ln = Listener::Listen(path_, std::move(factory), options);
    if (!ln) {
      ADD_FAILURE() << ln.error().Text();
      return;
    }
    ln_ = std::move(*ln);
    EXPECT_FALSE(tasks_.Go([this](std::stop_token) { acceptLoop(); }));
  }
  ~TestServer() { Stop(); }

  // Stops accepting, ends every session (their running requests must be
  // able to finish) and waits for them.
  void Stop() {
    cancel_();
    tasks_.Wait();
    if (ln_) (void)ln_->Close();
  }

  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_.Path(); }
  Listener& Ln() { return *ln_; }

  // The result of the next Serve to end (empty optional: none in time).
  std::optional<base::Error> NextServeResult(std::chrono::milliseconds limit = kWaitLimit) {
    return next(serveResults_, limit);
  }
  std::optional<base::Error> NextAcceptError(std::chrono::milliseconds limit = kWaitLimit) {
    return next(acceptErrors_, limit);
  }
  // True when no Serve ends within the limit.
  bool NoServeResultWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, limit, [&] { return !serveResults_.empty(); });
  }

 private:
  std::optional<base::Error> next(std::deque<base::Error>& q, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !q.empty(); })) return std::nullopt;
    base::Error e = q.front();
    q.pop_front();
    return e;
  }

  void push(std::deque<base::Error>& q, base::Error e) {
    std::scoped_lock lock(mu_);
    q.push_back(std::move(e));
    cv_.notify_all();
  }

  void acceptLoop() {
    for (;;) {
      auto s = ln_->Accept(ctx_);
      if (!s) {
        if (ctx_.Done() || base::Is(s.error(), base::ErrClosedSocket)) return;
        push(acceptErrors_, s.error());
        continue;
      }
      std::shared_ptr<Session> session = std::move(*s);
      EXPECT_FALSE(tasks_.Go([this, session](std::stop_token) {
        push(serveResults_, session->Serve(ctx_));
        (void)session->Close();
      }));
    }
  }

  testing::TempDir dir_;
  std::string path_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Background());
  const base::Context& ctx_ = cc_.first;
  const base::CancelFunc& cancel_ = cc_.second;
  std::unique_ptr<Listener> ln_;

  std::mutex mu_;  // guards both queues
  std::condition_variable cv_;
  std::deque<base::Error> serveResults_ VELMORFS_GUARDED_BY(mu_);
  std::deque<base::Error> acceptErrors_ VELMORFS_GUARDED_BY(mu_);

  base::TaskGroup tasks_;
};

}  // namespace velmorfs::api::testutil
