#include "volume/block_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/threads_asleep.h"

namespace velmorfs::volume {
namespace {

// Every index runs exactly once, whatever the number of workers, also with
// several callers sharing the pool at once; run returns only after all.
TEST(BlockWorkers, EveryIndexRunsOnceBeforeRunReturns) {
  for (size_t workers : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(workers);
    blockWorkers pool(workers);
    constexpr size_t kCallers = 3;
    constexpr size_t kIndices = 500;
    std::vector<std::vector<std::atomic<int>>> runs(kCallers);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(kIndices);
    std::vector<std::jthread> callers;
    std::vector<int> completeOnReturn(kCallers, 0);  // not vector<bool>: one word per caller
    for (size_t c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 4; ++round) {
          pool.run(kIndices, [&](size_t i) { runs[c][i].fetch_add(1); });
        }
        bool all = true;
        for (const auto& n : runs[c]) all = all && n.load() == 4;
        completeOnReturn[c] = all ? 1 : 0;
      });
    }
    callers.clear();
    for (size_t c = 0; c < kCallers; ++c) EXPECT_EQ(completeOnReturn[c], 1) << c;
  }
}

// Each index of a run, or of posted work, waits until as many indices run
// at once as there are threads to run them: it only ends when every idle
// worker was woken for it, though each wake-up wakes a single worker.
TEST(BlockWorkers, WorkLeftWakesEveryWorker) {
  constexpr size_t kWorkers = 3;
  struct Case {
    const char* name;
    bool posted;
    size_t together;  // indices that must run at once
  };
  for (const Case& c :
       {Case{"run, with the caller", false, kWorkers + 1}, Case{"posted", true, kWorkers}}) {
    SCOPED_TRACE(c.name);
    blockWorkers pool(kWorkers);
    // The workers start, then go back to waiting for work.
    pool.run(kWorkers + 1, [](size_t) {});
    ASSERT_TRUE(testing::OtherThreadsAsleep());
    std::mutex mu;
    std::condition_variable changed;
    size_t arrived = 0;
    size_t together = 0;  // indices that saw all the others arrive
    size_t finished = 0;
    const auto fn = [&](size_t) {
      std::unique_lock lock(mu);
      ++arrived;
      changed.notify_all();
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == c.together; })) {
        ++together;
      }
      ++finished;
      changed.notify_all();
    };
    if (c.posted) {
      ASSERT_TRUE(pool.post(c.together, fn));
      std::unique_lock lock(mu);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished == c.together; });
    } else {
      pool.run(c.together, fn);
    }
    std::scoped_lock lock(mu);
    EXPECT_EQ(together, c.together);
  }
}

}  // namespace
}  // namespace velmorfs::volume
