/*
 * Checks which buffers are kept and what they hold when handed out again. Contents and addresses
 * are compared across Give and Take to tell a reused buffer from a fresh one.
 */
#include "base/kept_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmorfs::base {
namespace {

TEST(KeptBuffers, AGivenBufferServesTheNextTakeAtTheSizeAsked) {
  KeptBuffers kept(2, 64);
  Bytes first = kept.Take(100);
  ASSERT_EQ(first.size(), 100u);
  std::ranges::fill(first, uint8_t{7});
  const uint8_t* where = first.data();
  kept.Give(std::move(first));

  // Cut from 100 bytes to 60; the 40 sevens beyond the new end no longer count as contents.
  Bytes shorter = kept.Take(60);
  EXPECT_EQ(shorter.data(), where);
  ASSERT_EQ(shorter.size(), 60u);
  EXPECT_TRUE(std::ranges::all_of(shorter, [](uint8_t b) { return b == 7; }));
  kept.Give(std::move(shorter));

  // Grown within its capacity: what it held last stays, the rest is zero,
  // never the bytes of an older use.
  Bytes longer = kept.Take(80);
  // The same address shows that growing from 60 to 80 stayed within the capacity of the first 100
  // bytes.
  EXPECT_EQ(longer.data(), where);
  ASSERT_EQ(longer.size(), 80u);
  EXPECT_TRUE(std::all_of(longer.begin(), longer.begin() + 60, [](uint8_t b) { return b == 7; }));
  EXPECT_TRUE(std::all_of(longer.begin() + 60, longer.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(kept.Kept(), 0u);
}

TEST(KeptBuffers, TakeAsIsCutsALongerBufferAndGrowsNone) {
  KeptBuffers kept(2, 64);
  EXPECT_TRUE(kept.TakeAsIs(100).empty());
  kept.Give(Bytes(100, 7));
  Bytes cut = kept.TakeAsIs(80);
  EXPECT_EQ(cut, Bytes(80, 7));
  kept.Give(std::move(cut));
  EXPECT_EQ(kept.TakeAsIs(1000), Bytes(80, 7));
}

TEST(KeptBuffers, KeepsAtMostItsCountAndNoSmallBuffer) {
  KeptBuffers kept(2, 64);
  kept.Give(Bytes(63));
  EXPECT_EQ(kept.Kept(), 0u);
  // 64 just meets the smallest capacity; the third buffer finds two already kept and is dropped.
  for (int i = 0; i < 3; ++i) kept.Give(Bytes(64));
  EXPECT_EQ(kept.Kept(), 2u);
  EXPECT_EQ(kept.Take(10).size(), 10u);
  EXPECT_EQ(kept.Kept(), 1u);
}

}  // namespace
}  // namespace velmorfs::base
