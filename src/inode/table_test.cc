/*
 * Checks inode-table pages from single addresses up to a small two-level table. Helpers build
 * pages with a recognisable address for each NodeID, so a misplaced or altered entry shows up in a
 * comparison. The page tests cover searching, inserting, splitting and the byte layout, including
 * which refusal wins when several apply. The parser tests damage one valid page, and the table
 * tests grow leaves with Insert and Split, store them under their digests and look NodeIDs up from
 * the root. The last test covers the allocator's lower limit.
 */
#include "inode/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/endian.h"
#include "block/block.h"
#include "block/errors.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"
#include "inode/errors.h"
#include "testing/damage.h"

namespace velmorfs::inode {
namespace {

using base::BigEndian;
using base::Bytes;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;
using velmorfs::testing::Resize;
using velmorfs::testing::SetByte;
using velmorfs::testing::SetU32;
using velmorfs::testing::SetU64;
using velmorfs::testing::Steps;

const crypto::Suite& suite() { return crypto::DefaultSuite(); }

// A distinct 48-byte address for each NodeID.
Bytes addrFor(uint64_t id, uint8_t salt = 0xA5) {
  // The NodeID fills bytes 0 to 7 and its complement bytes 40 to 47, with the salt between them,
  // so both ends of a copied address reveal an error. Another salt gives the same NodeID a
  // different address.
  Bytes a(48, salt);
  BigEndian::PutU64(a, 0, id);
  BigEndian::PutU64(a, 40, ~id);
  return a;
}

// A page holding the given NodeIDs in order, each with addrFor.
Page pageOf(const std::vector<uint64_t>& ids, uint8_t level = 0, uint64_t gen = 7) {
  Page p = NewPage(gen, level);
  // Entries are appended directly, without Insert's checks on order, duplicates and capacity. The
  // caller must pass increasing NodeIDs, and can build a page that is too full, as MarshalRefusals
  // does with 1,170.
  for (uint64_t id : ids) p.Entries.push_back(Entry{id, addrFor(id)});
  return p;
}

std::vector<uint64_t> idsOf(const Page& p) {
  std::vector<uint64_t> ids;
  for (const Entry& e : p.Entries) ids.push_back(e.NodeID);
  return ids;
}

std::vector<uint64_t> range(uint64_t first, uint64_t count, uint64_t step = 1) {
  std::vector<uint64_t> ids;
  // The last value is first + (count - 1) * step: range(2, 1169, 2) ends at 2 + 1,168 * 2 = 2,338.
  for (uint64_t i = 0; i < count; ++i) ids.push_back(first + i * step);
  return ids;
}

TEST(PageTest, CapacityIs1169WithTheSuiteInUse) {
  EXPECT_EQ(PageCapacity(suite()), 1169u);
  // One entry short of capacity, so the single entry added next crosses the limit.
  Page p = pageOf(range(1, 1168));
  EXPECT_FALSE(p.IsFull());
  p.Entries.push_back(Entry{5000, addrFor(5000)});
  EXPECT_TRUE(p.IsFull());
  EXPECT_TRUE(p.IsLeaf());
  EXPECT_FALSE(NewPage(0, 1).IsLeaf());
}

TEST(PageTest, SearchIsALowerBound) {
  const Page p = pageOf({10, 20, 30});
  // For an absent NodeID the position is where it would be inserted: 15 gives 1, the place of 20,
  // and 31 gives 3, one past the last entry.
  struct Case {
    uint64_t id;
    size_t pos;
    bool found;
  } cases[] = {{5, 0, false},
               {10, 0, true},
               {15, 1, false},
               {20, 1, true},
               {30, 2, true},
               {31, 3, false},
               {std::numeric_limits<uint64_t>::max(), 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const PageSearch s = p.Search(c.id);
    EXPECT_EQ(s.Position, c.pos);
    EXPECT_EQ(s.Found, c.found);
  }
  // On an empty page the lower bound is the end, which is also position 0.
  EXPECT_EQ(NewPage(0, 0).Search(1).Position, 0u);
  EXPECT_FALSE(NewPage(0, 0).Search(1).Found);
}

TEST(PageTest, InsertKeepsOrderAndCopiesTheAddress) {
  Page p = NewPage(1, 0);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the insertion
  // succeeded. The sequence covers insertion at the front, in the middle and at the end.
  for (uint64_t id : {50, 10, 30, 20, 40}) ASSERT_FALSE(p.Insert(suite(), id, addrFor(id)));
  EXPECT_EQ(idsOf(p), (std::vector<uint64_t>{10, 20, 30, 40, 50}));
  Bytes a = addrFor(60);
  ASSERT_FALSE(p.Insert(suite(), 60, a));
  // Changing the caller's buffer after the insertion shows whether the page still refers to it.
  a[0] ^= 0xFF;
  EXPECT_EQ(p.Entries.back().Addr, addrFor(60));
}

// Addresses up to 48 bytes live inside the entry, longer ones on the heap:
// each length keeps its bytes through copies, moves and reassignment from
// a view of its own bytes, and a copied page's addresses are its own.
TEST(EntryAddressTest, KeepsItsBytesAtEveryLength) {
  // 48 is the last length held inside the entry and 49 the first on the heap. Zero covers an
  // address with no bytes at all.
  for (size_t len : {size_t{0}, size_t{1}, size_t{47}, size_t{48}, size_t{49}, size_t{16000}}) {
    SCOPED_TRACE(len);
    Bytes bytes(len);
    // The step of 7 is odd, so the values repeat only after 256 bytes and a shifted copy would
    // differ.
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);

    EntryAddress a = bytes;
    EXPECT_EQ(Bytes(a), bytes);
    EXPECT_EQ(a.size(), len);
    EXPECT_EQ(a.empty(), len == 0);

    EntryAddress copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(Bytes(copy), bytes);
    if (len > 0) {
      EXPECT_NE(copy.data(), a.data());
    }

    EntryAddress moved = std::move(copy);
    EXPECT_EQ(Bytes(moved), bytes);

    EntryAddress assigned = addrFor(5);
    // The target starts with 48 bytes inside the entry. For 49 and 16,000 this assignment takes it
    // to the heap, and the next one brings it back inside.
    assigned = moved;
    EXPECT_EQ(Bytes(assigned), bytes);
    assigned = EntryAddress(addrFor(6));
    EXPECT_EQ(Bytes(assigned), addrFor(6));

    // Shortened from a view of its own bytes (from the heap into the entry
    // itself for the longest).
    EntryAddress own = bytes;
    // 49 bytes shorten to 24 and move from the heap into the entry, while 16,000 shorten to 8,000
    // and stay on the heap. The view is converted to a temporary address first, so its bytes are
    // copied before the old storage is released.
    const size_t keep = len / 2;
    own = base::ByteView(own.data(), keep);
    EXPECT_EQ(Bytes(own), Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep)));

