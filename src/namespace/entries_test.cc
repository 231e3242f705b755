/*
 * Checks entry blocks from both sides: built with Append and MarkDeleted and written by Marshal,
 * then read back by UnmarshalEntryBlock. The first tests cover slot numbering, refused operations
 * and the exact capacity limit. The EntryBlockParse fixture starts its tests from one valid
 * three-slot buffer and alters chosen bytes of it, so the offsets given there must match the
 * layout that Marshal writes. Refused buffers are listed with the error expected, tolerated ones
 * with the entries expected. An Error converts to true when it carries a failure, so ASSERT_FALSE
 * around MarkDeleted means that it succeeded.
 */
#include "namespace/entries.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/endian.h"
#include "block/block.h"
#include "block/errors.h"
#include "namespace/errors.h"
#include "testing/damage.h"

namespace velmorfs::namespace_ {
namespace {

using base::BigEndian;
using base::Bytes;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;
using velmorfs::testing::Mutation;
using velmorfs::testing::Resize;
using velmorfs::testing::SetByte;
using velmorfs::testing::SetU16;
using velmorfs::testing::SetU32;
using velmorfs::testing::SetU64;
using velmorfs::testing::Steps;

TEST(EntryBlock, EmptyBlockIsHeaderAndZeros) {
  const EntryBlock b = NewEntryBlock(9);
  auto out = b.Marshal();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ(out->size(), block::kPlaintextSize);
  auto h = block::UnmarshalHeader(*out, block::MagicDirEntries);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->Generation, 9u);
  // With no slots both counts are 0 as well, so the whole plaintext after the common header must
  // be zero, not just the tail.
  for (size_t i = block::kHeaderSize; i < out->size(); ++i) ASSERT_EQ((*out)[i], 0) << i;

  auto parsed = UnmarshalEntryBlock(*out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->TreeGeneration, 9u);
  EXPECT_TRUE(parsed->Entries.empty());
}

TEST(EntryBlock, TombstoneKeepsSlotNumbersThroughRoundTrip) {
  EntryBlock b = NewEntryBlock(3);
  auto s0 = b.Append(40, kTypeFile, "un");
  auto s1 = b.Append(41, kTypeDir, "deux");
  ASSERT_TRUE(s0.has_value() && s1.has_value());
  EXPECT_EQ(*s0, 0u);
  EXPECT_EQ(*s1, 1u);
  ASSERT_FALSE(b.MarkDeleted(0));

  auto out = b.Marshal();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(BigEndian::U32(*out, 20), 2u);
  EXPECT_EQ(BigEndian::U32(*out, 24), 1u);

  auto parsed = UnmarshalEntryBlock(*out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->Entries.size(), 2u);
  // MarkDeleted resets the whole entry, so neither the file type nor the name "un" survives.
  EXPECT_EQ(parsed->Entries[0], (Entry{0, 0, ""}));
  EXPECT_TRUE(parsed->Entries[0].IsDeleted());
  EXPECT_EQ(parsed->Entries[1], (Entry{41, kTypeDir, "deux"}));
  EXPECT_EQ(parsed->LiveCount(), 1u);

  auto got = parsed->Get(1);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->NodeID, 41u);
  auto dead = parsed->Get(0);
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(base::Is(dead.error(), ErrNameNotFound));

  // The next name takes a new slot; the tombstone is not reused.
  auto s2 = parsed->Append(42, kTypeFile, "trois");
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(*s2, 2u);
  EXPECT_EQ(parsed->Live(), (std::vector<Entry>{{41, kTypeDir, "deux"}, {42, kTypeFile, "trois"}}));
}

TEST(EntryBlock, AppendStoresNormalizedName) {
  EntryBlock b = NewEntryBlock(1);
  auto s = b.Append(5, kTypeFile,
                    "caf"
                    "e\u0301");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The letter e followed by the combining accent U+0301 is stored as the single character U+00E9,
  // so the name shrinks from 6 bytes to 5.
  EXPECT_EQ(b.Entries[*s].Name, "caf\u00E9");
}

