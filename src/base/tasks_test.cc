#include "base/tasks.h"

#include <atomic>
#include <thread>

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

// A long-lived group joins the tasks that have returned as it starts new
// ones, rather than keeping every finished thread until it is stopped.
TEST(TaskGroup, StartingATaskJoinsTheFinishedOnes) {
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    std::atomic<bool> fini = false;
    group.Go([&](std::stop_token) { fini = true; });
    while (!fini) std::this_thread::yield();
  }
  // The last one may not have been marked done yet when the next started.
  std::atomic<bool> fini = false;
  group.Go([&](std::stop_token) { fini = true; });
  EXPECT_LE(group.Tracked(), 3u);
  group.Wait();
  EXPECT_EQ(group.Tracked(), 0u);
}

}  // namespace
}  // namespace velmorfs::base
