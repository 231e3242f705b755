/*
 * Checks directory index pages from key derivation to the strict parser. Names go through
 * DeriveIndexKey with raw key bytes and with a kept HMAC state, and both must agree. Pages are
 * then built with NewIndexPage and Insert, written with Marshal and read back with
 * UnmarshalIndexPage. Where Insert would refuse or reorder an entry, tests push straight into
 * Entries, so that Marshal's own checks are reached. The parser tests share one marshalled leaf
 * held by a fixture and alter its bytes at computed offsets, so they depend on the page layout
 * staying as it is.
 */
#include "namespace/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/endian.h"
#include "block/block.h"
#include "block/errors.h"
#include "crypto/primitives.h"
#include "namespace/errors.h"
#include "namespace/names.h"
#include "testing/damage.h"

namespace velmorfs::namespace_ {
namespace {

using base::BigEndian;
using base::Bytes;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;
using velmorfs::testing::Resize;
using velmorfs::testing::SetByte;
using velmorfs::testing::SetU32;
using velmorfs::testing::Steps;

// A key whose bytes spell `hi` then `lo` big-endian, zeros elsewhere, so
// numeric order is key order.
IndexKey key(uint16_t n) {
  // For example 300 is 0x012C and gives bytes 01 2C, which sorts after 0x0100 (01 00) and after 70
  // (00 46).
  IndexKey k{};
  k[0] = static_cast<uint8_t>(n >> 8);
  k[1] = static_cast<uint8_t>(n);
  return k;
}

// The length defaults to a valid child address; passing another one, such as 47, makes an entry
// that Marshal must refuse.
Bytes addr(uint8_t fillByte, size_t len = kChildAddrLen) { return Bytes(len, fillByte); }

const Bytes kDirKeyA(32, 0xA1);
const Bytes kDirKeyB(32, 0xB2);

TEST(IndexKey, FoldedFormUnderDirectoryKey) {
  auto k = DeriveIndexKey(kDirKeyA, "Stra\u00DFe");
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  // The expected value is computed from the folded bytes written out by hand, so a change in
  // folding or in the MAC shows up here: sharp s must become "ss" before hashing.
  const crypto::Digest256 mac = crypto::HMACSHA256(kDirKeyA, base::AsBytes("strasse"));
  // The range is bounded by the 16-byte key, so it is compared with just the first half of the
  // 32-byte digest.
  EXPECT_TRUE(std::equal(k->begin(), k->end(), mac.begin()));

  for (const char* same : {"STRASSE", "strasse", "StraSSe"}) {
    SCOPED_TRACE(same);
    auto other = DeriveIndexKey(kDirKeyA, same);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, *k);
  }
  // These two spellings differ both in case and in normalization: composed lower-case letters
  // against capitals followed by a combining accent. Both must reach the same folded bytes before
  // the MAC.
  auto nfc = DeriveIndexKey(kDirKeyA, "R\u00E9sum\u00E9");
  auto nfd = DeriveIndexKey(kDirKeyA, "RE\u0301SUME\u0301");
  ASSERT_TRUE(nfc.has_value() && nfd.has_value());
  EXPECT_EQ(*nfc, *nfd);

  // The same name under another directory key must give another index key, so keys cannot be
  // matched across directories.
  auto otherDir = DeriveIndexKey(kDirKeyB, "Stra\u00DFe");
  ASSERT_TRUE(otherDir.has_value());
  EXPECT_NE(*otherDir, *k);
}

// Validation comes from folding the name, before the MAC: a name that cannot be stored must yield
// an error, never a key.
TEST(IndexKey, InvalidNameGivesNormalizeError) {
  auto empty = DeriveIndexKey(kDirKeyA, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyName));
  auto slash = DeriveIndexKey(kDirKeyA, "a/b");
  ASSERT_FALSE(slash.has_value());
  EXPECT_TRUE(base::Is(slash.error(), ErrForbiddenCharacter));
}