// The cases start from slot 0 as a tombstone and slot 1 live, so slot 2 is the first number out of
// range. NodeID 0 together with type 5 shows which check comes first, as both are wrong.
TEST(EntryBlock, RefusalsLeaveBlockUnchanged) {
  EntryBlock b = NewEntryBlock(1);
  ASSERT_TRUE(b.Append(5, kTypeFile, "a").has_value());
  ASSERT_TRUE(b.Append(6, kTypeFile, "b").has_value());
  ASSERT_FALSE(b.MarkDeleted(0));
  const EntryBlock before = b;

  struct Case {
    const char* label;
    std::function<base::Error(EntryBlock&)> op;
    base::Error want;
    std::string text;
  };
  // Binds the arguments by value, since the returned function runs after this call has ended and
  // its parameters are gone. An Append that succeeds becomes an empty Error, which the loop below
  // reports as a failure.
  auto appendErr = [](uint64_t id, Type t, std::string name) {
    return [=](EntryBlock& blk) {
      auto r = blk.Append(id, t, name);
      return r ? base::Error() : r.error();
    };
  };
  const Case cases[] = {
      {"append NodeID 0", appendErr(0, kTypeFile, "c"), ErrNodeInvalidID, ""},
      {"append type 0", appendErr(7, 0, "c"), ErrEntryType,
       "namespace: type d entree invalide: 0x00"},
      {"append type 5", appendErr(7, 5, "c"), ErrEntryType,
       "namespace: type d entree invalide: 0x05"},
      {"append NodeID 0 before type", appendErr(0, 5, "c"), ErrNodeInvalidID, ""},
      {"append invalid name", appendErr(7, kTypeFile, "a/b"), ErrForbiddenCharacter, ""},
      {"append empty name", appendErr(7, kTypeFile, ""), ErrEmptyName, ""},
      {"mark tombstone", [](EntryBlock& blk) { return blk.MarkDeleted(0); }, ErrNameNotFound,
       "namespace: nom introuvable"},
      {"mark out of range", [](EntryBlock& blk) { return blk.MarkDeleted(5); }, ErrEntryCount,
       "namespace: nombre d entrees incoherent: offset 5, 2 entrees"},
      {"mark first slot beyond", [](EntryBlock& blk) { return blk.MarkDeleted(2); }, ErrEntryCount,
       ""},
      {"get out of range",
       [](EntryBlock& blk) {
         auto r = blk.Get(2);
         return r ? base::Error() : r.error();
       },
       ErrEntryCount, "namespace: nombre d entrees incoherent: offset 2, 2 entrees"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy per case keeps one operation from affecting the next.
    EntryBlock work = before;
    base::Error err = c.op(work);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_EQ(work.Entries, before.Entries);
  }
}

std::string fill(char c, size_t n) { return std::string(n, c); }

// 28 + 63 * (12 + 1,020) + (12 + 480) = 65,536: the block is exactly full.
TEST(EntryBlock, CapacityAtTheByte) {
  EntryBlock b = NewEntryBlock(2);
  for (uint64_t i = 0; i < 63; ++i) {
    // Padding to 1,020 minus the digits keeps every name at the maximum length while the number
    // makes it unique: 0 is followed by 1,019 x, 10 by 1,018.
    std::string name = std::to_string(i) + fill('x', 1020 - std::to_string(i).size());
    auto s = b.Append(100 + i, kTypeFile, name);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
  auto sixtyThree = b.Marshal();
  ASSERT_TRUE(sixtyThree.has_value()) << sixtyThree.error().Text();

  ASSERT_TRUE(b.Append(500, kTypeDir, fill('y', 480)).has_value());
  auto full = b.Marshal();
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  auto parsed = UnmarshalEntryBlock(*full);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->Entries, b.Entries);

  // One byte more does not fit.
  EntryBlock over = b;
  // Editing Entries directly leaves a name of 481 bytes, which is well within the name limit, so
  // only the total size can be refused.
  over.Entries.back().Name += "y";
  auto refused = over.Marshal();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "namespace: nombre d entrees incoherent: 65537 octets, capacite 65536");

  // A 64th name of 1,020 bytes does not fit either, although Append takes it.
  EntryBlock sixtyFour = b;
  // Dropping the 480-byte name leaves 63 full slots, so the new one makes 28 + 64 * 1,032 = 66,076
  // bytes.
  sixtyFour.Entries.pop_back();
  ASSERT_TRUE(sixtyFour.Append(600, kTypeFile, fill('z', 1020)).has_value());
  auto big = sixtyFour.Marshal();
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrEntryCount));
  EXPECT_EQ(big.error().Text(),
            "namespace: nombre d entrees incoherent: 66076 octets, capacite 65536");
}

TEST(EntryBlock, MostSlotsAreTombstones) {
  // 28 + 5,459 * 12 = 65,536.
  EntryBlock b = NewEntryBlock(4);
  // Default entries have NodeID 0, so resize alone yields tombstones of 12 bytes each.
  b.Entries.resize(5459);
  auto out = b.Marshal();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  auto parsed = UnmarshalEntryBlock(*out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->Entries.size(), 5459u);
  EXPECT_EQ(parsed->LiveCount(), 0u);

  b.Entries.emplace_back();
  EXPECT_FALSE(b.Marshal().has_value());
}

