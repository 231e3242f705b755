#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compaction/fixture_test.h"
#include "extent/errors.h"
#include "extent/indirect.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::compaction {
namespace {

bool contains(const std::vector<store::Address>& v, base::ByteView a) {
  return std::ranges::any_of(v, [&](const store::Address& x) { return std::ranges::equal(x, a); });
}

inode::Inode inodeOf(MountedVolume& m, uint64_t n) {
  auto ino = m.v->InodeOf(m.ctx, n);
  if (!ino) base::Fatal(ino.error().Text());
  return *ino;
}

TEST(Plan, NewVolume) {
  MountedVolume m;
  const PlanCompactage p = planOk(m, kThirtyDays);
  EXPECT_EQ(p.RacinesRetenues, 1);
  EXPECT_EQ(p.RacinesExpirees, 0);
  EXPECT_TRUE(p.ChaineComplete);
  // The superblock, the table's page, the root's inode, entry block and
  // index root.
  EXPECT_EQ(p.Vivants, 5);
  EXPECT_EQ(p.Recuperables, 0);
  EXPECT_TRUE(p.adresses.empty());
  EXPECT_EQ(p.connus->size(), 5u);
  EXPECT_EQ(p.tete, m.head());
  EXPECT_FALSE(p.incomplet);
}

TEST(Plan, HeadOnlyCountsEveryBlockItReaches) {
  MountedVolume m;
  const uint64_t d = m.mkdir(kRoot, "d");
  // Twelve direct blocks, then one through the first indirect block.
  const uint64_t f = file(m, d, "f", reason(13 * kBlock, 1));
  m.flush();
  const PlanCompactage p = planOk(m, base::Duration::zero());
  EXPECT_EQ(p.RacinesRetenues, 1);
  EXPECT_GT(p.RacinesExpirees, 0);
  // Superblock and page; root and d: inode, entry block, index root each;
  // f: inode, 12 direct blocks, the indirect block and the block under it.
  EXPECT_EQ(p.Vivants, 2 + 3 + 3 + 15);
  const inode::Inode ino = inodeOf(m, f);
  for (const base::Bytes& a : ino.Direct) EXPECT_TRUE(p.connus->Contains(a));
  EXPECT_TRUE(p.connus->Contains(ino.Indirect1));
  EXPECT_EQ(static_cast<size_t>(p.Vivants + p.Recuperables), p.connus->size());
  for (const store::Address& a : p.adresses) EXPECT_TRUE(p.connus->Contains(a));
  EXPECT_EQ(p.DernierEnregistrement,
            base::TimePoint(std::chrono::seconds(m.headSuperblock().TimestampSec)));
}

TEST(Plan, BlockSharedWithARetainedVersionIsNeverReclaimable) {
  MountedVolume m;
  const uint64_t f = file(m, kRoot, "f", reason(kBlock, 2));
  m.flush();
  const base::Bytes old = m.head();
  const base::Bytes data = inodeOf(m, f).Direct[0];
  m.publish("g");
  const PlanCompactage p = planOk(m, base::Duration::zero());
  EXPECT_TRUE(contains(p.adresses, old));
  EXPECT_FALSE(contains(p.adresses, data));
  EXPECT_FALSE(contains(p.adresses, m.head()));
  EXPECT_TRUE(p.connus->Contains(data));
  EXPECT_EQ(p.Recuperables, static_cast<int64_t>(p.adresses.size()));
  // Under a retention that keeps them all, nothing is reclaimable.
  const PlanCompactage all = planOk(m, kThirtyDays);
  EXPECT_EQ(all.Recuperables, 0);
  EXPECT_EQ(all.RacinesExpirees, 0);
  EXPECT_EQ(static_cast<size_t>(all.Vivants), all.connus->size());
}

TEST(Plan, TombstoneIsNotRead) {
  MountedVolume m;
  m.create(kRoot, "f");
  m.flush();
  ASSERT_FALSE(m.v->Unlink(m.ctx, kRoot, "f"));
  m.flush();
  m.remount();
  // Reading the deleted marker as an address would fail the plan.
  const PlanCompactage p = planOk(m, kThirtyDays);
  EXPECT_FALSE(p.connus->Contains(base::Bytes(48, 0)));
}

TEST(Plan, StructuresTheMarkingDoesNotFollow) {
  struct Case {
    const char* name;
    bool index;
    uint8_t depth;
    bool unknownSection;
    bool incomplete;
    int64_t added;  // blocks the crafted inode adds
  };
  const Case cases[] = {
      {"index of depth 1", true, 1, false, false, 2},
      {"index of depth 2", true, 2, false, true, 2},
      {"section of unknown type", false, 1, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedVolume m;
    const int64_t before = planOk(m, base::Duration::zero()).Vivants;
    inode::Inode ino = inode::New(kGeneration, 100, inode::Type::Directory, {1'700'000'000, 0});
    if (c.index) ino.DirIndex = inode::DirIndexRoot{base::Bytes(48, 0xAB), c.depth};
    if (c.unknownSection) {
      ino.Unknown.push_back(inode::Section{static_cast<inode::SectionType>(0x7777), {1, 2, 3}});
    }
    versionWith(m, ino);
    const PlanCompactage p = planOk(m, base::Duration::zero());
    EXPECT_EQ(p.incomplet, c.incomplete);
    // The new superblock and page stand for the old; the inode and its
    // index root are added; the marker is counted nowhere.
    EXPECT_EQ(p.Vivants, before + c.added);
    EXPECT_EQ(static_cast<size_t>(p.Vivants + p.Recuperables), p.connus->size());
    EXPECT_EQ(p.Recuperables, static_cast<int64_t>(p.adresses.size()));
    EXPECT_EQ(p.connus->Contains(base::Bytes(48, 0xAB)), c.index);
  }
}

TEST(Plan, ShortIndirectBlockFailsThePlan) {
  MountedVolume m;
  const crypto::Suite& suite = crypto::DefaultSuite();
  extent::IndirectBlock shortOne(kGeneration, suite, 10);
  ASSERT_FALSE(shortOne.Set(suite, 0, base::Bytes(48, 0x42)));
  auto plain = shortOne.Marshal(suite);
  ASSERT_TRUE(plain) << plain.error().Text();
  inode::Inode ino = inode::New(kGeneration, 100, inode::Type::File, {1'700'000'000, 0});
  ino.RealSize = 13 * kBlock;
  ino.Indirect1 = seal(m, *plain);
  versionWith(m, ino);
  auto p = Compaction(*m.v).planifier(m.ctx, kThirtyDays, nullptr);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), extent::ErrPointerCount)) << p.error().Text();
}

TEST(Plan, PublicationDuringThePlanEmptiesTheHead) {
  MountedVolume m;
  m.publish("a");
  bool published = false;
  const PlanCompactage p = planOk(m, kThirtyDays, [&](int, int64_t) {
    if (published) return;
    published = true;
    m.create(kRoot, "pendant");
    m.flush();
  });
  EXPECT_TRUE(p.tete.empty());
  EXPECT_GT(p.Vivants, 0);
  EXPECT_GT(p.RacinesRetenues, 0);
}

TEST(Plan, ProgressEveryTenSuperblocksAndAtTheEnd) {
  MountedVolume m;
  m.writeChain(24);
  std::vector<std::pair<int, int64_t>> reports;
  const PlanCompactage p =
      planOk(m, kThirtyDays, [&](int n, int64_t marks) { reports.emplace_back(n, marks); });
  const int total = p.RacinesRetenues + p.RacinesExpirees;
  ASSERT_EQ(total, 25);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].first, 10);
  EXPECT_EQ(reports[1].first, 20);
  EXPECT_EQ(reports[2].first, 25);
  EXPECT_LE(reports[0].second, reports[1].second);
  EXPECT_EQ(reports[2].second, p.Vivants);
}

TEST(Plan, MissingBlockWasReclaimed) {
  MountedVolume m;
  file(m, kRoot, "f", reason(kBlock, 3));
  m.flush();
  const base::Bytes old = m.head();
  const base::Bytes page = m.headSuperblock().InodeRoot;
  m.publish("g");
  ASSERT_FALSE(m.mem.Delete(m.ctx, page));
  m.remount();

  // Expired: the page stays in the set (a run finds it absent), nothing
  // under it is followed, the plan succeeds.
  const PlanCompactage p = planOk(m, base::Duration::zero());
  EXPECT_TRUE(contains(p.adresses, page));
  EXPECT_TRUE(contains(p.adresses, old));

  // Retained (a run without retention deleted it): not followed either,
  // and not counted among the live blocks the store holds.
  const PlanCompactage held = planOk(m, kThirtyDays);
  EXPECT_EQ(held.RacinesExpirees, 0);
  EXPECT_FALSE(contains(held.adresses, page));
  EXPECT_TRUE(held.ChaineComplete);
  // Every block the versions name is in the store but that page: the live
  // count is what the store holds.
  EXPECT_EQ(held.Vivants, static_cast<int64_t>(m.mem.BlockCount()));
}

// The run deletes in the plan's order: every block after the blocks it
// names, the superblocks last and the oldest first.
TEST(Plan, ReclaimableInDeletionOrder) {
  MountedVolume m;
  const uint64_t f = file(m, kRoot, "f", reason(14 * kBlock, 1));
  m.flush();
  const commit::Superblock first = m.headSuperblock();
  const base::Bytes firstAddress = m.head();
  m.write(f, reason(14 * kBlock, 2));
  m.flush();
  const base::Bytes secondAddress = m.head();
  m.publish("g");
  const PlanCompactage p = planOk(m, base::Duration::zero());

  auto position = [&](base::ByteView a) {
    for (size_t i = 0; i < p.adresses.size(); ++i) {
      if (base::SameBytes(p.adresses[i], a)) return static_cast<ptrdiff_t>(i);
    }
    ADD_FAILURE() << "not reclaimable: " << base::Hex(a).substr(0, 12);
    return static_cast<ptrdiff_t>(-1);
  };
  const ptrdiff_t sb1 = position(firstAddress);
  const ptrdiff_t sb2 = position(secondAddress);
  EXPECT_LT(sb1, sb2);
  EXPECT_EQ(sb2, static_cast<ptrdiff_t>(p.adresses.size()) - 1);

  // The first version's page, its file's inode, indirect block and data.
  volume::PublishedTrees trees(*m.v);
  auto page = trees.readPage(m.ctx, first.InodeRoot, first.TreeGeneration);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  const ptrdiff_t pagePos = position(first.InodeRoot);
  EXPECT_LT(pagePos, sb1);
  for (const inode::Entry& e : page->Entries) {
    if (e.NodeID != f) continue;
    const ptrdiff_t inodePos = position(e.Addr);
    EXPECT_LT(inodePos, pagePos);
    auto plain = trees.lireNoeud(m.ctx, e.Addr, page->TreeGeneration, true);
    ASSERT_TRUE(plain.has_value());
    auto ino = inode::Unmarshal(**plain);
    ASSERT_TRUE(ino.has_value());
    ASSERT_FALSE(ino->Indirect1.empty());
    const ptrdiff_t indirectPos = position(ino->Indirect1);
    EXPECT_LT(indirectPos, inodePos);
    EXPECT_LT(position(ino->Direct[0]), inodePos);
    auto block = trees.lireNoeud(m.ctx, ino->Indirect1, page->TreeGeneration, true);
    ASSERT_TRUE(block.has_value());
    auto indirect = extent::UnmarshalIndirect(crypto::DefaultSuite(), **block);
    ASSERT_TRUE(indirect.has_value());
    auto data = indirect->Get(0);
    ASSERT_TRUE(data.has_value());
    EXPECT_LT(position(*data), indirectPos);
  }
}

TEST(Plan, NotMounted) {
  MountedVolume m;
  // A volume object that was never mounted.
  auto v = volume::Volume::build(m.config());
  auto p = Compaction(*v).PlanifierCompactage(m.ctx, kThirtyDays);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), volume::ErrNotMounted));
}

}  // namespace
}  // namespace velmorfs::compaction
