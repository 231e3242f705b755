/*
 * Carries cancellation, deadlines and values down a tree of contexts. Value lookups climb the
 * links from node to parent, while cancellation comes down through callbacks that a derived
 * CancelState registers with its parent's. CancelState::Cancel is where every cancellation ends
 * up, whether from a cancel function, a timer or the parent, and the first cause stays. WaitFor
 * ties a context to a caller's own mutex and condition variable.
 */
#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace velmorfs::base {

namespace internal {

// The cancellation state shared by a cancellable context and every context
// that only adds values to it.
struct CancelState {
  std::mutex mu;  // guards everything below; leaf, never held while callbacks run
  std::condition_variable idle;
  Error err VELMORFS_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks VELMORFS_GUARDED_BY(mu);
  // Starts at 1: Add returns 0 for a state already cancelled, and a Registration with id 0 has
  // nothing to remove.
  uint64_t nextID VELMORFS_GUARDED_BY(mu) = 1;
  bool firing VELMORFS_GUARDED_BY(mu) = false;
  std::thread::id firingThread VELMORFS_GUARDED_BY(mu);
  // Released on cancel so a long-lived parent does not collect dead children.
  Context::Registration parentReg VELMORFS_GUARDED_BY(mu);
  std::unique_ptr<Timer> timer VELMORFS_GUARDED_BY(mu);

  Error Err() {
    std::scoped_lock lock(mu);
    return err;
  }

