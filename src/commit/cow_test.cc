/*
 * Checks the copy-on-write walks over the inode table against pages held in memory. Small
 * hand-built tables go through lookups, Ascend, Insert, insererAbsentes and disjointSauf, and the
 * results are read back by address, so that both the new root and the old one can be inspected.
 * The fixture shares one page store between its reader and writer, which lets a walk read what an
 * earlier walk wrote. A second group of tests uses very small pages to force many splits. The
 * conflict tests build the other device's table by running Insert and then Ascend on a common
 * base.
 */
#include "commit/cow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/endian.h"
#include "commit/addresses_test.h"
#include "commit/commit.h"
#include "commit/errors.h"
#include "inode/errors.h"
#include "store/errors.h"
#include "testing/store/mem_pages.h"

namespace velmorfs::commit {
namespace {

using base::BigEndian;
using base::Bytes;
using base::ByteView;

// A suite whose addresses are so long that a page holds 4 entries: deep
// tables, splits of inner pages and growth of the root from a few hundred
// NodeIDs.
const crypto::Suite& smallSuite() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid for
  // stores and pages that go on using it. Only the address length differs from the default suite.
  static const crypto::Suite s = [] {
    crypto::Suite x = crypto::DefaultSuite();
    x.AddressLen = 16000;
    return x;
  }();
  return s;
}

// The 48 bytes match what Ascend stores for a deletion: a tombstone written from an empty address
// is compared with this value too.
Bytes zero() { return Bytes(48, 0); }

// Fixture for tables laid out by hand. Pages are written straight to the store, without Insert or
// Ascend, so a fault in those walks cannot distort the starting table.
class CowTest : public ::testing::Test {
 protected:
  // Entries are set as given, with no sorting or capacity check here, so the caller must pass them
  // in increasing NodeID order. A failed write is reported through EXPECT, since ASSERT cannot be
  // used in a function that returns a value; the test then goes on with an empty address.
  Bytes page(uint8_t level, const std::vector<inode::Entry>& entries) {
    inode::Page p = inode::NewPage(7, level);
    p.Entries = entries;
    auto a = pages.WritePage(p);
    EXPECT_TRUE(a.has_value());
    return a.value_or(Bytes{});
  }
  // The map hands out its NodeIDs in increasing order, which gives the sorted entries a leaf needs
  // whatever order the caller wrote them in.
  Bytes leafOf(const std::map<uint64_t, Bytes>& m) {
    std::vector<inode::Entry> e;
    for (const auto& [id, a] : m) e.push_back({id, a});
    return page(0, e);
  }
  inode::Page read(ByteView addr) { return pages.ReadPage(addr).value(); }

  // A two-level table: leaf L1 holds 3..6, leaf L2 holds 10..12 (11 is a
  // tombstone); the root files them under keys 3 and 10.
  void twoLevels() {
    // Children come before the root because an inner entry holds the child's address, known only
    // once that child is written. The gap between 6 and 10 gives tests an absent NodeID, such as
    // 7, that still routes to the first leaf.
    l1 = leafOf({{3, inodeAddr(3)}, {4, inodeAddr(4)}, {5, inodeAddr(5)}, {6, inodeAddr(6)}});
    l2 = leafOf({{10, inodeAddr(10)}, {11, zero()}, {12, inodeAddr(12)}});
    root = page(1, {{3, l1}, {10, l2}});
  }