    if (len > 0) {
      Bytes other = bytes;
      // Only the last byte differs, so a comparison that stopped early would call the two equal.
      other.back() ^= 0xFF;
      EXPECT_FALSE(a == EntryAddress(other));
    }
    EXPECT_FALSE(a == EntryAddress(Bytes(len + 1, 1)));
  }
}

TEST(PageTest, ACopiedPageOwnsItsAddresses) {
  Page original = pageOf(range(1, 100));
  Page copy = original;
  // NodeIDs start at 1, so index 10 holds NodeID 11 and index 20 holds 21. One address is replaced
  // in each page, and the other page must still show the old one.
  copy.Entries[10].Addr = addrFor(999);
  original.Entries[20].Addr = addrFor(998);
  EXPECT_EQ(Bytes(original.Entries[10].Addr), addrFor(11));
  EXPECT_EQ(Bytes(copy.Entries[20].Addr), addrFor(21));
  EXPECT_EQ(Bytes(copy.Entries[10].Addr), addrFor(999));
}

TEST(PageTest, InsertRefusalsLeaveThePageUnchanged) {
  const Page full = pageOf(range(1, 1169));
  // NodeID 7 would fit between these two, which leaves the address length as the only reason to
  // refuse it.
  const Page small = pageOf({5, 9});
  struct Case {
    std::string name;
    Page page;
    uint64_t id;
    Bytes addr;
    base::Error want;
    std::string text;
  } cases[] = {
      {"address of 47 bytes", small, 7, Bytes(47, 1), ErrAddressLength,
       "inode: longueur d adresse non conforme: 47 octets, attendu 48"},
      {"address of 49 bytes", small, 7, Bytes(49, 1), ErrAddressLength,
       "inode: longueur d adresse non conforme: 49 octets, attendu 48"},
      {"already present", small, 9, addrFor(9, 1), ErrNodeIDPresent,
       "inode: NodeID deja present: 9"},
      {"full page, new NodeID", full, 2000, addrFor(2000), ErrPageFull, "inode: page pleine"},
      // Fullness is checked before presence.
      {"full page, present NodeID", full, 5, addrFor(5), ErrPageFull, "inode: page pleine"},
      // The length is checked before fullness.
      {"full page, bad address", full, 2000, Bytes(3, 1), ErrAddressLength,
       "inode: longueur d adresse non conforme: 3 octets, attendu 48"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case owns its page, so this snapshot is compared with the same page after the refused
    // insertion.
    const Page before = c.page;
    const base::Error err = c.page.Insert(suite(), c.id, c.addr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, c.want));
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(c.page, before);
  }
}

