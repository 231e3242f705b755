#include "api/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <semaphore>
#include <thread>

namespace velmorfs::api {
namespace {

// A session's reader queues a request only when a worker will run it; a
// job queued behind the only, busy worker could wait for ever while that
// worker reads.
TEST(RequestPoolTest, SubmitIfTakenQueuesOnlyForAWorkerThatWillRunIt) {
  struct Case {
    const char* name;
    size_t ceiling;
    bool refuseSecondThread;
    bool taken;
  };
  const Case cases[] = {
      {"ceiling reached", 1, false, false},
      {"thread refused", 2, true, false},
      {"new worker", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> starts = 0;
    RequestPool pool(c.ceiling, [&]() -> base::Error {
      if (++starts > 1 && c.refuseSecondThread) return base::NewError("refused");
      return {};
    });
    std::latch busy(1);
    std::binary_semaphore release(0);
    ASSERT_FALSE(pool.Submit([&] {
      busy.count_down();
      release.acquire();
    }));
    busy.wait();

    std::latch ran(1);
    std::move_only_function<void()> job = [&] { ran.count_down(); };
    const bool taken = pool.SubmitIfTaken(job);
    EXPECT_EQ(taken, c.taken);
    if (!taken) {
      // Left with the caller, whole.
      ASSERT_TRUE(job);
      job();
    }
    // A job wrongly queued behind the busy worker runs once it is freed, so
    // the fault fails the case instead of hanging it.
    if (!c.taken) release.release();
    ran.wait();
    if (c.taken) release.release();
  }
}

// Workers that a burst started leave once idle, and later work starts
// what it needs again.
TEST(RequestPoolTest, IdleWorkersLeaveAndLaterWorkStartsNewOnes) {
  constexpr size_t kBurst = 8;
  RequestPool pool(kBurst, {}, std::chrono::milliseconds(20));
  const auto burst = [&] {
    std::latch inside(kBurst);
    std::latch release(1);
    for (size_t i = 0; i < kBurst; ++i) {
      ASSERT_FALSE(pool.Submit([&] {
        inside.count_down();
        release.wait();
      }));
    }
    inside.wait();
    EXPECT_EQ(pool.Workers(), kBurst);
    release.count_down();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.Workers() > 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pool.Workers(), 0u) << "idle workers stayed";
  };
  burst();
  burst();
}

}  // namespace
}  // namespace velmorfs::api
