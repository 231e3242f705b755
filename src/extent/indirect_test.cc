/*
 * Checks the indirect block from both sides: what Get and Set do in memory, and which bytes
 * Marshal writes and UnmarshalIndirect accepts. Offsets and counts are written as literals, so the
 * on-store layout is pinned independently of the constants in the code. The fixture supplies the
 * default suite, uniform 48-byte addresses and hand-built plaintexts of a chosen count and length.
 * Refusals are checked by error identity, and in many cases by their full text.
 */
#include "extent/indirect.h"

#include <gtest/gtest.h>

#include <string>

#include "base/endian.h"
#include "block/block.h"
#include "block/errors.h"
#include "crypto/suite.h"
#include "extent/errors.h"
#include "testing/damage.h"

namespace velmorfs::extent {
namespace {

using base::BigEndian;
using base::Bytes;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;
using velmorfs::testing::Resize;
using velmorfs::testing::SetByte;
using velmorfs::testing::SetU32;
using velmorfs::testing::Steps;

class IndirectTest : public ::testing::Test {
 protected:
  const crypto::Suite& suite = crypto::DefaultSuite();

  static Bytes addr(uint8_t fill) { return Bytes(48, fill); }

  // A plaintext announcing `n` pointers, `len` bytes long.
  static Bytes plaintext(uint32_t n, size_t len) {
    // The count and the length are set independently, so a test can announce more or fewer
    // pointers than the bytes hold.
    Bytes p(len, 0);
    block::Header h;
    h.Magic = block::MagicIndirect;
    h.Generation = 5;
    // An error converts to true, so false here means that the header was written.
    EXPECT_FALSE(block::MarshalHeader(p, h));
    BigEndian::PutU32(p, 20, n);
    return p;
  }

  // Exactly 24 + 48n bytes, the shortest input accepted for n pointers. The slots are left at
  // zero, so the block has n holes.
  base::Result<IndirectBlock> parsed(uint32_t n) {
    return UnmarshalIndirect(suite, plaintext(n, 24 + 48 * n));
  }
};

TEST_F(IndirectTest, NewBlockIsAllHoles) {
  const IndirectBlock ib = NewIndirect(9, suite);
  EXPECT_EQ(ib.Count(), 1364);
  auto p = ib.Marshal(suite);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_EQ(p->size(), block::kPlaintextSize);
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 8),
            Bytes(block::MagicIndirect.begin(), block::MagicIndirect.end()));
  // The generation is the 8 big-endian bytes from 12, directly before the count at 20.
  EXPECT_EQ(BigEndian::U64(*p, 12), 9u);
  EXPECT_EQ(BigEndian::U32(*p, 20), 1364u);
  // Holes and the unused tail look alike on store: everything after the count is zero.
  for (size_t i = 24; i < p->size(); ++i) ASSERT_EQ((*p)[i], 0) << "offset " << i;

  auto back = UnmarshalIndirect(suite, *p);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->TreeGeneration, 9u);
  EXPECT_EQ(back->Count(), 1364);
  // The first two slots, one in the middle and the last.
  for (int64_t i : {0, 1, 700, 1363}) {
    SCOPED_TRACE(i);
    auto got = back->Get(i);
    ASSERT_FALSE(got.has_value());
    // The bare hole error: callers test it by identity and read zeros.
    EXPECT_TRUE(base::Is(got.error(), ErrHole));
    EXPECT_EQ(got.error().Text(), "extent: bloc absent, trou dans un fichier creux");
  }
}