TEST(PageTest, SplitAboveTheLargestKeepsTheFullPage) {
  Page left = pageOf(range(1, 1169));
  const Page before = left;
  // 1,170 is above the last NodeID, 1,169, so the split takes the append path and moves no entry
  // out of the left page.
  auto right = left.Split(suite(), 1170, addrFor(1170));
  ASSERT_TRUE(right) << right.error().Text();
  EXPECT_EQ(left, before);
  EXPECT_EQ(right->TreeGeneration, before.TreeGeneration);
  EXPECT_EQ(right->Level, before.Level);
  ASSERT_EQ(right->Entries.size(), 1u);
  EXPECT_EQ(right->Entries[0], (Entry{1170, addrFor(1170)}));
}

TEST(PageTest, SplitAmongTheEntriesDividesAt584) {
  // Even NodeIDs 2 .. 2,338: the right part starts at 1,170.
  const Page full = pageOf(range(2, 1169, 2), 1, 9);
  // The division leaves 584 entries on the left and 585 on the right before the new one is added.
  // The sizes are therefore 585 and 585 when it goes left, or 584 and 586 when it goes right.
  struct Case {
    uint64_t id;
    size_t left, right;
    bool intoLeft;
  } cases[] = {
      {1, 585, 585, true},                              // below everything: first place on the left
      {3, 585, 585, true},     {1169, 585, 585, true},  // just below the right page's first NodeID
      {1171, 584, 586, false},                          // just above it
      {2337, 584, 586, false},  // just below the largest: not the append case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Split modifies the page it is called on, so every case starts from a fresh copy.
    Page left = full;
    auto right = left.Split(suite(), c.id, addrFor(c.id));
    ASSERT_TRUE(right) << right.error().Text();
    EXPECT_EQ(left.Entries.size(), c.left);
    EXPECT_EQ(right->Entries.size(), c.right);
    EXPECT_EQ(right->Level, 1);
    EXPECT_EQ(right->TreeGeneration, 9u);
    // Nothing lost, nothing duplicated, both halves ordered, and every
    // NodeID of the left below every NodeID of the right.
    std::vector<uint64_t> all = idsOf(left);
    const std::vector<uint64_t> r = idsOf(*right);
    EXPECT_LT(all.back(), r.front());
    all.insert(all.end(), r.begin(), r.end());
    std::vector<uint64_t> want = range(2, 1169, 2);
    // The expected list is made from the NodeIDs alone, with the new one put in its sorted place,
    // and so does not depend on how the page was divided.
    want.insert(std::lower_bound(want.begin(), want.end(), c.id), c.id);
    EXPECT_EQ(all, want);
    const Page& home = c.intoLeft ? left : *right;
    EXPECT_TRUE(home.Search(c.id).Found);
    EXPECT_EQ(home.Entries[home.Search(c.id).Position].Addr, addrFor(c.id));
  }
}

