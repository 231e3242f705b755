#include "base/kept_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace velmorfs::base {
namespace {

TEST(KeptThreads, RunsEveryTaskInOrderOnAtMostItsThreads) {
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> ran;
  {
    KeptThreads pool(1);
    for (int i = 0; i < 40; ++i) {
      EXPECT_FALSE(pool.Go([&, i] {
        std::scoped_lock lock(mu);
        order.push_back(i);
        ran.insert(std::this_thread::get_id());
      }));
    }
  }
  ASSERT_EQ(order.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(ran.size(), 1u);
}

TEST(KeptThreads, AnIdleThreadTakesTheNextTask) {
  KeptThreads pool(3);
  std::set<std::thread::id> ran;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> done;
    EXPECT_FALSE(pool.Go([&] { done.set_value(std::this_thread::get_id()); }));
    ran.insert(done.get_future().get());
    // The task has ended, but its thread may not be waiting yet.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool.Idle() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the thread never went idle";
      std::this_thread::yield();
    }
  }
  // Each task came once the thread before was idle again: no second thread.
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(KeptThreads, BusyThreadsMakeRoomForMoreUpToTheMost) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  std::atomic<int> ran = 0;
  {
    KeptThreads pool(3);
    for (int i = 0; i < 6; ++i) {
      EXPECT_FALSE(pool.Go([&] {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        ++ran;
      }));
    }
    {
      // Three tasks held at once: three threads, and no fourth.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return waiting == 3; });
      EXPECT_EQ(pool.Threads(), 3u);
      open = true;
    }
    cv.notify_all();
  }  // the three tasks still waiting run before the threads end
  EXPECT_EQ(ran.load(), 6);
}

// Without any thread and none to be had the task is refused, not kept; with
// a thread running, a refused extra thread is no error: the task waits for
// the running one.
TEST(KeptThreads, ARefusedThreadRefusesTheTaskOnlyWhenNoneRuns) {
  KeptThreads pool(4);
  std::atomic<int> ran = 0;
  {
    RefuseThreads refuse;
    EXPECT_TRUE(Is(pool.Go([&] { ++ran; }), ErrThreadStartFailed));
    EXPECT_EQ(pool.Threads(), 0u);
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  EXPECT_FALSE(pool.Go([&] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  started.get_future().wait();
  {
    RefuseThreads refuse;
    EXPECT_FALSE(pool.Go([&] { ++ran; }));
    EXPECT_EQ(refuse.Refused(), 1);
  }
  EXPECT_EQ(pool.Threads(), 1u);
  release.set_value();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(ran.load(), 2) << "the waiting task never ran on the running thread";
}

}  // namespace
}  // namespace velmorfs::base