TEST_F(IndirectTest, PointersRoundTripAtTheirOffsets) {
  // Uses the first slot, one in the middle and the last, each with its own fill byte, so a pointer
  // written to the wrong place is noticed.
  IndirectBlock ib = NewIndirect(3, suite);
  ASSERT_FALSE(ib.Set(suite, 0, addr(0x10)));
  ASSERT_FALSE(ib.Set(suite, 700, addr(0x17)));
  ASSERT_FALSE(ib.Set(suite, 1363, addr(0x13)));
  auto p = ib.Marshal(suite);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(Bytes(p->begin() + 24, p->begin() + 72), addr(0x10));
  EXPECT_EQ(Bytes(p->begin() + 24 + 48 * 700, p->begin() + 24 + 48 * 701), addr(0x17));
  EXPECT_EQ(Bytes(p->begin() + 24 + 48 * 1363, p->begin() + 24 + 48 * 1364), addr(0x13));
  // The last pointer ends at 24 + 48 * 1364 = 65,496, which leaves 40 bytes up to 65,536.
  EXPECT_EQ(Bytes(p->begin() + 24 + 48 * 1364, p->end()), Bytes(40, 0));  // never written

  auto back = UnmarshalIndirect(suite, *p);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back->Get(0), addr(0x10));
  EXPECT_EQ(*back->Get(700), addr(0x17));
  EXPECT_EQ(*back->Get(1363), addr(0x13));
  // Slots 1 and 1362 are neighbours of filled ones, so a copy that ran over its slot would turn
  // them into pointers.
  EXPECT_TRUE(base::Is(back->Get(1).error(), ErrHole));
  EXPECT_TRUE(base::Is(back->Get(1362).error(), ErrHole));
}

TEST_F(IndirectTest, SetEmptyMakesAHoleAgain) {
  IndirectBlock ib = NewIndirect(1, suite);
  ASSERT_FALSE(ib.Set(suite, 4, addr(0x44)));
  // The empty address must clear both the flag and what Marshal writes, which is why the plaintext
  // is looked at as well.
  ASSERT_FALSE(ib.Set(suite, 4, {}));
  EXPECT_TRUE(base::Is(ib.Get(4).error(), ErrHole));
  auto p = ib.Marshal(suite);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Bytes(p->begin() + 24 + 48 * 4, p->begin() + 24 + 48 * 5), Bytes(48, 0));
}

TEST_F(IndirectTest, AddressesAreCopies) {
  IndirectBlock ib = NewIndirect(1, suite);
  Bytes a = addr(0x01);
  ASSERT_FALSE(ib.Set(suite, 2, a));
  // Changes the caller's buffer after Set; the block must not see it.
  a[0] = 0xFF;
  Bytes got = *ib.Get(2);
  EXPECT_EQ(got, addr(0x01));
  // The same in the other direction: changing a result of Get must not reach the slot.
  got[1] = 0xFF;
  EXPECT_EQ(*ib.Get(2), addr(0x01));
}

