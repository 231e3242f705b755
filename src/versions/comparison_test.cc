/*
 * Builds small volumes, saves the address of a published version, changes the tree, and checks
 * what Comparer reports between the two. A table of cases covers which paths are listed, in what
 * order and with which counters; separate tests cover sizes and times, the limits, unpublished
 * changes and errors. Since Comparer reads published trees, a change must be flushed before the
 * comparison can show it, and the version's address must be taken before the change.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "versions/fixture_test.h"
#include "volume/errors.h"

namespace velmorfs::versions {
namespace {

// Sizes and times: before, after.
using Digits = std::tuple<uint64_t, uint64_t, int64_t, int64_t>;
Digits digits(const ChangementChemin& c) {
  return {c.TailleAvant, c.TailleApres, c.DateAvant, c.DateApres};
}

using Vu = std::tuple<std::string, Nature, bool>;  // path, nature, directory

// Keeps the list's own order, so an equality check on the result also checks the walk order. Sizes
// and times are dropped here.
std::vector<Vu> seen(const Comparaison& c) {
  std::vector<Vu> out;
  for (const ChangementChemin& ch : c.Changements)
    out.emplace_back(ch.Chemin, ch.Nature, ch.EstRepertoire);
  return out;
}

// Each case builds a version, notes it, changes the tree, publishes, and
// compares.
TEST(Comparison, Changes) {
  struct Case {
    const char* name;
    std::function<void(MountedVolume&)> before, after;
    std::vector<Vu> expected;
    int created, removed, modifies;
  };
  const Case cases[] = {
      {"the current version against itself",
       [](MountedVolume& m) {
         // On both sides "f" has the same NodeID and inode-block address, so it is passed over;
         // "d" is walked into but not reported, as a directory present on both sides never is.
         m.write(m.create(inode::kRootNodeID, "f"), base::Bytes(10, 0x42));
         m.mkdir(inode::kRootNodeID, "d");
       },
       [](MountedVolume&) {},
       {},
       0,
       0,
       0},
      {"a file renamed within its directory",
       [](MountedVolume& m) {
         // Entries are matched by name alone, so a rename gives a creation and a removal. "new"
         // sorts before "old", which puts the creation first.
         const uint64_t d = m.mkdir(inode::kRootNodeID, "d");
         m.create(d, "old");
         m.create(d, "same");
       },
       [](MountedVolume& m) {
         const uint64_t d = *m.v->Lookup(m.ctx, inode::kRootNodeID, "d");
         // A failed ASSERT inside a lambda leaves only the lambda: the loop below still flushes
         // and compares.
         ASSERT_FALSE(m.v->Rename(m.ctx, d, "old", d, "new"));
       },
       {{"/d/new", NatureCreated, false}, {"/d/old", NatureRemoved, false}},
       1,
       1,
       0},
      {"a rewritten file",
       [](MountedVolume& m) { m.write(m.create(inode::kRootNodeID, "f"), base::Bytes(10, 0x42)); },
       [](MountedVolume& m) {
         auto n = m.v->Lookup(m.ctx, inode::kRootNodeID, "f");
         // The NodeID stays the same; the change shows through the address of the inode block.
         m.write(*n, base::Bytes(20, 0x42));
       },
       {{"/f", NatureModified, false}},
       0,
       0,
       1},
      {"a file replaced by another of the same name",
       [](MountedVolume& m) { m.create(inode::kRootNodeID, "f"); },
       [](MountedVolume& m) {
         // A file stands under this name on both sides, so one modification is expected, not a
         // removal and a creation.
         ASSERT_FALSE(m.v->Unlink(m.ctx, inode::kRootNodeID, "f"));
         m.create(inode::kRootNodeID, "f");
       },
       {{"/f", NatureModified, false}},
       0,
       0,
       1},
      {"a deleted directory, then everything beneath it",
       [](MountedVolume& m) {
         const uint64_t d = m.mkdir(inode::kRootNodeID, "d");
         m.create(d, "x");
         m.create(m.mkdir(d, "y"), "z");
         m.create(inode::kRootNodeID, "garde");
       },
       [](MountedVolume& m) {
         const uint64_t d = *m.v->Lookup(m.ctx, inode::kRootNodeID, "d");
         const uint64_t y = *m.v->Lookup(m.ctx, d, "y");
         // Contents go before their directory, so that each Rmdir meets an empty one.
         ASSERT_FALSE(m.v->Unlink(m.ctx, y, "z"));
         ASSERT_FALSE(m.v->Rmdir(m.ctx, d, "y"));
         ASSERT_FALSE(m.v->Unlink(m.ctx, d, "x"));
         ASSERT_FALSE(m.v->Rmdir(m.ctx, inode::kRootNodeID, "d"));
       },
       {{"/d", NatureRemoved, true},
        {"/d/x", NatureRemoved, false},
        {"/d/y", NatureRemoved, true},
        {"/d/y/z", NatureRemoved, false}},
       0,
       4,
       0},
      {"a file that became a directory",
       [](MountedVolume& m) { m.create(inode::kRootNodeID, "n"); },
       [](MountedVolume& m) {
         // The two kinds differ, so "/n" is listed twice, removal first. The new directory's
         // contents follow it, hence two creations: "/n" and "/n/c".
         ASSERT_FALSE(m.v->Unlink(m.ctx, inode::kRootNodeID, "n"));
         m.create(m.mkdir(inode::kRootNodeID, "n"), "c");
       },
       {{"/n", NatureRemoved, false}, {"/n", NatureCreated, true}, {"/n/c", NatureCreated, false}},
       2,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedVolume m;
    c.before(m);
    m.flush();
    // Taken between the two flushes, so it names the tree that c.before built.
    const base::Bytes version = m.head();
    m.clock.Advance(std::chrono::minutes(5));
    c.after(m);
    m.flush();
    auto r = m.catalog().Comparer(m.ctx, version, kThirtyDays);
    // Must be fatal, since the lines below dereference r; a failure here also skips the remaining
    // cases.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(seen(*r), c.expected);
    EXPECT_EQ(r->Crees, c.created);
    EXPECT_EQ(r->Supprimes, c.removed);
    EXPECT_EQ(r->Modifies, c.modifies);
    EXPECT_FALSE(r->Tronque);
  }
}

TEST(Comparison, SizesAndTimesOfEachSide) {
  MountedVolume m;
  const uint64_t f = m.create(inode::kRootNodeID, "f");
  m.write(f, base::Bytes(10, 0x42));
  const uint64_t g = m.create(inode::kRootNodeID, "g");
  m.write(g, base::Bytes(7, 0x42));
  m.flush();
  const base::Bytes version = m.head();
  // Read before the clock moves, so it is the time at which f and g were written; t1 is 3600
  // seconds later.
  const int64_t t0 = base::UnixSeconds(m.clock.Now());
  m.clock.Advance(std::chrono::hours(1));
  m.write(f, base::Bytes(20, 0x42));
  ASSERT_FALSE(m.v->Unlink(m.ctx, inode::kRootNodeID, "g"));
  m.write(m.create(inode::kRootNodeID, "h"), base::Bytes(5, 0x42));
  m.flush();
  const int64_t t1 = base::UnixSeconds(m.clock.Now());
  auto r = m.catalog().Comparer(m.ctx, version, kThirtyDays);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Changements.size(), 3u);
  const ChangementChemin& mod = r->Changements[0];
  EXPECT_EQ(mod.Chemin, "/f");
  EXPECT_EQ(digits(mod), Digits(10, 20, t0, t1));
  const ChangementChemin& sup = r->Changements[1];
  EXPECT_EQ(sup.Chemin, "/g");
  // Only the side that holds the path is filled in, so the current size and time stay 0.
  EXPECT_EQ(digits(sup), Digits(7, 0, t0, 0));
  const ChangementChemin& cre = r->Changements[2];
  EXPECT_EQ(cre.Chemin, "/h");
  EXPECT_EQ(digits(cre), Digits(0, 5, 0, t1));
}

TEST(Comparison, Limits) {
  // With ComparisonChanges = 5, the sixth file raises Crees to 6 but finds five entries kept. With
  // ComparisonNames = 3, the fourth name stops the walk before it is counted, so both figures are
  // 3.
  struct Case {
    const char* name;
    Limits limits;
    size_t kept;
    int created;
  };
  // Six files created since the version: a, b, c, d, e, f.
  const Case cases[] = {
      {"the change that finds the list full is counted, not kept", Limits{.ComparisonChanges = 5},
       5, 6},
      {"a list exactly full is not truncated", Limits{.ComparisonChanges = 6}, 6, 6},
      {"the name limit stops before the name beyond it", Limits{.ComparisonNames = 3}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedVolume m;
    // The head of a volume without the six files, so each of them is a creation.
    const base::Bytes version = m.head();
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) m.create(inode::kRootNodeID, n);
    m.flush();
    auto r = m.catalog(c.limits).Comparer(m.ctx, version, kThirtyDays);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Changements.size(), c.kept);
    EXPECT_EQ(r->Crees, c.created);
    // Six changes exist, so a shorter list is expected exactly when the walk was cut.
    EXPECT_EQ(r->Tronque, c.kept < 6);
  }
}

TEST(Comparison, DepthLimit) {
  // The root is at depth 0, "/a" at 1, "/a/b" at 2 and "/a/b/c" at 3. A limit of 2 therefore fails
  // on entering "/a/b/c", while 3 passes: the file "x" adds no level.
  for (const int depth : {2, 3}) {
    SCOPED_TRACE(depth);
    MountedVolume m;
    const base::Bytes version = m.head();
    m.create(m.mkdir(m.mkdir(m.mkdir(inode::kRootNodeID, "a"), "b"), "c"), "x");
    m.flush();
    auto r = m.catalog(Limits{.ComparisonDepth = depth}).Comparer(m.ctx, version, kThirtyDays);
    if (depth == 3) {
      ASSERT_TRUE(r) << r.error().Text();
      // The directories a, b and c, and the file x.
      EXPECT_EQ(r->Crees, 4);
      continue;
    }
    // Unlike the other two limits, excess depth is an error and gives no partial result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "volume: arborescence trop profonde sous \"/a/b/c\"");
  }
}

TEST(Comparison, UnpublishedChangesAreNotSeen) {
  MountedVolume m(VolumeSetup{.journal = true});
  const base::Bytes version = m.head();
  m.create(inode::kRootNodeID, "en attente");
  auto r = m.catalog().Comparer(m.ctx, version, kThirtyDays);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Changements.empty());
  // The same version is compared again; only the published tree has moved.
  m.flush();
  r = m.catalog().Comparer(m.ctx, version, kThirtyDays);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen(*r), (std::vector<Vu>{{"/en attente", NatureCreated, false}}));
}

TEST(Comparison, Failures) {
  MountedVolume m;
  const base::Bytes version = m.head();
  m.publish("a");
  // Both errors come from opening the version, which Comparer does before it looks at the current
  // tree.
  EXPECT_TRUE(base::Is(m.catalog().Comparer(m.ctx, version, base::Duration::zero()).error(),
                       volume::ErrVersionExpired));
  EXPECT_TRUE(base::Is(m.catalog().Comparer(m.ctx, base::Bytes(48, 3), kThirtyDays).error(),
                       volume::ErrUnknownVersion));
  // Cancelled before the call, so the context check in dossierA fails before the entries of either
  // side are listed.
  auto [cancelled, cancel] = base::WithCancel(m.ctx);
  cancel();
  // The version is still resolved from the superblock cache; the walk then
  // stops at the first directory.
  auto r = m.catalog().Comparer(cancelled, m.head(), kThirtyDays);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
}

}  // namespace
}  // namespace velmorfs::versions
