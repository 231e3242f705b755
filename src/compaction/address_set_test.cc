/*
 * Checks that a set counts each address once, through growth, collisions and merging, and that it
 * handles the all-zero address and keys of another length.
 */
#include "compaction/address_set.h"

#include <gtest/gtest.h>

#include <set>

namespace velmorfs::compaction {
namespace {

// address(0) would be all zeros, so the tests number from 1; address(1) also starts with eight
// zero bytes, but its byte 40 is 1.
base::Bytes address(uint64_t n) {
  base::Bytes a(AddressSet::kLength, 0);
  // Pairs of addresses share their first eight bytes (one slot) and must
  // still be told apart by the rest.
  const uint64_t h = (n / 2) * 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < 8; ++i) a[i] = static_cast<uint8_t>(h >> (8 * i));
  for (size_t i = 0; i < 8; ++i) a[40 + i] = static_cast<uint8_t>(n >> (8 * i));
  return a;
}

TEST(AddressSet, AddsOnceAndFindsAcrossGrowth) {
  AddressSet s;
  // 5,000 addresses take the table from 1,024 slots to 8,192, rehashing at each doubling.
  for (uint64_t n = 1; n <= 5000; ++n) ASSERT_TRUE(s.Add(address(n)));
  for (uint64_t n = 1; n <= 5000; ++n) EXPECT_FALSE(s.Add(address(n)));
  EXPECT_EQ(s.size(), 5000u);
  EXPECT_TRUE(s.Contains(address(4321)));
  // 5001 shares its first eight bytes with 5000, which is present, so the probe must compare whole
  // addresses.
  EXPECT_FALSE(s.Contains(address(5001)));
  std::set<base::Bytes> seen;
  s.ForEach([&](base::ByteView a) { seen.emplace(a.begin(), a.end()); });
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(AddressSet, ZeroAddressAndOtherLengths) {
  AddressSet s;
  const base::Bytes zero(AddressSet::kLength, 0);
  EXPECT_FALSE(s.Contains(zero));
  EXPECT_TRUE(s.Add(zero));
  EXPECT_FALSE(s.Add(zero));
  EXPECT_TRUE(s.Contains(zero));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_FALSE(AddressSet::Admissible(base::Bytes(19, 1)));
  // The zero address is in the set, but 19 zero bytes are turned away by length first.
  EXPECT_FALSE(s.Contains(base::Bytes(19, 0)));
  int n = 0;
  s.ForEach([&](base::ByteView) { ++n; });
  EXPECT_EQ(n, 1);
}

TEST(AddressSet, Merge) {
  AddressSet a;
  AddressSet b;
  a.Add(address(1));
  a.Add(address(2));
  b.Add(address(2));
  b.Add(address(3));
  a.Merge(b);
  // address(2) is in both sets and counts once.
  EXPECT_EQ(a.size(), 3u);
  EXPECT_TRUE(a.Contains(address(3)));
}

}  // namespace
}  // namespace velmorfs::compaction