TEST(IndexKey, KeyedStateGivesTheKeyOfTheDirectoryKeyBytes) {
  // One keyed state per directory key, each used for every name in turn:
  // a MAC that changed the kept state would drift from the second name on.
  const Bytes kLongKey(100, 0xC3);  // longer than a hash block: hashed first
  // The lengths below sit around SHA-256's 64-byte block. Padding needs at least 9 bytes, so 55
  // bytes of name still fit in one block with it (55 + 9 = 64), 56 spill into another, 64 fill a
  // block exactly and 300 span several.
  const std::string kLong(300, 'X');
  for (const Bytes* dirKey : {&kDirKeyA, &kDirKeyB, &kLongKey}) {
    // Built once outside the inner loop on purpose: making it anew for each name would hide a MAC
    // that alters its kept state.
    const crypto::HMACSHA256Key keyed(*dirKey);
    for (const std::string& name :
         {std::string("Stra\u00DFe"), std::string("STRASSE"), std::string("a"),
          std::string("R\u00E9sum\u00E9"), std::string("RE\u0301SUME\u0301"), std::string(55, 'n'),
          std::string(56, 'N'), std::string(64, 'q'), kLong}) {
      SCOPED_TRACE(name.substr(0, 20) + " / key of " + std::to_string(dirKey->size()));
      auto fromBytes = DeriveIndexKey(*dirKey, name);
      auto fromState = DeriveIndexKey(keyed, name);
      ASSERT_TRUE(fromBytes.has_value() && fromState.has_value());
      EXPECT_EQ(*fromState, *fromBytes);
    }
  }
  const crypto::HMACSHA256Key keyedA(kDirKeyA);
  EXPECT_EQ(*DeriveIndexKey(keyedA, "STRASSE"), *DeriveIndexKey(keyedA, "stra\u00DFe"));
  const struct {
    const char* name;
    const base::Error& err;
  } invalid[] = {{"", ErrEmptyName}, {"a/b", ErrForbiddenCharacter}};
  // The keyed overload must refuse the same names with the same errors, or callers would see
  // different failures depending on which one they use.
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    auto fromState = DeriveIndexKey(keyedA, c.name);
    ASSERT_FALSE(fromState.has_value());
    EXPECT_TRUE(base::Is(fromState.error(), c.err)) << fromState.error().Text();
  }
}

TEST(IndexPage, EmptyLeafRoundTrip) {
  const IndexPage p = NewIndexPage(5);
  EXPECT_EQ(p.Level, 0);
  auto out = p.Marshal();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ(out->size(), block::kPlaintextSize);
  // With level 0 and no entries, the level, reserved bytes, count and unused tail are zeros, so
  // nothing past the header may be set.
  for (size_t i = block::kHeaderSize; i < out->size(); ++i) ASSERT_EQ((*out)[i], 0) << i;
  auto parsed = UnmarshalIndexPage(*out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->TreeGeneration, 5u);
  EXPECT_EQ(parsed->Level, 0);
  EXPECT_TRUE(parsed->Entries.empty());
}