TEST(EntryBlock, MarshalRefusesSlotsTheParserWouldRefuse) {
  EntryBlock longName = NewEntryBlock(1);
  // The block would have room for it (28 + 12 + 1,021 bytes), so the refusal comes from the limit
  // of 1,020 per name and not from the capacity.
  longName.Entries.push_back({7, kTypeFile, fill('a', 1021)});
  auto r1 = longName.Marshal();
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(base::Is(r1.error(), ErrNameTooLong)) << r1.error().Text();

  EntryBlock badType = NewEntryBlock(1);
  // Type 9 lies above kTypeMax, which is 4, and the slot is live, so its type is checked; with
  // NodeID 0 it would pass.
  badType.Entries.push_back({7, 9, "a"});
  auto r2 = badType.Marshal();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(base::Is(r2.error(), ErrEntryType)) << r2.error().Text();
}

// Builds a valid block, then damages one thing at a time.
//   slot 0 at 28: NodeID 10, file, "alpha"  (17 bytes)
//   slot 1 at 45: tombstone                  (12 bytes)
//   slot 2 at 57: NodeID 12, dir,  "gamma"  (17 bytes, ends at 74)
class EntryBlockParse : public ::testing::Test {
 protected:
  static constexpr size_t kSlot0 = 28, kSlot1 = 45, kSlot2 = 57, kEnd = 74;

  // "beta" is gone once slot 1 is deleted, which makes that slot 12 bytes long and puts slot 2 at
  // 57. The two checks at the end confirm the slot count and that the name length of "gamma" sits
  // at byte 67, so a shift in the layout stops the test here and not in a misleading case.
  void SetUp() override {
    EntryBlock b = NewEntryBlock(6);
    ASSERT_TRUE(b.Append(10, kTypeFile, "alpha").has_value());
    ASSERT_TRUE(b.Append(11, kTypeFile, "beta").has_value());
    ASSERT_TRUE(b.Append(12, kTypeDir, "gamma").has_value());
    ASSERT_FALSE(b.MarkDeleted(1));
    auto out = b.Marshal();
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    buf_ = std::move(*out);
    ASSERT_EQ(BigEndian::U32(buf_, 20), 3u);
    ASSERT_EQ(BigEndian::U16(buf_, kSlot2 + 10), 5u);
  }

  base::Result<EntryBlock> parse() const { return UnmarshalEntryBlock(buf_); }

  Bytes buf_;
};

TEST_F(EntryBlockParse, ValidBlockParses) {
  auto b = parse();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->TreeGeneration, 6u);
  EXPECT_EQ(b->Entries,
            (std::vector<Entry>{{10, kTypeFile, "alpha"}, {0, 0, ""}, {12, kTypeDir, "gamma"}}));
}