  // Must stay declared before the reader and the writer: members are initialised in declaration
  // order, and both are obtained from this store.
  testing::MemPages pages;
  PageReader reader = pages.Reader();
  PageWriter writer = pages.Writer();
  // Kept so that tests can check whether a subtree was shared, or make the read of one chosen leaf
  // fail.
  Bytes l1, l2, root;
};

TEST_F(CowTest, LookupFollowsRouting) {
  twoLevels();
  struct Case {
    uint64_t id;
    bool entry;    // chercherEntree finds it
    bool present;  // adresseInode finds it
    // Compared with the raw entry, and only when one is expected; a tombstone therefore expects
    // the zero address here although adresseInode reports it absent.
    Bytes want;
  };
  // The absent NodeIDs cover each route: 7 passes key 3 but not key 10 and misses in the first
  // leaf, 2 lies below every key and also goes to the first leaf, 99 goes to the last one. 11
  // separates the two lookups, being found raw but not present.
  const Case cases[] = {
      {3, true, true, inodeAddr(3)},   {6, true, true, inodeAddr(6)},
      {10, true, true, inodeAddr(10)}, {12, true, true, inodeAddr(12)},
      {11, true, false, zero()},       {7, false, false, {}},
      {2, false, false, {}},           {99, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto raw = chercherEntree(root, c.id, reader);
    ASSERT_TRUE(raw.has_value()) << raw.error().Text();
    EXPECT_EQ(raw->has_value(), c.entry);
    if (c.entry) {
      EXPECT_EQ(**raw, c.want);
    }
    auto ino = adresseInode(root, c.id, reader);
    ASSERT_TRUE(ino.has_value());
    EXPECT_EQ(ino->has_value(), c.present);
  }
}

TEST_F(CowTest, LookupReadFailureIsWrapped) {
  twoLevels();
  // Fails for one leaf and serves the rest, so the outcome depends on the path taken: 12 routes
  // through key 10 into the failing leaf, while 4 goes through key 3 and succeeds at the end of
  // the test.
  PageReader failing = [&](ByteView a) -> base::Result<inode::Page> {
    if (Bytes(a.begin(), a.end()) == l2) return base::Fail(store::ErrBlockNotFound);
    return pages.ReadPage(a);
  };
  auto r = chercherEntree(root, 12, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrBlockNotFound));
  EXPECT_EQ(r.error().Text(), "commit: descente: store: bloc introuvable");
  EXPECT_TRUE(chercherEntree(root, 4, failing).has_value());
}

TEST_F(CowTest, WalksStopAtTheirDepthLimits) {
  // A chain of inner pages, each with one child, above a leaf holding 3.
  Bytes cur = leafOf({{3, inodeAddr(3)}});
  std::vector<Bytes> tops{cur};  // tops[n]: a chain of n + 1 pages
  // Runs to 33 so that tops[33] exists: its leaf lies 33 levels below the root, one more than an
  // insertion accepts.
  for (int level = 1; level <= 33; ++level) {
    cur = page(static_cast<uint8_t>(level), {{3, cur}});
    tops.push_back(cur);
  }
  // tops[31] is 32 pages counting the leaf, the longest chain a lookup reads; tops[32] adds a 33rd
  // page and must fail.
  auto ok = chercherEntree(tops[31], 3, reader);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(**ok, inodeAddr(3));
  auto deep = chercherEntree(tops[32], 3, reader);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(base::Is(deep.error(), ErrTreeTooDeep));

  // Ascend reads no deeper than a lookup.
  const Writes change{{3, inodeAddr(3, 0x22)}};
  EXPECT_TRUE(Ascend(suite(), tops[31], change, reader, writer).has_value());
  auto up = Ascend(suite(), tops[32], change, reader, writer);
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(base::Is(up.error(), ErrTreeTooDeep));

  // An insertion reaches a leaf 32 levels below the root, not 33.
  const Writes creation{{4, inodeAddr(4)}};
  // The same tops[32] that a lookup and Ascend refuse is accepted here, so the limit of an
  // insertion is one level deeper and has its own error.
  auto ins = Insert(suite(), tops[32], creation, reader, writer);
  ASSERT_TRUE(ins.has_value()) << ins.error().Text();
  auto tooDeep = Insert(suite(), tops[33], creation, reader, writer);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_TRUE(base::Is(tooDeep.error(), ErrTableTooDeep));
}

TEST_F(CowTest, AscendTwoNodeIDsOfOneLeaf) {
  twoLevels();
  // Taken after the table is built, so the difference counts just the pages Ascend writes: one
  // leaf and the root, although two NodeIDs change.
  const size_t writesBefore = pages.PageWrites();
  Stats st;
  auto r = Ascend(suite(), root, {{4, inodeAddr(4, 0x22)}, {6, inodeAddr(6, 0x22)}}, reader, writer,
                  &st);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(st, (Stats{2, 2, 1, 2}));
  EXPECT_EQ(pages.PageWrites() - writesBefore, 2u);

  // Both changes fall in the first leaf, so the first root entry must get a new address under its
  // old key 3, while the second entry keeps its address.
  const inode::Page newRoot = read(*r);
  ASSERT_EQ(newRoot.Entries.size(), 2u);
  EXPECT_EQ(newRoot.Entries[0].NodeID, 3u);
  EXPECT_NE(newRoot.Entries[0].Addr, l1);
  EXPECT_EQ(newRoot.Entries[1], (inode::Entry{10, l2}));  // untouched subtree shared
  EXPECT_EQ(*adresseInode(*r, 4, reader).value(), inodeAddr(4, 0x22));
  EXPECT_EQ(*adresseInode(*r, 5, reader).value(), inodeAddr(5));
  // The old table still reads as it was.
  EXPECT_EQ(*adresseInode(root, 4, reader).value(), inodeAddr(4));
}

TEST_F(CowTest, AscendAcrossLeavesSharesTheRoot) {
  twoLevels();
  Stats st;
  auto r = Ascend(suite(), root, {{5, inodeAddr(5, 0x22)}, {12, inodeAddr(12, 0x22)}}, reader,
                  writer, &st);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Three pages are written, the two leaves and the root. The root is the one page both changes
  // pass through, hence one shared page, and the leaves sit at depth 2.
  EXPECT_EQ(st, (Stats{2, 3, 1, 2}));
  EXPECT_EQ(*adresseInode(*r, 5, reader).value(), inodeAddr(5, 0x22));
  EXPECT_EQ(*adresseInode(*r, 12, reader).value(), inodeAddr(12, 0x22));
}

TEST_F(CowTest, AscendWritesTombstones) {
  twoLevels();
  // A zero address and an empty one both delete.
  auto r = Ascend(suite(), root, {{4, zero()}, {12, Bytes{}}}, reader, writer);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Both forms must end as the same stored entry: the raw lookup still finds the NodeID, with a
  // full-length zero address, and adresseInode hides it.
  for (uint64_t id : {4u, 12u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(*chercherEntree(*r, id, reader).value(), zero());
    EXPECT_FALSE(adresseInode(*r, id, reader).value().has_value());
  }
}

TEST_F(CowTest, AscendWithoutWritesReadsNothing) {
  twoLevels();
  const size_t reads = pages.PageReads();
  // Starts from nonzero counters to show that Ascend resets them even when it has nothing to do,
  // so a caller may reuse the same object.
  Stats st{9, 9, 9, 9};
  auto r = Ascend(suite(), root, {}, reader, writer, &st);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, root);
  EXPECT_EQ(st, Stats{});
  EXPECT_EQ(pages.PageReads(), reads);
}

TEST_F(CowTest, AscendOfAnAbsentNodeIDFails) {
  twoLevels();
  const size_t count = pages.PageCount();
  // 5 and 7 route to the same leaf. 5 is there, but the miss on 7 must reject the whole leaf, so
  // the valid change is not written either.
  auto r = Ascend(suite(), root, {{5, inodeAddr(5, 0x22)}, {7, inodeAddr(7)}}, reader, writer);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), inode::ErrNodeIDNotFound));
  EXPECT_EQ(r.error().Text(), "inode: NodeID introuvable: NodeID 7 absent de la feuille");
  // The leaf failed before anything was written; the old table is intact.
  EXPECT_EQ(*adresseInode(root, 5, reader).value(), inodeAddr(5));
  EXPECT_EQ(pages.PageCount(), count);
}