TEST(IndexPage, InsertKeepsKeyOrderAndPutsEqualKeysFirst) {
  IndexPage p = NewIndexPage(1);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the insertion succeeded.
  // The keys arrive unsorted and with a duplicate, and each slot number equals its key's number.
  for (uint16_t n : {300, 5, 70, 0x0100, 70}) ASSERT_FALSE(p.Insert(key(n), n));
  ASSERT_FALSE(p.Insert(key(70), 1234));

  std::vector<uint16_t> firsts;
  for (const IndexEntry& e : p.Entries)
    firsts.push_back(static_cast<uint16_t>((e.Key[0] << 8) | e.Key[1]));
  EXPECT_EQ(firsts, (std::vector<uint16_t>{5, 70, 70, 70, 0x0100, 300}));
  // The newest of equal keys comes first.
  EXPECT_EQ(p.Candidates(key(70)), (std::vector<uint64_t>{1234, 70, 70}));

  // Search gives a lower bound: the first of the three entries for 70 is at 1, the missing 71
  // would go at 4 before 0x0100, and 999 lies past the end at 6, the number of entries.
  EXPECT_EQ(p.Search(key(70)).Position, 1u);
  EXPECT_TRUE(p.Search(key(70)).Found);
  EXPECT_EQ(p.Search(key(71)).Position, 4u);
  EXPECT_FALSE(p.Search(key(71)).Found);
  EXPECT_EQ(p.Search(key(0)).Position, 0u);
  EXPECT_EQ(p.Search(key(999)).Position, 6u);
  EXPECT_FALSE(p.Search(key(999)).Found);
  EXPECT_TRUE(p.Candidates(key(71)).empty());
}

// Compared as signed bytes, 0x80 would be negative and sort before 0x7F. The 0xFF in the last byte
// of the lower key also catches a comparison that starts from the wrong end.
TEST(IndexPage, KeysCompareAsUnsignedBytes) {
  IndexPage p = NewIndexPage(1);
  IndexKey high{}, low{};
  high[0] = 0x80;
  low[0] = 0x7F;
  low[15] = 0xFF;
  ASSERT_FALSE(p.Insert(high, 1));
  ASSERT_FALSE(p.Insert(low, 2));
  EXPECT_EQ(p.Entries[0].Key, low);
  EXPECT_EQ(p.Entries[1].Key, high);
}

TEST(IndexPage, RemoveTakesTheMatchingSlot) {
  IndexPage p = NewIndexPage(1);
  ASSERT_FALSE(p.Insert(key(3), 1));
  ASSERT_FALSE(p.Insert(key(8), 9));
  ASSERT_FALSE(p.Insert(key(8), 7));
  ASSERT_FALSE(p.Insert(key(9), 2));
  EXPECT_EQ(p.Candidates(key(8)), (std::vector<uint64_t>{7, 9}));

  // A failed removal must leave the page untouched, so the entries are compared with this copy
  // after three refusals.
  const IndexPage before = p;
  base::Error missingSlot = p.Remove(key(8), 8);
  EXPECT_TRUE(base::Is(missingSlot, ErrNameNotFound)) << missingSlot.Text();
  base::Error missingKey = p.Remove(key(4), 1);
  EXPECT_TRUE(base::Is(missingKey, ErrNameNotFound)) << missingKey.Text();
  // Slot 2 exists, but under another key.
  base::Error otherKey = p.Remove(key(8), 2);
  EXPECT_TRUE(base::Is(otherKey, ErrNameNotFound)) << otherKey.Text();
  EXPECT_EQ(p.Entries, before.Entries);

  // Slot 9 is the second entry of its key, behind slot 7, so Remove has to look past the first
  // match and match the slot number too.
  ASSERT_FALSE(p.Remove(key(8), 9));
  EXPECT_EQ(p.Candidates(key(8)), (std::vector<uint64_t>{7}));
  EXPECT_EQ(p.Entries.size(), 3u);
  ASSERT_FALSE(p.Remove(key(8), 7));
  EXPECT_TRUE(p.Candidates(key(8)).empty());
}

// Level 0 is the leaf and any other value an inner page, up to the largest a byte holds. Both
// capacities round down: 65,508 / 24 is 2,729.5 and 65,508 / 64 is about 1,023.6.
TEST(IndexPage, CapacityFor) {
  EXPECT_EQ(CapacityFor(0), 2729u);
  EXPECT_EQ(CapacityFor(1), 1023u);
  EXPECT_EQ(CapacityFor(255), 1023u);
}