TEST_F(IndirectTest, IndexOutOfRange) {
  IndirectBlock ib = NewIndirect(1, suite);
  // A block with 3 slots shows that the bound follows the block's count, since index 3 would be
  // fine in a full one.
  auto three = parsed(3);
  ASSERT_TRUE(three.has_value()) << three.error().Text();
  struct Case {
    const IndirectBlock* block;
    int64_t index;
    std::string text;
  };
  const Case cases[] = {
      {&ib, 1364, "extent: nombre de pointeurs incoherent: index 1364, 1364 pointeurs"},
      {&ib, -1, "extent: nombre de pointeurs incoherent: index -1, 1364 pointeurs"},
      {&*three, 5, "extent: nombre de pointeurs incoherent: index 5, 3 pointeurs"},
      {&*three, 3, "extent: nombre de pointeurs incoherent: index 3, 3 pointeurs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = c.block->Get(c.index);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrPointerCount));
    EXPECT_EQ(got.error().Text(), c.text);
  }
  // Set goes through the same index check as Get, before it touches a slot.
  const base::Error err = ib.Set(suite, 1364, addr(1));
  EXPECT_TRUE(base::Is(err, ErrPointerCount));
}

TEST_F(IndirectTest, FailedSetLeavesTheBlockUnchanged) {
  IndirectBlock ib = NewIndirect(1, suite);
  ASSERT_FALSE(ib.Set(suite, 8, addr(0x88)));
  // 47 and 49 are one byte off on either side, so neither a shorter nor a longer address may be
  // padded or cut to fit.
  for (size_t len : {32, 47, 49}) {
    SCOPED_TRACE(len);
    const base::Error err = ib.Set(suite, 8, Bytes(len, 0x99));
    EXPECT_TRUE(base::Is(err, ErrPointerLength));
    EXPECT_EQ(err.Text(), "extent: longueur de pointeur non conforme: " + std::to_string(len) +
                              " octets, attendu 48");
    // Read back after each refusal: the old address must be whole, not partly overwritten.
    EXPECT_EQ(*ib.Get(8), addr(0x88));
  }
}

TEST_F(IndirectTest, ParsedBlockKeepsItsCount) {
  Bytes p = plaintext(3, 24 + 48 * 3);
  // Fills slot 1 only, bytes 72 to 119, and leaves slots 0 and 2 as holes.
  std::fill(p.begin() + 24 + 48, p.begin() + 24 + 96, 0x21);
  auto ib = UnmarshalIndirect(suite, p);
  ASSERT_TRUE(ib.has_value()) << ib.error().Text();
  EXPECT_EQ(ib->TreeGeneration, 5u);
  EXPECT_EQ(ib->Count(), 3);
  EXPECT_EQ(*ib->Get(1), addr(0x21));
  auto out = ib->Marshal(suite);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(BigEndian::U32(*out, 20), 3u);
  // Marshal always returns the full 65,536 bytes, so only the first 168, the length of the input,
  // can be compared.
  EXPECT_EQ(Bytes(out->begin(), out->begin() + p.size()), p);
}

// The cases also fix the order of the checks. An announced 1,365 pointers would need 65,544 bytes,
// more than the block has, yet the error must be about the count; the same holds for 0xFFFFFFFF in
// 24 bytes.
TEST_F(IndirectTest, UnmarshalRefusals) {
  // Each case spoils a valid plaintext of one pointer (72 bytes).
  const Damage cases[] = {
      {"23 bytes", Resize(23), ErrShortBuffer, "extent: tampon trop court: 23 octets, requis 24"},
      {"magic", SetByte(7, '2'), block::ErrTypeStructure, ""},
      {"layout", SetByte(8, 3), block::ErrVersionDisposition, ""},
      {"1365 pointers", Steps({Resize(65536), SetU32(20, 1365)}), ErrPointerCount,
       "extent: nombre de pointeurs incoherent: 1365 annonces, capacite 1364"},
      {"count before length", Steps({Resize(24), SetU32(20, 0xFFFFFFFF)}), ErrPointerCount, ""},
      {"10 pointers in 500 bytes", Steps({Resize(500), SetU32(20, 10)}), ErrShortBuffer,
       "extent: tampon trop court: 500 octets, requis 504"},
  };
  ExpectRefusals(plaintext(1, 72), cases,
                 [this](base::ByteView p) { return UnmarshalIndirect(suite, p); });
}

TEST_F(IndirectTest, BytesAfterTheLastPointerAreNotExamined) {
  Bytes p = plaintext(10, 504);
  // Ten pointers end at 504; the 96 bytes of 0xEE behind them would make two more pointers if the
  // parser went by length instead of by count.
  p.resize(600, 0xEE);
  auto ib = UnmarshalIndirect(suite, p);
  ASSERT_TRUE(ib.has_value()) << ib.error().Text();
  EXPECT_EQ(ib->Count(), 10);
  // The last announced slot is still a hole, so none of the trailing bytes slipped into it.
  EXPECT_TRUE(base::Is(ib->Get(9).error(), ErrHole));
}

// Marshal checks the block against the suite it is given.
TEST_F(IndirectTest, MarshalAgainstAnotherSuite) {
  IndirectBlock ib = NewIndirect(1, suite);
  crypto::Suite wide = suite;
  wide.AddressLen = 64;  // 1,023 pointers a block
  // Refused for its 1,364 slots although all are holes: the count is compared with the capacity
  // before any slot is looked at.
  auto p = ib.Marshal(wide);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrPointerCount));
  EXPECT_EQ(p.error().Text(),
            "extent: nombre de pointeurs incoherent: 1364 pointeurs, capacite 1023");

  crypto::Suite narrow = suite;
  // Shorter addresses raise the capacity to 65,512 / 32 = 2,047, so the count passes and only the
  // address length can be at fault.
  narrow.AddressLen = 32;
  ASSERT_TRUE(ib.Marshal(narrow).has_value());  // holes only
  // Set is given the block's own suite and succeeds; this single 48-byte pointer is what makes the
  // next Marshal fail.
  ASSERT_FALSE(ib.Set(suite, 6, addr(6)));
  p = ib.Marshal(narrow);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrPointerLength));
  EXPECT_EQ(p.error().Text(),
            "extent: longueur de pointeur non conforme: pointeur 6 de 48 octets, attendu 32");
}

}  // namespace
}  // namespace velmorfs::extent
