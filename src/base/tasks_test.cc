#include "base/tasks.h"

#include <atomic>

#include <gtest/gtest.h>

namespace velmorfs::base {
namespace {

TEST(TaskGroup, StopAndJoinOnDestruction) {
  std::atomic<int> stopped = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go([&](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, st, [] { return false; });
        ++stopped;
      });
    }
  }
  EXPECT_EQ(stopped, 4);
}

TEST(TaskGroup, WaitJoinsTasksStartedByTasks) {
  std::atomic<int> ran = 0;
  TaskGroup group;
  group.Go([&](std::stop_token) {
    ++ran;
    group.Go([&](std::stop_token) { ++ran; });
  });
  group.Wait();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace velmorfs::base
