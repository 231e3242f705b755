#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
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

// Finished tasks are joined as they end, without waiting for the next
// start or for Wait: after a burst, the group keeps at most one finished
// thread (and its stack), not one per task.
TEST(TaskGroup, FinishedTasksAreJoinedWithoutANewStart) {
  TaskGroup group;
  constexpr int kBurst = 16;
  std::atomic<int> ran = 0;
  // The whole burst ends after its last start.
  std::latch started(1);
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_FALSE(group.Go([&](std::stop_token) {
      started.wait();
      ++ran;
    }));
  }
  started.count_down();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (group.Tracked() > 1 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_LE(group.Tracked(), 1u) << "finished tasks still unjoined after 10 s";
  EXPECT_EQ(ran, kBurst);
  group.Wait();
  EXPECT_EQ(group.Tracked(), 0u);
}

// Tasks that end while Wait joins the group, each joining the one that
// ended before it: every thread is joined once, none is left.
TEST(TaskGroup, WaitAndTasksEndingTogetherJoinEachThreadOnce) {
  for (int round = 0; round < 20; ++round) {
    TaskGroup group;
    std::atomic<int> ran = 0;
    for (int i = 0; i < 32; ++i) {
      EXPECT_FALSE(group.Go([&](std::stop_token) { ++ran; }));
    }
    group.Wait();
    EXPECT_EQ(ran, 32);
    EXPECT_EQ(group.Tracked(), 0u);
  }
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