TEST(PageTest, SplitRefusals) {
  Page empty = NewPage(0, 0);
  // An empty page has no last entry to compare with and nothing to divide, so it is refused before
  // the address is looked at.
  auto r = empty.Split(suite(), 1, addrFor(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEntryCount));
  EXPECT_EQ(r.error().Text(), "inode: nombre d entrees de page incoherent");

  Page full = pageOf(range(1, 1169));
  const Page before = full;
  // The address length is checked before any entry moves, which is why the page can be compared
  // with its earlier state.
  r = full.Split(suite(), 2000, Bytes(10, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAddressLength));
  EXPECT_EQ(full, before);

  // A NodeID already held fails after the division, which is reported.
  r = full.Split(suite(), 1169, addrFor(1169));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "inode: NodeID deja present: 1169");
  EXPECT_EQ(full.Entries.size(), 584u);
}

TEST(PageTest, MarshalLayout) {
  // Every byte of these NodeIDs and of the generation is different, so a wrong byte order or a
  // shifted field cannot pass unnoticed.
  Page p = pageOf({0x0102030405060708, 0x1112131415161718}, 3, 0xA1A2A3A4A5A6A7A8);
  auto out = p.Marshal(suite());
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), block::kPlaintextSize);
  auto h = block::UnmarshalHeader(*out, block::MagicInodeTable);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Generation, 0xA1A2A3A4A5A6A7A8u);
  EXPECT_EQ((*out)[20], 3);
  EXPECT_EQ((*out)[21] | (*out)[22] | (*out)[23], 0);
  EXPECT_EQ(BigEndian::U32(*out, 24), 2u);
  // Entry 0 has its NodeID at 28 and its address from 36 to 83. Entry 1 follows 56 bytes later, at
  // 84 and 92, and ends before 140.
  EXPECT_EQ(BigEndian::U64(*out, 28), 0x0102030405060708u);
  EXPECT_EQ(Bytes(out->begin() + 36, out->begin() + 84), addrFor(0x0102030405060708));
  EXPECT_EQ(BigEndian::U64(*out, 84), 0x1112131415161718u);
  EXPECT_EQ(Bytes(out->begin() + 92, out->begin() + 140), addrFor(0x1112131415161718));
  EXPECT_TRUE(std::all_of(out->begin() + 140, out->end(), [](uint8_t b) { return b == 0; }));
}

TEST(PageTest, FullPageEndsAt65492) {
  const Page p = pageOf(range(1, 1169), 0, 4);
  auto out = p.Marshal(suite());
  ASSERT_TRUE(out) << out.error().Text();
  // The last entry starts at 28 + 56 * 1,168 = 65,436 and ends 56 bytes later, at 65,492.
  EXPECT_EQ(BigEndian::U64(*out, 28 + 56 * 1168), 1169u);
  // The final address byte is the low byte of the complement of 1,169 (0x0491), which is 0x6E, so
  // a missing last byte would show as zero.
  EXPECT_NE((*out)[65491], 0);
  EXPECT_TRUE(std::all_of(out->begin() + 65492, out->end(), [](uint8_t b) { return b == 0; }));
  auto back = UnmarshalPage(suite(), *out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, p);
}