TEST(IndexPage, FullLeaf) {
  IndexPage p = NewIndexPage(2);
  // Keys 0 to 2727 make 2,728 entries, one short of capacity, so IsFull is checked on both sides
  // of the limit.
  for (uint16_t i = 0; i < 2728; ++i) ASSERT_FALSE(p.Insert(key(i), i));
  EXPECT_FALSE(p.IsFull());
  ASSERT_FALSE(p.Insert(key(5000), 5000));
  EXPECT_TRUE(p.IsFull());
  ASSERT_EQ(p.Entries.size(), 2729u);

  const IndexPage before = p;
  // Key 1 is already present, but a duplicate still needs its own entry, so a full page refuses it
  // and stays unchanged.
  base::Error err = p.Insert(key(1), 1);
  EXPECT_EQ(err.Text(), "namespace: nombre d entrees incoherent: page pleine au niveau 0");
  EXPECT_TRUE(base::Is(err, ErrEntryCount));
  EXPECT_EQ(p.Entries, before.Entries);

  // 28 + 2,729 * 24 = 65,524 bytes: the full leaf round-trips.
  auto out = p.Marshal();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  auto parsed = UnmarshalIndexPage(*out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->Entries, p.Entries);
  EXPECT_TRUE(parsed->IsFull());

  // Pushed directly because Insert would refuse it. Key 6000 is above the last one, 5000, so the
  // order remains valid and the count alone is at fault.
  p.Entries.push_back({key(6000), 6000, {}});
  auto over = p.Marshal();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(),
            "namespace: nombre d entrees incoherent: 2730 entrees, capacite 2729 au niveau 0");
}

TEST(IndexPage, FullInnerPage) {
  IndexPage p = NewIndexPage(3);
  // NewIndexPage gives a leaf. The level is set before the first Insert because the capacity
  // depends on it.
  p.Level = 1;
  for (uint16_t i = 0; i < 1023; ++i) {
    // The fill byte wraps after 255, so addresses repeat while the keys stay distinct; entry 77 is
    // below the wrap and keeps its own number.
    ASSERT_FALSE(p.Insert(key(i), 0, addr(static_cast<uint8_t>(i))));
  }
  EXPECT_TRUE(p.IsFull());
  base::Error err = p.Insert(key(2000), 0, addr(1));
  EXPECT_EQ(err.Text(), "namespace: nombre d entrees incoherent: page pleine au niveau 1");

  // 28 + 1,023 * 64 = 65,500 bytes.
  auto out = p.Marshal();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(BigEndian::U32(*out, 24), 1023u);
  auto parsed = UnmarshalIndexPage(*out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->Level, 1);
  EXPECT_EQ(parsed->Entries, p.Entries);
  EXPECT_EQ(parsed->Entries[77].Addr, addr(77));
  EXPECT_EQ(parsed->Entries[77].Offset, 0u);

  p.Entries.push_back({key(3000), 0, addr(3)});
  auto over = p.Marshal();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(),
            "namespace: nombre d entrees incoherent: 1024 entrees, capacite 1023 au niveau 1");
}

TEST(IndexPage, InnerEntryNeedsFullAddress) {
  IndexPage p = NewIndexPage(3);
  p.Level = 2;
  ASSERT_FALSE(p.Insert(key(1), 0, addr(1)));
  // Insert accepts the 47-byte address; the length is checked when the page is marshalled. The
  // error counts entries from zero, so the second one is entry 1.
  ASSERT_FALSE(p.Insert(key(2), 0, addr(2, 47)));
  auto out = p.Marshal();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(),
            "namespace: nombre d entrees incoherent: entree 1, adresse de 47 octets, attendu 48");
}

TEST(IndexPage, MarshalRefusesKeysOutOfOrder) {
  IndexPage p = NewIndexPage(3);
  ASSERT_FALSE(p.Insert(key(1), 1));
  ASSERT_FALSE(p.Insert(key(2), 2));
  // Appended past Insert, which would have put it in its sorted place. The keys now read 1, 2, 1,
  // and the entry smaller than its predecessor is the one reported.
  p.Entries.push_back({key(1), 3, {}});
  auto out = p.Marshal();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "namespace: nombre d entrees incoherent: entree 2 desordonnee");
}

