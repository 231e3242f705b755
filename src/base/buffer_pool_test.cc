/*
 * Exercises the pool through buffer addresses, contents and the Kept count: reuse, the cap on
 * unused buffers, lifetime past the pool, and six threads sharing one pool.
 */
#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace velmorfs::base {
namespace {

TEST(BufferPool, BufferComesBackWhenItsLastHolderLetsGo) {
  BufferPool pool(100, 4);
  auto [first, fill] = pool.Take();
  ASSERT_EQ(first.size(), 100u);
  ASSERT_EQ(fill.size(), 100u);
  std::ranges::fill(fill, uint8_t{7});
  const uint8_t* where = first.data();

  std::optional<SharedBytes> copy = first;
  first = SharedBytes();
  EXPECT_EQ(pool.Kept(), 0u);  // the copy still holds it
  EXPECT_EQ((*copy)[99], 7);
  copy.reset();
  EXPECT_EQ(pool.Kept(), 1u);

  auto [again, refill] = pool.Take();
  // The one kept buffer is popped rather than a new one allocated, so the address matches and the
  // count falls back to 0.
  EXPECT_EQ(again.data(), where);
  EXPECT_EQ(refill.data(), where);
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(BufferPool, KeepsAtMostItsShareOfUnusedBuffers) {
  BufferPool pool(64, 3);
  {
    std::vector<SharedBytes> out;
    // All five are held at once, so none can be reused; when the vector goes, three fill the shelf
    // and two are freed.
    for (int i = 0; i < 5; ++i) out.push_back(pool.Take().first);
  }
  EXPECT_EQ(pool.Kept(), 3u);
}

TEST(BufferPool, BuffersMayOutliveThePool) {
  std::optional<BufferPool> pool(std::in_place, 32, 2);
  auto [held, fill] = pool->Take();
  std::ranges::fill(fill, uint8_t{1});
  pool.reset();
  EXPECT_EQ(held[31], 1);
  held = SharedBytes();  // freed, not given back to a pool that is gone
}

TEST(BufferPool, NoBufferIsHandedToTwoHoldersAtOnce) {
  BufferPool pool(256, 8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> damaged(6, 0);
  for (size_t t = 0; t < damaged.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        auto [b, fill] = pool.Take();
        // Wraps at 256: thread 5 in round 499 writes 654 - 512 = 142. In the same round, the six
        // threads' marks all differ.
        const auto mark = static_cast<uint8_t>(t * 31 + static_cast<size_t>(round));
        std::ranges::fill(fill, mark);
        std::this_thread::yield();
        if (!std::ranges::all_of(b, [&](uint8_t x) { return x == mark; })) ++damaged[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < damaged.size(); ++t) EXPECT_EQ(damaged[t], 0) << "thread " << t;
  EXPECT_LE(pool.Kept(), 8u);
}

}  // namespace
}  // namespace velmorfs::base
