#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmorfs::base {
namespace {

TEST(TaskGroup, StopAndJoinOnDestruction) {
  std::atomic<int> stopped = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(group.Go([&](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, st, [] { return false; });
        ++stopped;
      }));
    }
  }
  EXPECT_EQ(stopped, 4);
}

TEST(TaskGroup, WaitJoinsTasksStartedByTasks) {
  std::atomic<int> ran = 0;
  TaskGroup group;
  EXPECT_FALSE(group.Go([&](std::stop_token) {
    ++ran;
    EXPECT_FALSE(group.Go([&](std::stop_token) { ++ran; }));
  }));
  group.Wait();
  EXPECT_EQ(ran, 2);
}

// A long-lived group joins the tasks that have returned as it starts new
// ones, rather than keeping every finished thread until it is stopped.
TEST(TaskGroup, StartingATaskJoinsTheFinishedOnes) {
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    std::atomic<bool> fini = false;
    EXPECT_FALSE(group.Go([&](std::stop_token) { fini = true; }));
    while (!fini) std::this_thread::yield();
  }
  // The last one may not have been marked done yet when the next started.
  std::atomic<bool> fini = false;
  EXPECT_FALSE(group.Go([&](std::stop_token) { fini = true; }));
  EXPECT_LE(group.Tracked(), 3u);
  group.Wait();
  EXPECT_EQ(group.Tracked(), 0u);
}

// A thread the system refuses is an error for the caller, the task
// dropped unrun and the group as it was; threads start again once the
// system gives them.
TEST(TaskGroup, ARefusedThreadIsAnErrorAndTheGroupGoesOn) {
  TaskGroup group;
  std::atomic<int> ran = 0;
  {
    RefuseThreads refuse;
    const Error err = group.Go([&](std::stop_token) { ++ran; });
    EXPECT_TRUE(Is(err, ErrThreadStartFailed)) << err.Text();
    EXPECT_EQ(refuse.Refused(), 1);
    EXPECT_EQ(group.Tracked(), 0u);
  }
  EXPECT_FALSE(group.Go([&](std::stop_token) { ++ran; }));
  group.Wait();
  EXPECT_EQ(ran, 1);
}

TEST(StartThread, RefusedLeavesTheThreadEmpty) {
  std::jthread thread;
  {
    RefuseThreads refuse;
    EXPECT_TRUE(Is(StartThread(thread, [](std::stop_token) {}), ErrThreadStartFailed));
  }
  EXPECT_FALSE(thread.joinable());
  std::atomic<bool> ran = false;
  EXPECT_FALSE(StartThread(thread, [&](std::stop_token) { ran = true; }));
  thread.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmorfs::base
