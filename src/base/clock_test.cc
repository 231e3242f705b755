#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/threads_asleep.h"

namespace velmorfs::base {
namespace {

using namespace std::chrono_literals;

// A timer stopped while its callback runs on another thread: Stop returns
// only once the callback is over, so that the timer's owner may then free
// what the callback uses (a waiter's mutex on its stack, say).
TEST(ManualClockTest, StopWaitsForACallbackRunningOnAnotherThread) {
  ManualClock clock;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto timer = clock.AfterFunc(1s, [&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  std::jthread advancer([&] { clock.Advance(1s); });
  entered.get_future().wait();

  std::atomic<bool> stopped{false};
  bool finishedWhenStopped = false;
  std::jthread stopper([&] {
    EXPECT_FALSE(timer->Stop());  // too late to prevent it
    finishedWhenStopped = finished;
    stopped = true;
  });
  // The stopper is asleep: a Stop that does not wait would have returned.
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  EXPECT_FALSE(stopped);
  release.set_value();
  stopper.join();
  advancer.join();
  EXPECT_TRUE(finishedWhenStopped);
}

// The callback itself may stop its own timer: that Stop cannot wait for
// the callback to end.
TEST(ManualClockTest, ACallbackMayStopItsOwnTimer) {
  ManualClock clock;
  std::unique_ptr<Timer> timer;
  bool stopResult = true;
  timer = clock.AfterFunc(1s, [&] { stopResult = timer->Stop(); });
  clock.Advance(1s);
  EXPECT_FALSE(stopResult);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace velmorfs::base
