/*
 * Checks the loading of a directory and its lookups against blocks built in memory. The fixture
 * fills an entry block and an index page, and load marshals both and hands them to LoadDirectory.
 * What a test adds after load therefore does not reach the Directory it already has. The block and
 * the index are filled separately, so a test can make them disagree, which is how the stale and
 * colliding candidates arise.
 */
#include "namespace/directory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/errors.h"
#include "crypto/derive.h"
#include "crypto/errors.h"
#include "namespace/errors.h"

namespace velmorfs::namespace_ {
namespace {

using base::Bytes;

constexpr uint64_t kDirNode = 42;

// Builds a directory's entry block and index leaf the way the volume does,
// then loads it.
class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() : treeKey_(32, 0x5C), salt_(32, 0x17) {}

  // Follows the two derivations that LoadDirectory and Lookup make, so an entry indexed here is
  // found there.
  IndexKey keyOf(std::string_view name, uint64_t dir = kDirNode) {
    auto kDir = crypto::DeriveDirIndexKey(crypto::DefaultSuite(), treeKey_, salt_, dir);
    // EXPECT, not ASSERT: a fatal assertion returns from the function and needs a void one.
    EXPECT_TRUE(kDir.has_value());
    auto k = DeriveIndexKey(*kDir, name);
    EXPECT_TRUE(k.has_value()) << k.error().Text();
    return *k;
  }

  // Appends the name and indexes it under its own key.
  uint64_t add(uint64_t nodeID, std::string_view name, Type type = kTypeFile) {
    auto slot = entries_.Append(nodeID, type, name);
    EXPECT_TRUE(slot.has_value()) << slot.error().Text();
    // Insert gives an error value that is false on success.
    EXPECT_FALSE(index_.Insert(keyOf(name), *slot));
    return *slot;
  }

  Bytes entryPlaintext() {
    auto b = entries_.Marshal();
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    return b ? *b : Bytes{};
  }
  Bytes indexPlaintext() {
    auto b = index_.Marshal();
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    return b ? *b : Bytes{};
  }

  base::Result<Directory> load(uint64_t dir = kDirNode) {
    // dir changes only the derived key and the NodeID; the plaintexts stay the fixture's,
    // whichever directory is asked for.
    return LoadDirectory(crypto::DefaultSuite(), treeKey_, salt_, dir, entryPlaintext(),
                         indexPlaintext());
  }

  Bytes treeKey_;
  Bytes salt_;
  EntryBlock entries_ = NewEntryBlock(1);
  IndexPage index_ = NewIndexPage(1);
};

TEST_F(DirectoryTest, LookupIgnoresCaseAndNormalization) {
  add(100, "R\u00E9sum\u00E9.txt");
  add(101, "Stra\u00DFe", kTypeDir);
  add(102, "I");
  auto d = load();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->NodeID, kDirNode);

