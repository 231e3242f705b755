// The conflict folder: copies filed by path into a tree of folders, the
// tree written as new directories, each read back and looked up through
// its index.

#include "volume/conflict_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "inode/inode.h"
#include "namespace/directory.h"
#include "namespace/index.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/time_zone_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::pair<std::string, uint64_t>>;

// Writes folders through the volume's own formatter and reads them back through its tree, so the
// checks bear on stored blocks and not on the tree in memory.
class ConflictFolderTest : public ::testing::Test {
 protected:
  ConflictFolderTest() : v_(fixture_.Mount()) {}

  formatter writer() {
    // A failure here ends the run through base::Fatal, so the tests can use the formatter
    // unchecked; it is moved out of the result.
    auto f = internals(*v_).currentFormatter();
    if (!f) base::Fatal(f.error().Text());
    return std::move(*f);
  }
  // NodeIDs from 1000 up, as a reserved batch would give them.
  nodeIDReserve batch() {
    // The counter lives in the fixture, so two batches taken in one test go on from each other and
    // never repeat a NodeID.
    return [this]() -> base::Result<uint64_t> { return next_++; };
  }
  Plaintext plain(base::ByteView addr) {
    auto p = internals(*v_).tree().readNode(base::Background(), addr, testing::kDefaultGeneration);
    if (!p) base::Fatal(p.error().Text());
    return *p;
  }
  // Directory `n` at `addr`: its inode, and its names in slot order, each
  // checked to be found through the index.
  std::pair<inode::Inode, Names> read(uint64_t n, base::ByteView addr) {
    inode::Inode ino = *inode::Unmarshal(*plain(addr));
    // A folder written in one piece has a single entry block, under the first direct pointer, and
    // a single index page, named by DirIndex; both must be present in the inode.
    const Plaintext block = plain(ino.Direct[0]);
    const Plaintext page = plain(ino.DirIndex->Addr);
    Names names;
    for (const namespace_::Entry& e : namespace_::UnmarshalEntryBlock(*block)->Live()) {
      names.emplace_back(e.Name, e.NodeID);
    }
    auto kTree = fixture_.keys.TreeKey(testing::kDefaultGeneration);
    // Takes the NodeID along with the key and salt, so `n` must be the folder's own number.
    auto loaded = namespace_::LoadDirectory(crypto::DefaultSuite(), kTree->View(), fixture_.salt, n,
                                            *block, *page);
    EXPECT_TRUE(loaded.has_value());
    if (loaded) {
      for (const auto& [name, id] : names) {
        auto found = loaded->Lookup(name);
        EXPECT_TRUE(found.has_value() && *found == id) << "not indexed: " << name;
      }
    }
    return {ino, names};
  }

  // The expected names hold 09h05, which is how kLe reads in UTC.
  scopedTimeZone utc_;
  testing::VolumeFixture fixture_;
  // Declared after fixture_, which mounts it: built later and released first.
  std::shared_ptr<Volume> v_;
  uint64_t next_ = 1000;
};

