#include "api/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>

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

}  // namespace
}  // namespace velmorfs::api