TEST_F(CowTest, AscendReadFailureIsWrapped) {
  twoLevels();
  PageReader failing = [&](ByteView a) -> base::Result<inode::Page> {
    if (Bytes(a.begin(), a.end()) == l2) return base::Fail(store::ErrBlockNotFound);
    return pages.ReadPage(a);
  };
  Stats st;
  // 5 lies in the readable leaf and 12 in the failing one, so the error comes once part of the
  // work is done.
  auto r = Ascend(suite(), root, {{5, inodeAddr(5, 0x22)}, {12, inodeAddr(12, 0x22)}}, failing,
                  writer, &st);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrBlockNotFound));
  // rfind with position 0 tests for a prefix; the cause that follows it is checked through
  // base::Is instead.
  EXPECT_EQ(r.error().Text().rfind("commit: lecture de page: ", 0), 0u) << r.error().Text();
  // Counters reached before the failure: the first leaf was rewritten.
  EXPECT_EQ(st.PagesRewritten, 1);
  EXPECT_EQ(st.LevelsTraversed, 2);
}

TEST_F(CowTest, InsertAboveAFullRootLeafGrowsTheTree) {
  // Taken from the suite instead of fixed, so the leaf is exactly full whatever a page holds. Its
  // NodeIDs run from 3 to cap + 2, which makes cap + 3 the first one above them.
  const size_t cap = inode::PageCapacity(suite());
  std::map<uint64_t, Bytes> full;
  for (uint64_t id = 3; id < 3 + cap; ++id) full[id] = inodeAddr(id);
  const Bytes leaf = leafOf(full);
  const uint64_t next = 3 + cap;

  auto r = Insert(suite(), leaf, {{next, inodeAddr(next)}}, reader, writer);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const inode::Page top = read(*r);
  // The old root was a leaf, so the new one stands one level higher. It carries over generation 7
  // from the page it replaces.
  EXPECT_EQ(top.Level, 1);
  EXPECT_EQ(top.TreeGeneration, 7u);
  ASSERT_EQ(top.Entries.size(), 2u);
  EXPECT_EQ(top.Entries[0].NodeID, 3u);
  EXPECT_EQ(top.Entries[1].NodeID, next);
  EXPECT_EQ(read(top.Entries[0].Addr), read(leaf));  // the old content, rewritten
  const inode::Page right = read(top.Entries[1].Addr);
  // A NodeID above a full page goes alone into a new right page and the left one stays full,
  // instead of the entries being divided in half. Increasing insertions thus leave full pages
  // behind.
  ASSERT_EQ(right.Entries.size(), 1u);
  EXPECT_EQ(right.Entries[0], (inode::Entry{next, inodeAddr(next)}));
}