// Builds a valid leaf of six entries, equal keys at positions 3 and 4, then
// damages one thing at a time.
class IndexPageParse : public ::testing::Test {
 protected:
  void SetUp() override {
    IndexPage p = NewIndexPage(8);
    // The slots are the key numbers plus 1000, so a key cannot be mistaken for a slot. Both
    // entries of key 40 also share slot 1040: the format allows full duplicates.
    for (uint16_t n : {10, 20, 30, 40, 40, 50}) ASSERT_FALSE(p.Insert(key(n), n + 1000u));
    auto out = p.Marshal();
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    buf_ = std::move(*out);
    ASSERT_EQ(BigEndian::U32(buf_, 24), 6u);
  }

  // Byte offset of entry i's key. With six entries, leafKeyAt(6) = 28 + 144 = 172 is the end of
  // the last one, and adding 1 reaches the low byte of the number given to key().
  static size_t leafKeyAt(size_t i) { return 28 + 24 * i; }

  Bytes buf_;
};

TEST_F(IndexPageParse, ValidPageParses) {
  auto p = UnmarshalIndexPage(buf_);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->TreeGeneration, 8u);
  ASSERT_EQ(p->Entries.size(), 6u);
  EXPECT_EQ(p->Entries[3].Key, p->Entries[4].Key);
  EXPECT_EQ(p->Entries[5], (IndexEntry{key(50), 1050, {}}));
  EXPECT_EQ(p->Candidates(key(40)), (std::vector<uint64_t>{1040, 1040}));
}

