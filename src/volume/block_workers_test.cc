#include "volume/block_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace velmorfs::volume