TEST_F(ConflictFolderTest, CopiesAreFiledByPathAndWrittenAsNewFolders) {
  // Left null: the first copy filed creates the root.
  std::unique_ptr<noeudConflits> tree;
  ajouterAuxConflits(tree, {"a", "b"}, "c.txt", 501);
  ajouterAuxConflits(tree, {}, "photo.jpg", 502);
  ajouterAuxConflits(tree, {"A"}, "d.txt", 503);  // the folder "a", whatever the case
  ajouterAuxConflits(tree, {}, "PHOTO.jpg", 504);
  // Free as filed, but 504 is written as "PHOTO.jpg 2", which folds to this very name, so 505 has
  // to become "photo.jpg 2 2".
  ajouterAuxConflits(tree, {}, "photo.jpg 2", 505);

  formatter f = writer();
  planRebase plan;
  auto root = ecrireConflits(fixture_.ctx, f, batch(), *tree, kLe, plan);
  ASSERT_TRUE(root.has_value()) << root.error().Text();

  // The folder's NodeID comes before its sub-folders': 1000, then a 1001,
  // then b 1002.
  EXPECT_EQ(root->e.NodeID, 1000u);
  EXPECT_EQ(root->e.Type, namespace_::kTypeDir);
  EXPECT_EQ(root->e.Name, "Conflits 2026-12-15 09h05");
  // Beside its first name the entry carries a function from rank to name, from which another name
  // can be had if rank 1 is taken at the root.
  EXPECT_EQ(root->nom(1), "Conflits 2026-12-15 09h05");
  EXPECT_EQ(root->nom(2), "Conflits 2026-12-15 09h05 2");
  // The root, a and b; the copies filed in them add nothing to the plan.
  ASSERT_EQ(plan.size(), 3u);

  struct Case {
    uint64_t folder;
    Names names;
  };
  const Case cases[] = {
      // Copies first, in filing order; a name already used (folded) gets
      // its rank after the whole name, past the ranks in use.
      {1000, {{"photo.jpg", 502}, {"PHOTO.jpg 2", 504}, {"photo.jpg 2 2", 505}, {"a", 1001}}},
      {1001, {{"d.txt", 503}, {"b", 1002}}},
      {1002, {{"c.txt", 501}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(plan.contains(c.folder));
    auto [ino, names] = read(c.folder, plan.at(c.folder));
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(ino.NodeID, c.folder);
    EXPECT_EQ(ino.Type, inode::Type::Directory);
    EXPECT_EQ(ino.TreeGeneration, f.generation);
    EXPECT_EQ(ino.LinkCount, 1u);
    EXPECT_EQ(ino.ModePOSIX, 0u);
    // The inode takes its date from the context's clock; kLe only goes into the folder's name.
    EXPECT_EQ(ino.Modified, inode::Timestamp::From(fixture_.ctx.GetClock().Now()));
    ASSERT_TRUE(ino.DirIndex.has_value());
    EXPECT_EQ(ino.DirIndex->Depth, 1u);
  }
}

TEST_F(ConflictFolderTest, AFolderOfMoreThanOnePageOfNamesIsARefusedMerge) {
  std::vector<namespace_::Entry> entries;
  // The bound is included, which makes kLeafCapacity + 1 names, one more than a page holds.
  for (uint64_t i = 0; i <= namespace_::kLeafCapacity; ++i) {
    entries.push_back({2000 + i, namespace_::kTypeFile, "f" + std::to_string(i)});
  }
  formatter f = writer();
  auto full = ecrireDossierNeuf(fixture_.ctx, f, 1000, entries);
  ASSERT_FALSE(full.has_value());
  // The refusal must keep its type, with the folder's NodeID and the motive, and not come back as
  // a plain error.
  const errFusion* refusal = base::As<errFusion>(full.error());
  ASSERT_NE(refusal, nullptr) << full.error().Text();
  EXPECT_EQ(refusal->nodeID, 1000u);
  EXPECT_EQ(refusal->motif, kIndexFullMotive);

  // Exactly kLeafCapacity names are left, which must fit; the same formatter and NodeID serve
  // again after the refusal.
  entries.pop_back();
  auto fits = ecrireDossierNeuf(fixture_.ctx, f, 1000, entries);
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(read(1000, *fits).second.size(), namespace_::kLeafCapacity);
}

TEST_F(ConflictFolderTest, AnExhaustedBatchEndsTheWrite) {
  std::unique_ptr<noeudConflits> tree;
  ajouterAuxConflits(tree, {"a"}, "c.txt", 501);
  formatter f = writer();
  planRebase plan;
  int left = 1;
  auto r = ecrireConflits(
      fixture_.ctx, f,
      [&]() -> base::Result<uint64_t> {
        // Tested before it is lowered: the root takes 1000 and brings `left` to 0, then the
        // request for "a" fails.
        if (left-- == 0) return base::Fail(ErrRebaseBatchExhausted);
        return next_++;
      },
      *tree, kLe, plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrRebaseBatchExhausted));
}

}  // namespace
}  // namespace velmorfs::volume