TEST_F(CowTest, InsertBelowEveryKeyKeepsTheFirstKey) {
  const Bytes a = leafOf({{10, inodeAddr(10)}, {11, inodeAddr(11)}});
  const Bytes b = leafOf({{20, inodeAddr(20)}});
  const Bytes top = page(1, {{10, a}, {20, b}});
  // 4 is below key 10, so it goes to the first child. The root entry gets that child's new address
  // but keeps key 10, even though the leaf now begins at 4.
  auto r = Insert(suite(), top, {{4, inodeAddr(4)}}, reader, writer);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const inode::Page t = read(*r);
  ASSERT_EQ(t.Entries.size(), 2u);
  EXPECT_EQ(t.Entries[0].NodeID, 10u);
  EXPECT_EQ(t.Entries[1], (inode::Entry{20, b}));
  EXPECT_EQ(read(t.Entries[0].Addr).Entries.front().NodeID, 4u);
  EXPECT_EQ(*adresseInode(*r, 4, reader).value(), inodeAddr(4));
}

TEST_F(CowTest, InsertOfAPresentNodeIDFails) {
  twoLevels();
  // A deleted NodeID still has its leaf entry, so inserting it again is refused as for a live one;
  // giving it a new address is the work of Ascend.
  for (uint64_t id : {5u, 11u}) {  // a live entry and a tombstone
    SCOPED_TRACE(id);
    auto r = Insert(suite(), root, {{id, inodeAddr(id, 0x22)}}, reader, writer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), fmt::format("commit: NodeID {} existe deja", id));
  }
}

TEST_F(CowTest, InsertWithoutWritesKeepsTheRoot) {
  twoLevels();
  const size_t writes = pages.PageWrites();
  auto r = Insert(suite(), root, {}, reader, writer);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, root);
  EXPECT_EQ(pages.PageWrites(), writes);
}

// Walks the whole table: every leaf entry, in order, with a check that each
// page's NodeIDs are where routing from the root sends them.
void collect(testing::MemPages& pages, ByteView addr, uint64_t lo, uint64_t hi,
             std::map<uint64_t, Bytes>& out) {
  // The range runs from lo up to but not including hi. Ranges of sibling pages do not overlap, so
  // a NodeID stored in two leaves would fall outside the range of at least one.
  const inode::Page p = pages.ReadPage(addr).value();
  for (size_t i = 0; i < p.Entries.size(); ++i) {
    const inode::Entry& e = p.Entries[i];
    if (p.IsLeaf()) {
      EXPECT_GE(e.NodeID, lo);
      EXPECT_LT(e.NodeID, hi);
      out[e.NodeID] = e.Addr;
      continue;
    }
    // The first child takes the lower bound of its parent, not its own key, because it may hold
    // smaller NodeIDs. With keys 10 and 20 under a range from 0, the first child covers 0 to 19
    // and the second starts at 20.
    const uint64_t childLo = i == 0 ? lo : e.NodeID;
    // The last child has no next key and takes the upper bound of its parent.
    const uint64_t childHi = i + 1 < p.Entries.size() ? p.Entries[i + 1].NodeID : hi;
    collect(pages, e.Addr, childLo, childHi, out);
  }
}