TEST(PageTest, RoundTrips) {
  // These cover pages without entries, an inner level and the largest possible NodeID.
  for (const Page& p : {NewPage(0, 0), NewPage(12, 5), pageOf({3}, 0, 1),
                        pageOf({4, 9, std::numeric_limits<uint64_t>::max()}, 2, 3)}) {
    SCOPED_TRACE(p.Entries.size());
    auto out = p.Marshal(suite());
    ASSERT_TRUE(out) << out.error().Text();
    auto back = UnmarshalPage(suite(), *out);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, p);
  }
  // A deleted inode's zero address is kept as it is.
  Page p = NewPage(1, 0);
  // The address is 48 bytes long and so passes Marshal's length check, which does not look at the
  // content.
  p.Entries.push_back(Entry{8, Bytes(48, 0)});
  auto back = UnmarshalPage(suite(), *p.Marshal(suite()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(PageTest, MarshalRefusals) {
  Page over = pageOf(range(1, 1170));
  auto out = over.Marshal(suite());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrEntryCount));
  EXPECT_EQ(out.error().Text(),
            "inode: nombre d entrees de page incoherent: 1170 entrees, capacite 1169");

  Page bad = pageOf({1, 2, 3});
  // A separate copy keeps the bytes alive while the entry they came from is given a shortened view
  // of them.
  const base::Bytes whole = bad.Entries[2].Addr;
  bad.Entries[2].Addr = base::ByteView(whole).first(47);
  out = bad.Marshal(suite());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrAddressLength));
  EXPECT_EQ(out.error().Text(),
            "inode: longueur d adresse non conforme: entree 2 de 47 octets, attendu 48");
}

// Builds a valid serialised page, damages one thing, and parses it.
class UnmarshalPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three entries have their NodeIDs at offsets 28, 84 and 140, and the last one ends at
    // 196. The damages below use these offsets.
    auto out = pageOf({5, 6, 900}, 1, 2).Marshal(suite());
    ASSERT_TRUE(out);
    buf = std::move(*out);
  }
  Bytes buf;
};

TEST_F(UnmarshalPageTest, Damages) {
  // Each row changes the valid page and names the error expected from the parser. The announced
  // count of 1,170 is refused by capacity before the buffer length is considered, and a buffer of
  // 195 bytes is one short for three entries. Both reserved-byte rows report offset 21, because
  // the message gives the start of the zone and not the byte that differs.
  const Damage cases[] = {
      {"27 bytes", Resize(27), ErrShortBuffer, "inode: tampon trop court: 27 octets, requis 28"},
      {"another magic", SetByte(4, 'I'), block::ErrTypeStructure, ""},
      {"layout 2", SetByte(8, 2), block::ErrVersionDisposition, ""},
      {"header reserved byte", SetByte(10, 1), block::ErrReservedZone, ""},
      {"byte 21", SetByte(21, 1), ErrReservedZone, "inode: zone reservee non nulle: offset 21"},
      {"byte 23", SetByte(23, 0x80), ErrReservedZone, "inode: zone reservee non nulle: offset 21"},
      {"count above capacity", SetU32(24, 1170), ErrEntryCount,
       "inode: nombre d entrees de page incoherent: 1170 annoncees, capacite 1169"},
      {"count beyond the buffer", Resize(28 + 56 * 3 - 1), ErrShortBuffer,
       "inode: tampon trop court: 195 octets, requis 196"},
      {"repeated NodeID", SetU64(28 + 56, 5), ErrEntryCount,
       "inode: nombre d entrees de page incoherent: entree 1 de valeur 5 apres 5"},
      {"decreasing NodeID", SetU64(28 + 112, 4), ErrEntryCount,
       "inode: nombre d entrees de page incoherent: entree 2 de valeur 4 apres 6"},
      // Checks come in their fixed order: the reserved zone before the count.
      {"reserved byte and count", Steps({SetByte(22, 1), SetU32(24, 99999)}), ErrReservedZone,
       "inode: zone reservee non nulle: offset 21"},
      {"magic and reserved byte", Steps({SetByte(0, 'X'), SetByte(21, 1)}), block::ErrTypeStructure,
       ""},
  };
  ExpectRefusals(buf, cases, [](base::ByteView b) { return UnmarshalPage(suite(), b); });
}

