/*
 * Checks the counts that Catalog::Stats gives for small volumes built through the fixture, and how
 * it behaves at its limits and on failures. The tests publish changes with a flush first, because
 * the statistics follow the published superblock and its inode table. Block totals build on the
 * four structure blocks of a new volume. The failure tests separate a refused read, which is an
 * error, from a missing page, which leaves partial counts.
 */
#include <gtest/gtest.h>

#include "store/errors.h"
#include "versions/fixture_test.h"
#include "volume/errors.h"

namespace velmorfs::versions {
namespace {

// Gives the chain length as the version list sees it, to compare with Superblocs. It stops through
// Fatal since gtest's ASSERT macros need a function returning void.
int versions(MountedVolume& m) {
  auto l = m.catalog().Versions(m.ctx, kThirtyDays);
  if (!l) base::Fatal(l.error().Text());
  return static_cast<int>(l->Versions.size());
}

TEST(Stats, NewVolume) {
  MountedVolume m;
  auto s = m.catalog().Stats(m.ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Superblocs, 1);
  EXPECT_EQ(s->Repertoires, 1);
  EXPECT_EQ(s->Fichiers, 0);
  // The table's page, the root's inode, its entry block and index root.
  EXPECT_EQ(s->BlocsStructure, 4);
  EXPECT_EQ(s->BlocsContenu, 0);
  EXPECT_EQ(s->TailleUtile, 0u);
  EXPECT_EQ(s->Supprimes, 0);
  EXPECT_FALSE(s->ParcoursBorne);
  EXPECT_FALSE(s->ChaineBornee);
}

// Every block the file reaches: its twelve direct blocks, the indirect
// block and the block under it.
TEST(Stats, ContentBlocksUnderIndirectBlocks) {
  MountedVolume m;
  const uint64_t n = m.create(inode::kRootNodeID, "grand");
  // Thirteen blocks are one more than the twelve direct pointers, so the last is reached through a
  // level 1 indirect block.
  const volume::IoCount c = m.v->WriteAt(m.ctx, n, base::Bytes(13 * kBlock, 0x33), 0);
  ASSERT_FALSE(c.Err) << c.Err.Text();
  m.flush();
  auto s = m.catalog().Stats(m.ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Fichiers, 1);
  EXPECT_EQ(s->BlocsContenu, 13);
  EXPECT_EQ(s->TailleUtile, 13 * kBlock);
  // The new volume's four, the file's inode and its indirect block.
  EXPECT_EQ(s->BlocsStructure, 6);
  EXPECT_EQ(s->Superblocs, versions(m));
}

TEST(Stats, DeletedNodeID) {
  MountedVolume m;
  m.create(inode::kRootNodeID, "f");
  m.flush();
  ASSERT_FALSE(m.v->Unlink(m.ctx, inode::kRootNodeID, "f"));
  m.flush();
  auto s = m.catalog().Stats(m.ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Supprimes, 1);
  EXPECT_EQ(s->Fichiers, 0);
  EXPECT_EQ(s->BlocsStructure, 5);  // the new volume's four and the tombstone
}

TEST(Stats, LimitsReachedExactly) {
  MountedVolume m;
  m.create(inode::kRootNodeID, "a");
  m.create(inode::kRootNodeID, "b");
  m.flush();
  const int superblocs = versions(m);  // the table: root, a, b
  struct Case {
    const char* name;
    Limits limits;
    int superblocs;
    bool boundedChain;
    int inodes;
    bool boundWalk;
  };
  // The two limits differ at equality. The chain loop tests its limit before the end of the chain,
  // so a limit equal to the length reports a bound; the inode walk tests only when another entry
  // follows, so 3 entries under a limit of 3 report none.
  const Case cases[] = {
      {"chain limit at its length", Limits{.StatsSuperblocks = superblocs}, superblocs, true, 3,
       false},
      {"chain limit above its length", Limits{.StatsSuperblocks = superblocs + 1}, superblocs,
       false, 3, false},
      {"entry limit at the table's size", Limits{.StatsEntries = 3}, superblocs, false, 3, false},
      {"entry limit below it", Limits{.StatsEntries = 2}, superblocs, false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = m.catalog(c.limits).Stats(m.ctx);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Superblocs, c.superblocs);
    EXPECT_EQ(s->ChaineBornee, c.boundedChain);
    EXPECT_EQ(s->Repertoires + s->Fichiers, c.inodes);
    EXPECT_EQ(s->ParcoursBorne, c.boundWalk);
  }
}

TEST(Stats, PageReadFailures) {
  MountedVolume m;
  // A store refusing reads fails the statistics.
  m.remount();
  m.mem.FailCall(testing::MemStore::Op::kGet, 0, store::ErrRateCapped);
  auto s = m.catalog().Stats(m.ctx);
  ASSERT_FALSE(s);
  // The chain count swallows read errors, so this one comes from the inode walk, which adds its
  // prefix and keeps the cause recognisable.
  EXPECT_TRUE(base::Is(s.error(), store::ErrRateCapped));
  EXPECT_TRUE(s.error().Text().starts_with("volume: page de l arbre d inodes: "))
      << s.error().Text();
}

TEST(Stats, MissingPageGivesPartialCounts) {
  MountedVolume m;
  // The table's root page is gone while the superblock remains: the chain still counts 1, and the
  // missing block ends the inode walk without an error.
  ASSERT_FALSE(m.mem.Delete(m.ctx, m.headSuperblock().InodeRoot));
  m.remount();
  auto s = m.catalog().Stats(m.ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Superblocs, 1);
  EXPECT_EQ(s->BlocsStructure, 0);
  EXPECT_FALSE(s->ParcoursBorne);
}

TEST(Stats, NotMounted) {
  MountedVolume m;
  // Built but not mounted, so there is no current superblock to start from.
  auto blank = volume::Volume::build(m.config());
  auto s = Catalog(*blank).Stats(m.ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), volume::ErrNotMounted));
}

}  // namespace
}  // namespace velmorfs::versions