TEST(CowDeepTest, ManyInsertionsInAnyOrderStayReachable) {
  const crypto::Suite& s = smallSuite();
  // The sizes below rely on this capacity, so the test stops here if the page layout ever changes
  // it.
  ASSERT_EQ(inode::PageCapacity(s), 4u);
  testing::MemPages pages(s);
  PageReader reader = pages.Reader();
  PageWriter writer = pages.Writer();

  inode::Page first = inode::NewPage(1, 0);
  ASSERT_FALSE(first.Insert(s, 100, addrOf(s, 100, 1)));
  const Bytes root0 = pages.WritePage(first).value();

  // Every NodeID from 3 to 200 but 100, in a scrambled order, in batches:
  // many fall below the first key, and pages split at every level.
  std::vector<uint64_t> ids;
  for (uint64_t id = 3; id <= 200; ++id) {
    if (id != 100) ids.push_back(id);
  }
  // A fixed seed makes the order the same on every run, so a failure can be reproduced. The loop
  // is a Fisher-Yates shuffle over a linear congruential generator; the shift drops the low bits,
  // which repeat with short periods in such a generator.
  uint64_t x = 12345;
  for (size_t i = ids.size(); i > 1; --i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(ids[i - 1], ids[(x >> 33) % i]);
  }
  Bytes cur = root0;
  // The 197 NodeIDs make seven batches of 25 and a last one of 22. Insert sorts within a batch, so
  // the disorder comes from the batches following one another, each starting from the root the
  // previous one gave.
  for (size_t at = 0; at < ids.size(); at += 25) {
    Writes batch;
    for (size_t i = at; i < std::min(ids.size(), at + 25); ++i)
      batch[ids[i]] = addrOf(s, ids[i], 1);
    auto r = Insert(s, cur, batch, reader, writer);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    cur = *r;
  }

  // Checks the structure itself before the lookups: 197 insertions and the initial 100 make 198
  // entries, each inside the range its path allows.
  std::map<uint64_t, Bytes> all;
  collect(pages, cur, 0, UINT64_MAX, all);
  EXPECT_EQ(all.size(), 198u);
  for (uint64_t id = 3; id <= 200; ++id) {
    auto got = adresseInode(cur, id, reader);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_TRUE(got->has_value()) << "NodeID " << id;
    EXPECT_EQ(**got, addrOf(s, id, 1));
  }
  // With at most 4 entries a page, 198 NodeIDs need at least 50 leaves, then 13, 4 and 1 pages
  // above them, so the root cannot be lower than level 3.
  EXPECT_GE(pages.ReadPage(cur).value().Level, 3);
  // The first table never changed.
  EXPECT_EQ(pages.ReadPage(root0).value(), first);

  // Ascend over the grown table reaches every NodeID it is given.
  Writes every;
  // Steps of 7 from 3 to 199 give 29 NodeIDs spread over the table. 4 is not among them and must
  // keep its first address, as checked at the end.
  for (uint64_t id = 3; id <= 200; id += 7) every[id] = addrOf(s, id, 2);
  Stats st;
  auto up = Ascend(s, cur, every, reader, writer, &st);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  for (const auto& [id, a] : every) EXPECT_EQ(*adresseInode(*up, id, reader).value(), a);
  EXPECT_EQ(*adresseInode(*up, 4, reader).value(), addrOf(s, 4, 1));
}