TEST_F(UnmarshalPageTest, ExactLengthAndTailAreAccepted) {
  // The entries' end is enough; the level and what follows are not checked.
  Bytes b = buf;
  // 28 + 56 * 3 = 196 is the smallest buffer that holds the three announced entries.
  b.resize(28 + 56 * 3);
  b[20] = 0xFF;
  auto page = UnmarshalPage(suite(), b);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Level, 0xFF);
  EXPECT_EQ(idsOf(*page), (std::vector<uint64_t>{5, 6, 900}));

  b = buf;
  // Offset 60,000 lies far beyond the last entry, in the part the parser does not read.
  b[60000] = 1;
  EXPECT_TRUE(UnmarshalPage(suite(), b));
}

// A small in-memory table built with Insert and Split the way a writer
// grows one, stored serialised and searched back from its root.
class TableTest : public ::testing::Test {
 protected:
  // Serialises the page, names it by the digest of its bytes, and keeps
  // what parsing those bytes gives.
  Bytes write(const Page& p) {
    auto out = p.Marshal(suite());
    // EXPECT is used because a fatal ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(out) << out.error().Text();
    // SHA-384 gives 48 bytes, the address length of the suite in use, so the digest can be stored
    // in a parent page as it is.
    const crypto::Digest384 d = crypto::SHA384(*out);
    Bytes a(d.begin(), d.end());
    auto parsed = UnmarshalPage(suite(), *out);
    EXPECT_TRUE(parsed) << parsed.error().Text();
    // Identical pages have the same digest and share one slot, so writing a page again replaces it
    // with an equal one.
    pages[a] = std::move(*parsed);
    return a;
  }

  // An address that was never written makes at() throw instead of adding an empty page.
  const Page& read(const Bytes& addr) { return pages.at(addr); }

  // In an inner page a NodeID goes to the last entry whose key is at most
  // it, or to the first entry when it is below every key.
  std::optional<Bytes> lookup(const Bytes& root, uint64_t id) {
    Bytes at = root;
    // The tables built here have two levels; the limit ends the descent if a wrong address were to
    // lead round in a circle.
    for (int depth = 0; depth < 8; ++depth) {
      const Page& p = read(at);
      const PageSearch s = p.Search(id);
      if (p.IsLeaf()) {
        if (!s.Found) return std::nullopt;
        return p.Entries[s.Position].Addr;
      }
      size_t pos = s.Position;
      // With keys 3, 1,172 and 2,341, NodeID 1,171 gives position 1 and steps back to child 0,
      // while 1,172 is found and stays at 1. NodeID 1 stays at 0, and the leaf then reports it
      // absent.
      if (!s.Found && pos > 0) --pos;
      at = p.Entries[pos].Addr;
    }
    ADD_FAILURE() << "too deep";
    return std::nullopt;
  }

