#pragma once

// Waiting on work that runs on other tasks, for the tests of what crosses
// between devices: a bounded poll, and a store call held until the test
// lets it go.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace velmorfs::volume {

inline constexpr auto kPatience = std::chrono::seconds(10);

// Polls until pred holds; the work it waits for runs on another task.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A hook that holds a store call until the test lets it go (or, when a
// fault keeps the test from ever doing so, until patience runs out, so that
// the test fails instead of hanging).
class heldCall {
 public:
  std::function<void()> hook() {
    return [this] {
      entered_.set_value();
      resume_.wait_for(kPatience);
    };
  }
  bool WaitEntered() {
    return entered_.get_future().wait_for(kPatience) == std::future_status::ready;
  }
  void Resume() { go_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> go_;
  std::shared_future<void> resume_ = go_.get_future().share();
};

// Holds the next call of op on a test store (MemStore or a device's view).
template <class Store, class Op>
std::shared_ptr<heldCall> holdNextCall(Store& store, Op op) {
  auto held = std::make_shared<heldCall>();
  store.BeforeCall(op, store.Calls(op) + 1, [held] { held->hook()(); });
  return held;
}

}  // namespace velmorfs::volume