// A first child that holds NodeIDs below its key splits into a right half
// starting below that key: both halves stay reachable.
TEST(CowDeepTest, SplitOfAFirstChildBelowItsKey) {
  const crypto::Suite& s = smallSuite();
  testing::MemPages pages(s);
  // Page insertion returns an error, so a false value means the entry went in.
  auto leaf = [&](std::vector<uint64_t> ids) {
    inode::Page p = inode::NewPage(1, 0);
    for (uint64_t id : ids) EXPECT_FALSE(p.Insert(s, id, addrOf(s, id, 1)));
    return pages.WritePage(p).value();
  };
  inode::Page top = inode::NewPage(1, 1);
  // The first leaf is full and lies wholly below its key 10, a state insertions below every key
  // can produce. Adding 7 overflows it.
  top.Entries = {{10, leaf({3, 4, 5, 6})}, {20, leaf({20, 21})}};
  const Bytes root = pages.WritePage(top).value();

  // 7 is the largest of the five NodeIDs, so the right half starts at 7 or lower, below the key 10
  // of the page it came from. Filing it after that key would leave the root's keys out of order
  // and make lookups miss, which is why every NodeID is looked up again.
  auto r = Insert(s, root, {{7, addrOf(s, 7, 1)}}, pages.Reader(), pages.Writer());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  for (uint64_t id : {3, 4, 5, 6, 7, 20, 21}) {
    auto got = adresseInode(*r, id, pages.Reader());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->has_value()) << "NodeID " << id;
  }
}

TEST_F(CowTest, InsererAbsentesSeparatesCreations) {
  twoLevels();
  Context ctx;
  ctx.ReadPage = reader;
  ctx.WritePage = writer;
  const Writes writes{
      {5, inodeAddr(5, 0x22)},  // present: left for Ascend
      {11, zero()},             // a tombstone: present too
      {12, zero()},             // deleting a present one: left for Ascend
      {8, zero()},              // deleting what the table never had: dropped
      {20, inodeAddr(20)},      // new
  };
  auto r = insererAbsentes(ctx, root, writes);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto& [newRoot, left] = *r;
  // Ascend fails on a NodeID without a leaf entry, so what is left over must name only NodeIDs
  // present in the table. Both 20, already inserted, and 8, dropped, have to be gone from it.
  EXPECT_EQ(left, (Writes{{5, inodeAddr(5, 0x22)}, {11, zero()}, {12, zero()}}));
  EXPECT_EQ(*adresseInode(newRoot, 20, reader).value(), inodeAddr(20));
  EXPECT_FALSE(chercherEntree(newRoot, 8, reader).value().has_value());

  // Ascend then writes the tombstone of 12.
  auto up = Ascend(suite(), newRoot, left, reader, writer);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*chercherEntree(*up, 12, reader).value(), zero());

  // Nothing to create: the same root and no page written.
  const size_t before = pages.PageWrites();
  // 5 is present and 8 is a deletion of an absent NodeID, so no insertion remains and the root
  // comes back unchanged.
  auto same = insererAbsentes(ctx, root, {{5, inodeAddr(5, 0x22)}, {8, zero()}});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->first, root);
  EXPECT_EQ(pages.PageWrites(), before);
}

TEST_F(CowTest, InsererAbsentesWrapsInsertFailures) {
  twoLevels();
  const base::Error full = base::NewError("file pleine");
  Context ctx;
  ctx.ReadPage = reader;
  // Reads still work, so 20 is found absent and the failure comes from the first page the
  // insertion writes.
  ctx.WritePage = [&](const inode::Page&) -> base::Result<Bytes> { return base::Fail(full); };
  auto r = insererAbsentes(ctx, root, {{20, inodeAddr(20)}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), full));
  EXPECT_EQ(r.error().Text(), "commit: insertion des creations: file pleine");
}

// Fixture for comparing two tables that descend from one base, the way two devices would have
// changed it separately.
class DisjointTest : public CowTest {
 protected:
  // Base: NodeIDs 3..6 live, 10 tombstoned. `other` is the base with the
  // given changes applied (creations inserted).
  void SetUp() override {
    baseRoot = leafOf(
        {{3, inodeAddr(3)}, {4, inodeAddr(4)}, {5, inodeAddr(5)}, {6, inodeAddr(6)}, {10, zero()}});
  }
  // Creations go first through Insert, which refuses NodeIDs already present; changes go through
  // Ascend, which refuses absent ones. With neither, the result is the base root itself.
  Bytes other(const Writes& changes, const Writes& creations = {}) {
    Bytes r = baseRoot;
    if (!creations.empty()) r = Insert(suite(), r, creations, reader, writer).value();
    return Ascend(suite(), r, changes, reader, writer).value();
  }
  Bytes baseRoot;
};

