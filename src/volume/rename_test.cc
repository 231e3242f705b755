// Rename on damaged or unreadable trees: the descendant walk of a directory
// move always ends, and a name is only taken as free when its lookup says
// it is absent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "namespace/errors.h"
#include "testing/volume/substituting_store.h"
#include "volume/errors.h"
#include "volume/samples_test.h"
#include "volume/tree_fixture_test.h"

namespace velmorfs::volume {
namespace {

using names = std::vector<std::string>;

// Profond names Docs, its own ancestor: the walk of Docs's subtree meets
// Docs again and must not go round for ever.
TEST(RenameTest, DescendantWalkEndsOnACycle) {
  treeTest t;
  ASSERT_FALSE(insertEntry(*t.v, t.ctx, t.deep, t.docs, "boucle", namespace_::kTypeDir));
  // Vide is outside the loop: the move is allowed.
  ASSERT_FALSE(t.v->Rename(t.ctx, kRoot, "Docs", t.empty, "Docs"));
  EXPECT_EQ(t.names(t.empty), names{"Docs"});
  // Profond is inside it.
  EXPECT_EQ(t.v->Rename(t.ctx, t.empty, "docs", t.deep, "x").Text(),
            "volume: \"docs\" ne peut pas devenir son propre descendant");
}

// A reader that looks between two installations of a rename's inodes finds
// the name in exactly one of its two directories: they are installed in one
// step. Both directions, since the lower NodeID is installed first.
TEST(RenameTest, AMovedNameIsNeverInBothDirectoriesNorInNeither) {
  treeTest t;
  std::vector<int> seen;
  internals(*t.v).enAttente().afterChange([&] {
    int n = 0;
    for (uint64_t dir : {kRoot, t.empty}) n += t.v->Lookup(t.ctx, dir, "Rapport.txt") ? 1 : 0;
    seen.push_back(n);
  });
  ASSERT_FALSE(t.v->Rename(t.ctx, kRoot, "Rapport.txt", t.empty, "Rapport.txt"));
  ASSERT_FALSE(t.v->Rename(t.ctx, t.empty, "Rapport.txt", kRoot, "Rapport.txt"));
  internals(*t.v).enAttente().afterChange(nullptr);
  ASSERT_FALSE(seen.empty());
  for (int n : seen) EXPECT_EQ(n, 1);
}

// A subdirectory that cannot be read ends the walk with its error, and
// nothing is moved.
TEST(RenameTest, DescendantWalkStopsOnAnUnreadableDirectory) {
  treeTest t;
  ASSERT_FALSE(insertEntry(*t.v, t.ctx, t.inner, 999'999, "fantome", namespace_::kTypeDir));
  const size_t before = t.records();
  const base::Error err = t.v->Rename(t.ctx, kRoot, "Docs", t.empty, "d");
  EXPECT_TRUE(base::Is(err, ErrNodeAbsent)) << err.Text();
  EXPECT_EQ(t.records(), before);
  EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "Rapport.txt"}));
  // Moving a file never walks anything.
  EXPECT_FALSE(t.v->Rename(t.ctx, t.docs, "a.txt", t.empty, "a.txt"));
}

// The destination's index page cannot be read for the lookup of the new
// name (a transient fault: the next read succeeds), so whether that name is
// taken is unknown. The rename is refused with the read's error rather than
// going on to enter a name that may already be there.
TEST(RenameTest, OnlyANameFoundAbsentIsFree) {
  treeTest t;
  const base::Bytes indexDocs = t.inode(t.docs).DirIndex->Addr;
  const base::Bytes emptyIndex = t.inode(t.empty).DirIndex->Addr;
  const base::Bytes other = *t.fixture.mem.Raw(t.inode(kRoot).DirIndex->Addr);
  ASSERT_FALSE(t.v->Close(t.ctx));
  testing::SubstitutingStore blockStore(t.fixture.mem);
  Config c = t.fixture.Config();
  c.Store = &blockStore;
  t.v = t.fixture.Mount(c);

  blockStore.SubstituteOnce(indexDocs, other);
  const base::Error inPlace = t.v->Rename(t.ctx, t.docs, "a.txt", t.docs, "b.txt");
  EXPECT_TRUE(base::Is(inPlace, ErrBlockNonconforming)) << inPlace.Text();
  blockStore.SubstituteOnce(emptyIndex, other);
  const base::Error between = t.v->Rename(t.ctx, kRoot, "Rapport.txt", t.empty, "r");
  EXPECT_TRUE(base::Is(between, ErrBlockNonconforming)) << between.Text();
  EXPECT_EQ(t.records(), 0u);
  EXPECT_EQ(t.names(t.docs), (names{"a.txt", "Sous"}));
  EXPECT_EQ(t.names(kRoot), (names{"Docs", "Vide", "Rapport.txt"}));

  // The fault has passed: both go through.
  EXPECT_FALSE(t.v->Rename(t.ctx, t.docs, "a.txt", t.docs, "b.txt"));
  EXPECT_FALSE(t.v->Rename(t.ctx, kRoot, "Rapport.txt", t.empty, "r"));
  EXPECT_EQ(t.names(t.empty), names{"r"});
  // Closed before the store it reads goes.
  EXPECT_FALSE(t.v->Close(t.ctx));
  t.v.reset();
}

}  // namespace
}  // namespace velmorfs::volume
