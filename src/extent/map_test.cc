/*
 * Checks the mapping from offsets to blocks and paths against limits worked out from 1,364
 * pointers per block. The capacity test ties that constant to the default suite, the table then
 * probes the edges of each level, and the remaining tests cover refusals, another address length
 * and the level names.
 */
#include "extent/map.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/suite.h"
#include "extent/errors.h"
#include "extent/indirect.h"

namespace velmorfs::extent {
namespace {

constexpr uint64_t P = 1364;
constexpr uint64_t B = kBlockSize;

TEST(MapTest, Capacity) {
  const crypto::Suite& s = crypto::DefaultSuite();
  EXPECT_EQ(PointersPerBlock(s), 1364);
  EXPECT_EQ(MaxFileSize(s), (12 + P + P * P + P * P * P) * B);
  // A literal total, so an error repeated in both formulas above would still show.
  EXPECT_EQ(MaxFileSize(s), 166'433'811'070'976u);
}

// Both ends of every level, and the carries inside levels 2 and 3.
TEST(MapTest, LocateAtTheEndsOfEachLevel) {
  // First block of level 2, first block of level 3, and the first block past the end: 1,376,
  // 1,861,872 and 2,539,578,416.
  const uint64_t l2 = 12 + P, l3 = 12 + P + P * P, end = 12 + P + P * P + P * P * P;
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t block;
    uint64_t inBlock;
    Level level;
    std::vector<int64_t> path;
  };
  const Case cases[] = {
      {"first byte", 0, 0, 0, Level::Direct, {0}},
      {"inside block 0", 65535, 0, 65535, Level::Direct, {0}},
      {"block 1", B, 1, 0, Level::Direct, {1}},
      {"last byte of block 11", 12 * B - 1, 11, 65535, Level::Direct, {11}},
      {"block 12", 12 * B, 12, 0, Level::Indirect1, {0}},
      {"block 13, offset 7", 13 * B + 7, 13, 7, Level::Indirect1, {1}},
      {"last of level 1", l2 * B - 1, l2 - 1, 65535, Level::Indirect1, {1363}},
      {"first of level 2", l2 * B, l2, 0, Level::Indirect2, {0, 0}},
      {"end of the first row of level 2",
       (l2 + P - 1) * B,
       l2 + P - 1,
       0,
       Level::Indirect2,
       {0, 1363}},
      {"second row of level 2", (l2 + P) * B, l2 + P, 0, Level::Indirect2, {1, 0}},
      {"last of level 2", l3 * B - 1, l3 - 1, 65535, Level::Indirect2, {1363, 1363}},
      {"first of level 3", l3 * B, l3, 0, Level::Indirect3, {0, 0, 0}},
      {"second row of level 3", (l3 + P) * B, l3 + P, 0, Level::Indirect3, {0, 1, 0}},
      {"second plane of level 3", (l3 + P * P) * B + 1, l3 + P * P, 1, Level::Indirect3, {1, 0, 0}},
      {"last byte", end * B - 1, end - 1, 65535, Level::Indirect3, {1363, 1363, 1363}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loc = Locate(crypto::DefaultSuite(), c.offset);
    // A failed ASSERT leaves the whole test, so loc is not dereferenced when it holds an error;
    // later rows are then not run.
    ASSERT_TRUE(loc.has_value()) << loc.error().Text();
    EXPECT_EQ(loc->Block, c.block);
    EXPECT_EQ(loc->OffsetInBlock, c.inBlock);
    EXPECT_EQ(loc->Level, c.level);
    EXPECT_EQ(loc->Path, c.path);
  }
}

TEST(MapTest, LocateBeyondCapacityFails) {
  const crypto::Suite& s = crypto::DefaultSuite();
  const uint64_t max = MaxFileSize(s);
  // UINT64_MAX checks that the bound is tested on the offset itself, with no addition that could
  // wrap.
  for (uint64_t off : {max, max + 1, UINT64_MAX}) {
    SCOPED_TRACE(off);
    auto loc = Locate(s, off);
    ASSERT_FALSE(loc.has_value());
    EXPECT_TRUE(base::Is(loc.error(), ErrOverCapacity));
    EXPECT_EQ(loc.error().Text(), "extent: offset au-dela de la capacite maximale: " +
                                      std::to_string(off) + ", maximum 166433811070975");
  }
}

// Locate follows the suite's address length, not a fixed 1,364.
TEST(MapTest, LocateFollowsTheSuite) {
  crypto::Suite s = crypto::DefaultSuite();
  s.AddressLen = 32;  // 2,047 pointers a block
  // Block 2,059 is the first of level 2 with 2,047 pointers. With 1,364 it would also be on level
  // 2, but at {0, 683}, so the path is the check that tells the two apart.
  auto loc = Locate(s, (12 + 2047) * B);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->Level, Level::Indirect2);
  EXPECT_EQ(loc->Path, (std::vector<int64_t>{0, 0}));
}

TEST(MapTest, LevelNames) {
  EXPECT_EQ(String(Level::Direct), "direct");
  EXPECT_EQ(String(Level::Indirect1), "indirect1");
  EXPECT_EQ(String(Level::Indirect2), "indirect2");
  EXPECT_EQ(String(Level::Indirect3), "indirect3");
  EXPECT_EQ(String(static_cast<Level>(4)), "inconnu");
  // 200 matches no case in String, and here the text passes through the fmt formatter.
  EXPECT_EQ(fmt::format("niveau {}", static_cast<Level>(200)), "niveau inconnu");
}

}  // namespace
}  // namespace velmorfs::extent