TEST_F(DisjointTest, Cases) {
  struct Case {
    std::string name;
    Writes changes, creations;  // what the other device did
    Writes ours;
    // Empty braces in the cases give no value, meaning no earlier attempt, which differs from an
    // attempt that wrote an empty set.
    std::optional<Writes> published;
    std::string want;  // empty: no conflict
  };
  const Bytes mine = inodeAddr(4, 0x77);
  // Without a published set, the other table is compared with the base. With one, it is compared
  // with what we published: our own address in the other table is no conflict though it differs
  // from the base, while a published creation missing there is one though the table equals the
  // base. A published deletion matches an absent NodeID as well as a tombstone.
  const Case cases[] = {
      {"autres NodeIDs seulement",
       {{3, inodeAddr(3, 0x22)}},
       {{20, inodeAddr(20)}},
       {{4, mine}, {5, zero()}},
       {},
       ""},
      {"meme adresse que la base", {{4, inodeAddr(4)}}, {}, {{4, mine}}, {}, ""},
      {"modifie",
       {{4, inodeAddr(4, 0x22)}},
       {},
       {{4, mine}},
       {},
       "commit: conflit sur un inode: NodeID 4 modifie par un autre poste"},
      {"supprime",
       {{4, zero()}},
       {},
       {{4, mine}},
       {},
       "commit: conflit sur un inode: NodeID 4 supprime par un autre poste"},
      {"cree",
       {},
       {{20, inodeAddr(20)}},
       {{20, mine}},
       {},
       "commit: conflit sur un inode: NodeID 20 cree par un autre poste"},
      {"recree sur une tombe",
       {{10, inodeAddr(10)}},
       {},
       {{10, mine}},
       {},
       "commit: conflit sur un inode: NodeID 10 cree par un autre poste"},
      {"tombe contre absent", {}, {}, {{10, mine}}, {}, ""},
      {"notre publication intacte", {{4, mine}}, {}, {{4, mine}}, Writes{{4, mine}}, ""},
      {"modifie apres notre publication",
       {{4, inodeAddr(4, 0x22)}},
       {},
       {{4, mine}},
       Writes{{4, mine}},
       "commit: conflit sur un inode: NodeID 4 modifie par un autre poste apres notre "
       "publication"},
      {"notre suppression intacte", {{4, zero()}}, {}, {{4, zero()}}, Writes{{4, zero()}}, ""},
      {"notre suppression d un absent", {}, {}, {{30, zero()}}, Writes{{30, zero()}}, ""},
      {"recree apres notre suppression",
       {},
       {{30, inodeAddr(30)}},
       {{30, zero()}},
       Writes{{30, zero()}},
       "commit: conflit sur un inode: NodeID 30 modifie par un autre poste apres notre "
       "publication"},
      {"notre creation disparue",
       {},
       {},
       {{30, mine}},
       Writes{{30, mine}},
       "commit: conflit sur un inode: NodeID 30 modifie par un autre poste apres notre "
       "publication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the same base root, which stays usable because earlier cases
    // wrote new pages beside it.
    const Bytes o = other(c.changes, c.creations);
    base::Error err = disjointSauf(suite(), baseRoot, o, c.ours, reader, c.published);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, ErrInodeConflict));
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

TEST_F(DisjointTest, LookupErrorsAreReturned) {
  // Changing 3 gives the other table a root page of its own, so the reader below can fail on that
  // table while the base still reads. The failure must come back as itself, not as an absent
  // NodeID or a conflict.
  const Bytes o = other({{3, inodeAddr(3, 0x22)}});
  PageReader failing = [&](ByteView a) -> base::Result<inode::Page> {
    if (Bytes(a.begin(), a.end()) == o) return base::Fail(store::ErrBlockNotFound);
    return pages.ReadPage(a);
  };
  base::Error err = disjointSauf(suite(), baseRoot, o, {{4, inodeAddr(4, 0x77)}}, failing, {});
  EXPECT_TRUE(base::Is(err, store::ErrBlockNotFound));
}

}  // namespace
}  // namespace velmorfs::commit