  // A later call returns at once, perhaps while the first still runs callbacks. What must be
  // released or run is moved out under the lock and used after it, since callbacks may come back
  // to this state.
  void Cancel(const Error& cause) {
    std::map<uint64_t, std::function<void()>> run;
    Context::Registration reg;
    std::unique_ptr<Timer> t;
    {
      std::scoped_lock lock(mu);
      if (err) return;
      err = cause;
      run.swap(callbacks);
      reg = std::move(parentReg);
      t = std::move(timer);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    // When the timer's own callback led here, Stop sees that it is on the thread running it and
    // does not wait.
    if (t) t->Stop();
    reg.Reset();
    for (auto& [id, fn] : run) fn();
    std::scoped_lock lock(mu);
    firing = false;
    idle.notify_all();
  }

  // fn is left whole when the result is 0, so that OnDone can still run it.
  uint64_t Add(std::function<void()>& fn) {
    std::scoped_lock lock(mu);
    if (err) return 0;
    const uint64_t id = nextID++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock lock(mu);
    // Not found means it has run, is running or is about to. Waiting for the whole batch lets the
    // owner free what the callback uses; the firing thread would wait for itself, so it does not.
    if (callbacks.erase(id) > 0) return;
    if (firing && firingThread != std::this_thread::get_id()) {
      idle.wait(lock, [&] { return !firing; });
    }
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  Clock* clock = nullptr;
  std::shared_ptr<CancelState> cancel;  // null: never done
  std::optional<TimePoint> deadline;
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
};

struct ContextAccess {
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
};

}  // namespace internal

using internal::CancelState;
using internal::ContextAccess;
using internal::ContextNode;

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

Error Context::Err() const { return node_->cancel ? node_->cancel->Err() : Error(); }

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

Clock& Context::GetClock() const { return *node_->clock; }

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  const uint64_t id = node_->cancel->Add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return Registration(node_->cancel, id);
}

const void* Context::findValue(std::type_index key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Background(Clock& clock) {
  auto node = std::make_shared<ContextNode>();
  node->clock = &clock;
  return ContextAccess::Make(std::move(node));
}

namespace {

std::pair<Context, CancelFunc> derive(const Context& parent,
                                      std::shared_ptr<const ContextNode> pnode,
                                      std::optional<TimePoint> deadline) {
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<ContextNode>();
  node->parent = pnode;
  node->clock = pnode->clock;
  node->cancel = state;
  node->deadline = deadline;
  if (pnode->cancel) {
    // Weak, so that a long-lived parent or cancel function does not keep this state alive. p may
    // be bare: it exists whenever its own Cancel or this OnDone runs the callback.
    std::weak_ptr<CancelState> weak = state;
    CancelState* p = pnode->cancel.get();
    auto reg = parent.OnDone([weak, p] {
      if (auto c = weak.lock()) c->Cancel(p->Err());
    });
    // A parent already done has cancelled the state by now. reg is declared before the lock, so if
    // not stored it is dropped after the unlock; Remove could wait for a callback that needs this
    // mutex.
    std::scoped_lock lock(state->mu);
    if (!state->err) state->parentReg = std::move(reg);
  }
  CancelFunc cancel = [weak = std::weak_ptr<CancelState>(state)] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {ContextAccess::Make(std::move(node)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return derive(parent, ContextAccess::Node(parent), ContextAccess::Node(parent)->deadline);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint at) {
  const auto& pd = ContextAccess::Node(parent)->deadline;
  // The parent ends no later, so no timer is needed: with the parent due in 5 s and at 9 s away,
  // the child ends through the parent and reports the 5 s deadline.
  if (pd && *pd <= at) return WithCancel(parent);
  auto result = derive(parent, ContextAccess::Node(parent), at);
  auto state = ContextAccess::Node(result.first)->cancel;
  const Duration left = at - parent.GetClock().Now();
  if (left <= Duration::zero()) {
    state->Cancel(ErrDeadlineExceeded);
    return result;
  }
  auto timer = parent.GetClock().AfterFunc(left, [weak = std::weak_ptr<CancelState>(state)] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  std::unique_ptr<Timer> unused;
  {
    std::scoped_lock lock(state->mu);
    // Parent or timer may have cancelled the state already. The timer is then stopped after the
    // unlock, as its callback may need this lock.
    if (state->err) {
      unused = std::move(timer);
    } else {
      state->timer = std::move(timer);
    }
  }
  if (unused) unused->Stop();
  return result;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent,
                      parent.GetClock().Now() + std::chrono::duration_cast<TimePoint::duration>(d));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->clock = ContextAccess::Node(parent)->clock;
  return ContextAccess::Make(std::move(node));
}

Context withValue(const Context& parent, std::type_index key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->clock = ContextAccess::Node(parent)->clock;
  node->cancel = ContextAccess::Node(parent)->cancel;
  node->deadline = ContextAccess::Node(parent)->deadline;
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

// Call with lock held; it is held again on return but let go in between, even outside cv.wait. A
// negative d means no time limit.
WaitResult WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock,
                   std::condition_variable& cv, Duration d, const std::function<bool()>& pred) {
  if (pred()) return WaitResult::kCondition;
  if (ctx.Done()) return WaitResult::kDone;
  std::mutex* mu = lock.mutex();
  bool done = false;
  bool timedOut = false;
  // Callbacks take the caller's mutex, so register them without holding it.
  lock.unlock();
  // If ctx is done by now, OnDone runs this right here, where a mutex still held by this thread
  // would deadlock.
  auto reg = ctx.OnDone([&] {
    std::scoped_lock l(*mu);
    done = true;
    cv.notify_all();
  });
  std::unique_ptr<Timer> timer;
  if (d >= Duration::zero()) {
    timer = ctx.GetClock().AfterFunc(d, [&] {
      std::scoped_lock l(*mu);
      timedOut = true;
      cv.notify_all();
    });
  }
  lock.lock();
  cv.wait(lock, [&] { return done || timedOut || pred(); });
  const WaitResult result = pred() ? WaitResult::kCondition
                            : done ? WaitResult::kDone
                                   : WaitResult::kTimeout;
  // The callbacks use locals of this call, so both must be over before it returns. Reset and Stop
  // may wait for one that needs the mutex, hence the unlock.
  lock.unlock();
  reg.Reset();
  if (timer) timer->Stop();
  lock.lock();
  return result;
}

Error Sleep(const Context& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so the other outcome is the time running out, which returns an
  // empty Error.
  if (WaitFor(ctx, lock, cv, d, [] { return false; }) == WaitResult::kDone) return ctx.Err();
  return {};
}

}  // namespace velmorfs::base