  // Inserts every NodeID into a two-level table (leaves under one root),
  // splitting leaves when full, and returns the root's address.
  Bytes build(const std::vector<uint64_t>& ids) {
    std::vector<Page> leaves{NewPage(3, 0)};
    for (uint64_t id : ids) {
      // The search runs from the last leaf to the one whose first NodeID is not above the new one.
      // It stops at leaf 0 without reading it, because that leaf is empty before the first
      // insertion.
      size_t i = leaves.size() - 1;
      while (i > 0 && leaves[i].Entries.front().NodeID > id) --i;
      Page& leaf = leaves[i];
      if (!leaf.IsFull()) {
        EXPECT_FALSE(leaf.Insert(suite(), id, addrFor(id)));
        continue;
      }
      auto right = leaf.Split(suite(), id, addrFor(id));
      EXPECT_TRUE(right) << right.error().Text();
      // The right page goes directly after the leaf it came from, which keeps the leaves ordered
      // by NodeID. The vector may reallocate here, so the reference to the leaf must not be used
      // afterwards.
      leaves.insert(leaves.begin() + static_cast<ptrdiff_t>(i) + 1, std::move(*right));
    }
    // The root is filled only after all insertions, so each key is the smallest NodeID its leaf
    // holds at the end, even if a smaller one reached the first leaf late.
    Page root = NewPage(3, 1);
    for (const Page& leaf : leaves) {
      EXPECT_FALSE(root.Insert(suite(), leaf.Entries.front().NodeID, write(leaf)));
    }
    return write(root);
  }

  std::map<Bytes, Page> pages;
};

TEST_F(TableTest, LookupsAcrossInnerPagesAfterGrowingInsertions) {
  // NodeIDs 3 to 3,002 arrive in increasing order, so each split leaves a full leaf behind and
  // starts a new one with a single entry.
  const std::vector<uint64_t> ids = range(3, 3000);
  const Bytes root = build(ids);
  // Growing NodeIDs keep full pages: 1,169 + 1,169 + 662.
  const Page& top = read(root);
  ASSERT_EQ(top.Entries.size(), 3u);
  EXPECT_EQ(read(top.Entries[0].Addr).Entries.size(), 1169u);
  EXPECT_EQ(read(top.Entries[1].Addr).Entries.size(), 1169u);
  EXPECT_EQ(read(top.Entries[2].Addr).Entries.size(), 662u);
  for (uint64_t id : ids) {
    auto a = lookup(root, id);
    ASSERT_TRUE(a) << id;
    ASSERT_EQ(*a, addrFor(id)) << id;
  }
  // 1 is below every key and 3,003 above every entry; both descend to a leaf and are not found
  // there.
  EXPECT_FALSE(lookup(root, 1));
  EXPECT_FALSE(lookup(root, 3003));
}

TEST_F(TableTest, LookupsAcrossInnerPagesAfterShuffledInsertions) {
  std::vector<uint64_t> ids = range(10, 4000, 3);
  // The fixed seed makes the generator produce the same sequence on every run, so a failure can be
  // repeated.
  std::mt19937_64 rng(42);
  std::shuffle(ids.begin(), ids.end(), rng);
  const Bytes root = build(ids);
  // 4,000 entries need at least four leaves of 1,169, whatever the order in which they arrive.
  EXPECT_GT(read(root).Entries.size(), 3u);
  for (uint64_t id : ids) {
    auto a = lookup(root, id);
    ASSERT_TRUE(a) << id;
    ASSERT_EQ(*a, addrFor(id)) << id;
  }
  // The NodeIDs present are 10, 13, 16 and so on up to 12,007. The four tried here are one below
  // the first, two in gaps between neighbours and one above the last.
  for (uint64_t id : {uint64_t{9}, uint64_t{11}, uint64_t{5000}, uint64_t{12008}}) {
    EXPECT_FALSE(lookup(root, id)) << id;
  }
}

TEST(AllocatorTest, StartsAtTheRootDirectoryAtLeast) {
  // Starting values below 3 are raised to 3, and larger ones are kept, up to the largest 64-bit
  // value.
  struct Case {
    uint64_t from, want;
  } cases[] = {
      {0, 3},       {2, 3},
      {3, 3},       {4, 4},
      {1028, 1028}, {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto a = NewAllocatorFrom(c.from);
    EXPECT_EQ(a->Peek(), c.want);
    EXPECT_EQ(a->Peek(), c.want);  // reading reserves nothing
  }
}

}  // namespace
}  // namespace velmorfs::inode
