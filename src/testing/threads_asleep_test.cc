/*
 * Checks both outcomes of OtherThreadsAsleep: success with a thread blocked on a condition, and
 * failure with one that spins.
 */
#include "testing/threads_asleep.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmorfs::testing {
namespace {

using namespace std::chrono_literals;

TEST(ThreadsAsleepTest, AThreadWaitingOnAConditionIsAsleep) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::jthread waiter([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  // `go` is still false, so the waiter cannot finish before this look.
  EXPECT_TRUE(OtherThreadsAsleep());
  {
    std::scoped_lock lock(mu);
    go = true;
  }
  cv.notify_all();
}

TEST(ThreadsAsleepTest, ARunningThreadIsNamedWhenPatienceEnds) {
  std::atomic<bool> stop{false};
  std::jthread spinner([&] {
    while (!stop.load()) {
    }
  });
  const ::testing::AssertionResult r = OtherThreadsAsleep(50ms);
  // Set before the checks: the jthread's destructor joins, and the loop ends only on this flag.
  stop = true;
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("still running"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace velmorfs::testing
