#pragma once

// Cancellation, deadlines and request-scoped values for blocking and long
// operations. Derived contexts never change their parent; cancelling a
// parent cancels every context derived from it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace velmorfs::base {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace internal {
struct CancelState;
struct ContextNode;
struct ContextAccess;
}  // namespace internal

class Context {
 public:
  // Keeps a callback registered with OnDone; dropping it unregisters the
  // callback and, when the callback is running on another thread, waits for
  // it to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<internal::CancelState> s, uint64_t id)
        : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept
        : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    std::shared_ptr<internal::CancelState> state_;
    uint64_t id_ = 0;
  };

  // Empty, ErrCanceled or ErrDeadlineExceeded (or the cause a cancel gave).
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<TimePoint> Deadline() const;
  Clock& GetClock() const;

  // Runs fn once when the context is done: at once, on this thread, if it
  // already is; else on the thread that cancels it.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The nearest value of type T set with WithValue, or null.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(findValue(typeid(T)));
  }

 private:
  friend struct internal::ContextAccess;

  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* findValue(std::type_index key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// Cancels a derived context on every way out of a scope, which also stops its timer.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// The root of every context tree: never cancelled, no deadline, no values.
Context Background(Clock& clock = SystemClock());
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint at);
// The deadline is read from the parent's clock.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// Keeps the parent's values and clock but none of its cancellation.
Context WithoutCancel(const Context& parent);

Context withValue(const Context& parent, std::type_index key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, T value) {
  return withValue(parent, typeid(T), std::make_shared<const T>(std::move(value)));
}

enum class WaitResult { kCondition, kTimeout, kDone };

// Waits, with `lock` held on entry and exit, until pred() holds, d has
// passed on the context's clock, or the context is done, whichever comes
// first. Whoever makes pred() true must notify cv while holding the mutex or
// after releasing it. A negative d means no time limit.
WaitResult WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock,
                   std::condition_variable& cv, Duration d, const std::function<bool()>& pred);

// Sleeps d on the context's clock; returns the context's error if it ends
// first.
Error Sleep(const Context& ctx, Duration d);

}  // namespace velmorfs::base