// The last group breaks two rules at once and expects the error of the earlier check, which pins
// their order. Where a buffer is shortened the slot bound moves too: 85 bytes leave room for 57 /
// 12 = 4 slots, so a count of 4 passes and the fourth header, from 74 to 86, is what fails. At 74
// bytes the bound is 46 / 12 = 3 and the same count fails at once. A revived tombstone gets a
// valid type, so only the live count gives it away.
TEST_F(EntryBlockParse, Refusals) {
  const Damage cases[] = {
      // Length.
      {"27 bytes", Resize(27), ErrShortBuffer,
       "namespace: tampon trop court: 27 octets, requis 28"},
      {"empty buffer", Resize(0), ErrShortBuffer, ""},
      // Header.
      {"wrong magic", SetByte(7, 'X'), block::ErrTypeStructure, ""},
      {"layout 2", SetByte(8, 2), block::ErrVersionDisposition, ""},
      {"header reserved byte", SetByte(10, 1), block::ErrReservedZone, ""},
      // Counts.
      {"total beyond the buffer", SetU32(20, 5460), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 5460 annoncees, maximum 5459"},
      {"total beyond a short buffer", Steps({Resize(kEnd), SetU32(20, 4)}), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 4 annoncees, maximum 3"},
      {"live above total", SetU32(24, 4), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 4 vivantes pour 3 totales"},
      // Each entry.
      {"slot header past the end", Steps({Resize(kEnd + 11), SetU32(20, 4)}), ErrShortBuffer,
       "namespace: tampon trop court: entree 3"},
      {"slot reserved byte", SetByte(kSlot2 + 9, 1), ErrReservedZone,
       "namespace: zone reservee non nulle: entree 2"},
      {"tombstone reserved byte", SetByte(kSlot1 + 9, 0x80), ErrReservedZone,
       "namespace: zone reservee non nulle: entree 1"},
      {"name of 1,021 bytes", SetU16(kSlot0 + 10, 1021), ErrNameTooLong,
       "namespace: nom trop long: entree 0, 1021 octets"},
      {"tombstone name of 1,021 bytes", SetU16(kSlot1 + 10, 1021), ErrNameTooLong, ""},
      {"name past the end", Resize(kEnd - 1), ErrShortBuffer,
       "namespace: tampon trop court: nom de l entree 2"},
      {"live slot of type 5", SetByte(kSlot2 + 8, 5), ErrEntryType,
       "namespace: type d entree invalide: entree 2, 0x05"},
      {"live slot of type 0", SetByte(kSlot0 + 8, 0), ErrEntryType,
       "namespace: type d entree invalide: entree 0, 0x00"},
      {"live count too low", SetU32(24, 1), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 2 entrees vivantes comptees, 1 annoncees"},
      {"tombstone revived", Steps({SetU64(kSlot1, 11), SetByte(kSlot1 + 8, kTypeFile)}),
       ErrEntryCount,
       "namespace: nombre d entrees incoherent: 3 entrees vivantes comptees, 2 annoncees"},
      // The first failure in order decides.
      {"length before header", Steps({SetByte(0, 'X'), Resize(27)}), ErrShortBuffer, ""},
      {"header before counts", Steps({SetByte(8, 2), SetU32(20, 9999)}),
       block::ErrVersionDisposition, ""},
      {"counts before entries", Steps({SetU32(20, 5460), SetByte(kSlot0 + 9, 1)}), ErrEntryCount,
       ""},
      {"total before live", Steps({SetU32(20, 5460), SetU32(24, 6000)}), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 5460 annoncees, maximum 5459"},
      {"earlier entry first", Steps({SetByte(kSlot0 + 8, 5), SetByte(kSlot2 + 9, 1)}), ErrEntryType,
       ""},
      {"reserved byte before name length",
       Steps({SetByte(kSlot0 + 9, 1), SetU16(kSlot0 + 10, 2000)}), ErrReservedZone, ""},
      {"entries before the live count", Steps({SetU32(24, 0), SetByte(kSlot2 + 8, 7)}),
       ErrEntryType, ""},
  };
  ExpectRefusals(buf_, cases, UnmarshalEntryBlock);
}

// Records what the parser lets through, so that a stricter check added later shows up as a failure
// here. A tombstone's type is kept unchecked, its name is skipped, and trailing bytes are ignored.
TEST_F(EntryBlockParse, Leniencies) {
  struct Case {
    const char* label;
    Mutation damage;
    std::vector<Entry> want;
  };
  const std::vector<Entry> all = {{10, kTypeFile, "alpha"}, {0, 0, ""}, {12, kTypeDir, "gamma"}};
  const Case cases[] = {
      {"buffer ends with the last slot", Resize(kEnd), all},
      {"bytes after the last slot are not examined",
       Steps({SetByte(kEnd, 0xFF), SetByte(65535, 1)}), all},
      {"tombstone of type 5", SetByte(kSlot1 + 8, 5), {all[0], {0, 5, ""}, all[2]}},
      // A tombstone's name bytes are skipped: rewrite slots 1 and 2 as a
      // tombstone holding "beta" and "gamma" moved behind it.
      {"tombstone name skipped",
       [](Bytes& b) {
         // Slot 2 is saved first because the name written into slot 1 at 57 covers its first
         // bytes.
         Bytes slot2(b.begin() + kSlot2, b.begin() + kEnd);
         // A length of 4 makes the tombstone 16 bytes long, so slot 2 must start at 61 instead of
         // 57 for the parser to find it.
         BigEndian::PutU16(b, kSlot1 + 10, 4);
         std::copy_n("beta", 4, b.begin() + kSlot1 + 12);
         std::copy(slot2.begin(), slot2.end(), b.begin() + kSlot1 + 16);
       },
       all},
      // "ae\u0301a" in place of "alpha": not composed again when read.
      {"names are taken as stored",
       [](Bytes& b) {
         // The literal is split because a hex escape takes as many hex digits as follow, and the
         // last a would join \x81. The 5 bytes match the length of "alpha", so the length field
         // stays right.
         std::copy_n(
             "ae\xCC\x81"
             "a",
             5, b.begin() + kSlot0 + 12);
       },
       {{10, kTypeFile, "ae\u0301a"}, all[1], all[2]}},
  };
  // The mutations write to the fixture's own buffer and can shorten it, so each case begins by
  // restoring this copy.
  const Bytes valid = buf_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    buf_ = valid;
    c.damage(buf_);
    auto b = parse();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->Entries, c.want);
  }
}

}  // namespace
}  // namespace velmorfs::namespace_
