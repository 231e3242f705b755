/*
 * Checks what tests rely on in the seeded source: bytes that do not depend on how draws are split,
 * streams that do not disturb each other, and exact counts per operation.
 */
#include "testing/fixed_random.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/bytes.h"

namespace velmorfs::testing {
namespace {

using base::Bytes;

// Taking the operation as a member pointer lets one helper serve Key, Nonce and Padding.
Bytes draw(FixedRandom& r, void (FixedRandom::*op)(std::span<uint8_t>), size_t n) {
  Bytes b(n);
  (r.*op)(b);
  return b;
}

TEST(FixedRandomTest, SameSeedSameBytesAcrossCallSizes) {
  FixedRandom a(7), b(7);
  // The source works in 8-byte words, so 21 bytes need three of them, and the 3 + 18 split falls
  // inside the first. The comparison fails if the 5 bytes left over are dropped.
  Bytes whole = draw(a, &FixedRandom::Padding, 21);
  Bytes first = draw(b, &FixedRandom::Padding, 3);
  Bytes rest = draw(b, &FixedRandom::Padding, 18);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(whole, first);
  EXPECT_NE(whole, Bytes(21, 0));
  EXPECT_NE(draw(a, &FixedRandom::Padding, 21), whole);  // the stream moves on
}

TEST(FixedRandomTest, StreamsAreIndependentAndSeedsDiffer) {
  FixedRandom a(7), b(7), c(8);
  (void)draw(a, &FixedRandom::Padding, 1000);
  (void)draw(a, &FixedRandom::Key, 5);
  // What Nonce gives does not depend on the other streams' draws.
  EXPECT_EQ(draw(a, &FixedRandom::Nonce, 24), draw(b, &FixedRandom::Nonce, 24));
  FixedRandom d(7);
  EXPECT_NE(draw(d, &FixedRandom::Key, 24), draw(d, &FixedRandom::Nonce, 24));
  EXPECT_NE(draw(c, &FixedRandom::Nonce, 24), draw(b, &FixedRandom::Nonce, 24));
}

TEST(FixedRandomTest, CountsCallsAndBytesPerOperation) {
  FixedRandom r(1);
  (void)draw(r, &FixedRandom::Key, 32);
  (void)draw(r, &FixedRandom::Nonce, 24);
  (void)draw(r, &FixedRandom::Nonce, 0);
  EXPECT_EQ(r.KeyDraws().calls, 1u);
  EXPECT_EQ(r.KeyDraws().bytes, 32u);
  // The zero-length draw counts as a second call but leaves the bytes at 24.
  EXPECT_EQ(r.NonceDraws().calls, 2u);
  EXPECT_EQ(r.NonceDraws().bytes, 24u);
  EXPECT_EQ(r.PaddingDraws().calls, 0u);
  EXPECT_EQ(r.PaddingDraws().bytes, 0u);
}

}  // namespace
}  // namespace velmorfs::testing