TEST_F(IndexPageParse, Refusals) {
  // The parser checks in this order: minimum length, header, reserved bytes, count, room for the
  // entries, key order. The count is held against the leaf capacity at any level, so 1,024 inner
  // entries pass that step and fail on room instead: 28 + 1,024 * 64 = 65,564 bytes exceed 65,536.
  // Missing room is ErrShortBuffer on a leaf but ErrEntryCount on an inner page.
  const Damage cases[] = {
      // Length.
      {"27 bytes", Resize(27), ErrShortBuffer,
       "namespace: tampon trop court: 27 octets, requis 28"},
      // Header.
      {"wrong magic", SetByte(7, 'E'), block::ErrTypeStructure, ""},
      {"layout 2", SetByte(8, 2), block::ErrVersionDisposition, ""},
      {"header reserved byte", SetByte(11, 1), block::ErrReservedZone, ""},
      // Reserved bytes, always reported at 21.
      {"byte 21", SetByte(21, 1), ErrReservedZone, "namespace: zone reservee non nulle: offset 21"},
      {"byte 22", SetByte(22, 1), ErrReservedZone, "namespace: zone reservee non nulle: offset 21"},
      {"byte 23", SetByte(23, 0x80), ErrReservedZone,
       "namespace: zone reservee non nulle: offset 21"},
      // Counts.
      {"count above leaf capacity", SetU32(24, 2730), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 2730 annoncees, capacite 2729"},
      {"count above leaf capacity on an inner page", Steps({SetByte(20, 1), SetU32(24, 2730)}),
       ErrEntryCount, "namespace: nombre d entrees incoherent: 2730 annoncees, capacite 2729"},
      {"leaf entries past the end", Resize(leafKeyAt(6) - 1), ErrShortBuffer,
       "namespace: tampon trop court: 171 octets, requis 172"},
      {"inner entries past a short buffer", Steps({Resize(leafKeyAt(6)), SetByte(20, 1)}),
       ErrEntryCount,
       "namespace: nombre d entrees incoherent: 6 entrees au niveau 1, tampon de 172 octets"},
      {"inner page of 1,024 entries", Steps({SetByte(20, 1), SetU32(24, 1024)}), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 1024 entrees au niveau 1, tampon de 65536 "
       "octets"},
      // Each entry.
      {"key 4 below key 3", SetByte(leafKeyAt(4) + 1, 39), ErrEntryCount,
       "namespace: nombre d entrees incoherent: entree 4 desordonnee"},
      {"key 1 below key 0", SetByte(leafKeyAt(1) + 1, 9), ErrEntryCount,
       "namespace: nombre d entrees incoherent: entree 1 desordonnee"},
      {"last byte of a key decides",
       Steps({SetByte(leafKeyAt(2) + 15, 1), SetByte(leafKeyAt(3) + 1, 30)}), ErrEntryCount,
       "namespace: nombre d entrees incoherent: entree 3 desordonnee"},
      // The first failure in order decides.
      {"length before header", Steps({SetByte(0, 0), Resize(20)}), ErrShortBuffer, ""},
      {"header before reserved", Steps({SetByte(8, 3), SetByte(22, 1)}),
       block::ErrVersionDisposition, ""},
      {"reserved before count", Steps({SetByte(22, 1), SetU32(24, 9999)}), ErrReservedZone, ""},
      {"count before length", Steps({SetU32(24, 2730), Resize(100)}), ErrEntryCount,
       "namespace: nombre d entrees incoherent: 2730 annoncees, capacite 2729"},
      {"length before order", Steps({SetByte(leafKeyAt(4) + 1, 1), Resize(150)}), ErrShortBuffer,
       ""},
  };
  ExpectRefusals(buf_, cases, UnmarshalIndexPage);
}

TEST_F(IndexPageParse, Leniencies) {
  // The buffer may end with the last entry; bytes after it are not examined.
  Bytes exact(buf_.begin(), buf_.begin() + leafKeyAt(6));
  auto p = UnmarshalIndexPage(exact);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Entries.size(), 6u);

  // Marshal leaves zeros after the entries, but the parser does not insist on them: neither the
  // byte right after the last entry nor the final byte of the page changes the result.
  buf_[leafKeyAt(6)] = 0xFF;
  buf_.back() = 0x01;
  auto tail = UnmarshalIndexPage(buf_);
  ASSERT_TRUE(tail.has_value()) << tail.error().Text();
  EXPECT_EQ(tail->Entries, p->Entries);
}

TEST_F(IndexPageParse, InnerPageReadsAddresses) {
  // Reread the six 24-byte leaf entries as the first two 64-byte inner
  // entries of a level-3 page: keys 10 and 40 (at 28 and 92).
  buf_[20] = 3;
  BigEndian::PutU32(buf_, 24, 2);
  // The second inner key covers bytes 92 to 107, which held slot 1030 of the third leaf entry and
  // the start of the fourth key. Byte 92 is already zero, so clearing starts at 93; setting byte
  // 93 to 40 then spells key(40), above key(10) as the order check requires.
  std::fill(buf_.begin() + 28 + 64 + 1, buf_.begin() + 28 + 64 + 16, uint8_t{0});
  buf_[28 + 64 + 1] = 40;
  auto p = UnmarshalIndexPage(buf_);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Level, 3);
  ASSERT_EQ(p->Entries.size(), 2u);
  EXPECT_EQ(p->Entries[0].Key, key(10));
  // Inner entries carry no slot number: the bytes after the key, slot 1010 in the leaf reading,
  // now belong to the address.
  EXPECT_EQ(p->Entries[0].Offset, 0u);
  // The address follows the 16-byte key: 28 + 16 = 44, and 48 bytes more end at 92, where the next
  // entry begins.
  EXPECT_EQ(p->Entries[0].Addr, Bytes(buf_.begin() + 44, buf_.begin() + 92));
  EXPECT_EQ(p->Entries[1].Key, key(40));
  EXPECT_EQ(p->Entries[1].Addr.size(), kChildAddrLen);
}

}  // namespace
}  // namespace velmorfs::namespace_