  struct Case {
    const char* sought;
    uint64_t want;  // 0: not found
  };
  // A letter with a combining accent matches the single accented character, and the sharp s
  // matches SS. A name without the accents does not match, nor does dotless i (U+0131) match I.
  const Case cases[] = {
      {"R\u00E9sum\u00E9.txt", 100},
      {"RE\u0301SUME\u0301.TXT", 100},
      {"r\u00C9sum\u00E9.txt", 100},
      {"STRASSE", 101},
      {"strasse", 101},
      {"i", 102},
      {"\u0131", 0},
      {"Resume.txt", 0},
      {"absent", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sought);
    auto id = d->Lookup(c.sought);
    if (c.want == 0) {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(base::Is(id.error(), ErrNameNotFound)) << id.error().Text();
    } else {
      ASSERT_TRUE(id.has_value()) << id.error().Text();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST_F(DirectoryTest, InvalidNameIsNotANotFound) {
  add(100, "a");
  auto d = load();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // The name fails in the key derivation, before any candidate is looked at.
  auto empty = d->Lookup("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyName));
  EXPECT_FALSE(base::Is(empty.error(), ErrNameNotFound));
  auto slash = d->Lookup("a/");
  ASSERT_FALSE(slash.has_value());
  EXPECT_TRUE(base::Is(slash.error(), ErrForbiddenCharacter));
}

TEST_F(DirectoryTest, StaleCandidatesAreSkipped) {
  // "Nom" removed from the block but still indexed, then "NOM" added: the
  // stale slot 0 comes first among the candidates, then an index entry
  // pointing past the block, then the live slot.
  auto gone = entries_.Append(100, kTypeFile, "Nom");
  ASSERT_TRUE(gone.has_value());
  ASSERT_FALSE(entries_.MarkDeleted(*gone));
  auto live = entries_.Append(101, kTypeFile, "NOM");
  ASSERT_TRUE(live.has_value());
  ASSERT_FALSE(index_.Insert(keyOf("nom"), *live));
  ASSERT_FALSE(index_.Insert(keyOf("nom"), 99));
  ASSERT_FALSE(index_.Insert(keyOf("nom"), *gone));
  // The order is the reverse of the insertions, which puts both stale candidates ahead of the live
  // one: the lookup must pass slot 0 and 99 before it reaches slot 1.
  ASSERT_EQ(index_.Candidates(keyOf("nom")), (std::vector<uint64_t>{*gone, 99, *live}));

  auto d = load();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  auto id = d->Lookup("nOm");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, 101u);
}

TEST_F(DirectoryTest, OnlyTombstoneCandidatesIsNotFound) {
  const uint64_t slot = add(100, "seul");
  // Only the block changes: the index still leads to the slot, and LiveAt turns it down.
  ASSERT_FALSE(entries_.MarkDeleted(slot));
  auto d = load();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  auto id = d->Lookup("seul");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(base::Is(id.error(), ErrNameNotFound));
}

TEST_F(DirectoryTest, CollidingKeyNeedsTheSameName) {
  // "beta" indexed under the key of "alpha", as if the two keys collided.
  auto alpha = entries_.Append(100, kTypeFile, "alpha");
  auto beta = entries_.Append(101, kTypeFile, "beta");
  ASSERT_TRUE(alpha.has_value() && beta.has_value());
  ASSERT_FALSE(index_.Insert(keyOf("alpha"), *alpha));
  ASSERT_FALSE(index_.Insert(keyOf("alpha"), *beta));
  auto d = load();
  ASSERT_TRUE(d.has_value()) << d.error().Text();

  // Both slots are candidates under this key; comparing the names picks the one of node 100.
  auto a = d->Lookup("ALPHA");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(*a, 100u);
  // The index alone leads to names: "beta" under another key is not found.
  auto b = d->Lookup("beta");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrNameNotFound));
}

TEST_F(DirectoryTest, KeysBelongToOneDirectory) {
  EXPECT_NE(keyOf("x", 42), keyOf("x", 43));
  add(100, "x");
  // Neither plaintext is checked against the node ID, so the load succeeds; the key for 43 then
  // leads to none of the entries indexed under 42.
  auto elsewhere = load(43);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().Text();
  auto id = elsewhere->Lookup("x");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(base::Is(id.error(), ErrNameNotFound));
}

TEST_F(DirectoryTest, FullIndexEveryNameFound) {
  // Entry i gets node 1000 + i: i = 7 gives n0007 and node 1007, sought below as N0007.
  for (uint64_t i = 0; i < kLeafCapacity; ++i) add(1000 + i, fmt::format("n{:04}", i));
  // Confirms the setup: the lookups below must work on a page with no room left.
  ASSERT_TRUE(index_.IsFull());
  auto d = load();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  for (uint64_t i = 0; i < kLeafCapacity; ++i) {
    auto id = d->Lookup(fmt::format("N{:04}", i));
    ASSERT_TRUE(id.has_value()) << i << ": " << id.error().Text();
    ASSERT_EQ(*id, 1000 + i);
  }
}

TEST_F(DirectoryTest, LoadErrorsReturnedUnchanged) {
  add(100, "a");
  const Bytes entries = entryPlaintext();
  const Bytes index = indexPlaintext();
  Bytes badEntries = entries;
  badEntries[7] = 'X';  // magic
  Bytes badIndex = index;
  badIndex[22] = 1;  // reserved
  // One byte less than the fixture's salt.
  const Bytes shortSalt(31, 0x17);
  const crypto::Suite& s = crypto::DefaultSuite();

  struct Case {
    const char* label;
    base::Result<Directory> got;
    base::Error want;
  };
  // Rows with several faults fix the order of the checks: the short salt is reported ahead of both
  // bad plaintexts, and the bad entry block ahead of the bad index page. The last row passes a
  // well-formed page of the wrong kind.
  Case cases[] = {
      {"entry block", LoadDirectory(s, treeKey_, salt_, kDirNode, badEntries, index),
       block::ErrTypeStructure},
      {"index page", LoadDirectory(s, treeKey_, salt_, kDirNode, entries, badIndex),
       ErrReservedZone},
      {"entry block first", LoadDirectory(s, treeKey_, salt_, kDirNode, badEntries, badIndex),
       block::ErrTypeStructure},
      {"index key first", LoadDirectory(s, treeKey_, shortSalt, kDirNode, badEntries, badIndex),
       crypto::ErrSaltLength},
      {"index page as entry block", LoadDirectory(s, treeKey_, salt_, kDirNode, index, index),
       block::ErrTypeStructure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_TRUE(base::Is(c.got.error(), c.want)) << c.got.error().Text();
  }
}

}  // namespace
}  // namespace velmorfs::namespace_
