// The conflict copy of a file: same contents and attributes, holes kept, a
// NodeID of the reserved batch and a key of its own.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/derive.h"
#include "inode/inode.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/samples_test.h"

namespace velmorfs::volume {
namespace {

using base::Bytes;
// The same block size by which copier counts a file's blocks, so offsets in the cases fall on
// known block indices.
constexpr size_t kBlock = 65'536;

// Builds files through the mounted volume's public calls, then goes through its internals to copy
// them and to open single blocks under a chosen key.
class ConflictCopyTest : public ::testing::Test {
 protected:
  ConflictCopyTest() : v_(fixture_.Mount()) {}

  // A file with `bytes` written at each offset given (the rest holes).
  inode::Inode file(std::string_view name, const std::vector<std::pair<uint64_t, Bytes>>& writes) {
    auto f = v_->Create(fixture_.ctx, kRoot, name);
    // A helper that returns a value cannot use ASSERT_, so a failed setup stops here.
    if (!f) base::Fatal(f.error().Text());
    for (const auto& [offset, bytes] : writes) {
      if (base::Error err = v_->WriteAt(fixture_.ctx, *f, bytes, offset).Err) {
        base::Fatal(err.Text());
      }
    }
    auto ino = v_->InodeOf(fixture_.ctx, *f);
    if (!ino) base::Fatal(ino.error().Text());
    return *ino;
  }
  Bytes contents(const inode::Inode& ino) {
    if (ino.RealSize == 0) return {};
    Bytes out(ino.RealSize);
    const IoCount c = internals(*v_).files().readAtInode(base::Background(), ino, out, 0);
    EXPECT_FALSE(c.Err) << c.Err.Text();
    // A short read shortens the result, so the comparison fails on length instead of looking at
    // bytes that were never read.
    out.resize(c.N);
    return out;
  }
  // Block i of `ino` opened with the key of `keyOf`'s file and NodeID.
  base::Result<Bytes> openBlock(const inode::Inode& ino, uint64_t i, const inode::Inode& keyOf) {
    // The address comes from `ino` and the key from `keyOf`, so passing two different inodes shows
    // whether one file's key opens the other's block. The derivation takes the same inputs as
    // copier's: file key, salt, NodeID, index and block generation.
    VELMORFS_ASSIGN_OR_RETURN(const Bytes a,
                              internals(*v_).files().blockAddr(base::Background(), ino, i));
    VELMORFS_ASSIGN_OR_RETURN(const base::Secret k, internals(*v_).files().fileKey(keyOf));
    VELMORFS_ASSIGN_OR_RETURN(
        const crypto::Derived kb,
        crypto::DeriveBlockKey(crypto::DefaultSuite(), k.View(), fixture_.salt, keyOf.NodeID, i,
                               keyOf.BlockGeneration));
    return internals(*v_).files().readBlockWith(base::Background(), a, kb);
  }
  // The conflict copy of `ino`, under the write lock as a publication makes it.
  base::Result<std::pair<uint64_t, store::Address>> conflictCopy(const inode::Inode& ino) {
    return internals(*v_).withWriteLock(
        [&](engine& e) -> base::Result<std::pair<uint64_t, store::Address>> {
          VELMORFS_ASSIGN_OR_RETURN(formatter f, e.currentFormatter());
          return e.sync().copier(fixture_.ctx, f, ino);
        });
  }
  base::Result<inode::Inode> copy(const inode::Inode& ino) {
    auto c = conflictCopy(ino);
    if (!c) return base::Fail(c.error());
    // The copy has no directory entry and is not published, so its inode is read by the address
    // copier returned, not looked up by NodeID.
    auto plain =
        internals(*v_).tree().readNode(base::Background(), c->second, testing::kDefaultGeneration);
    if (!plain) return base::Fail(plain.error());
    auto copied = inode::Unmarshal(**plain);
    if (copied) {
      // The NodeID given back must be the one stored in the inode, since a caller names the copy
      // in a folder by it.
      EXPECT_EQ(copied->NodeID, c->first);
    }
    return copied;
  }

  // Declared before v_, so that it exists when the constructor mounts the volume and outlives the
  // test's reference to it.
  testing::VolumeFixture fixture_;
  std::shared_ptr<Volume> v_;
};

TEST_F(ConflictCopyTest, ACopyKeepsContentsHolesAndAttributesUnderAKeyOfItsOwn) {
  // copier takes its NodeID from the reserved batch and does not reserve one itself; this
  // reservation serves all the cases.
  ASSERT_FALSE(
      internals(*v_).withWriteLock([&](engine& e) { return e.pub().reserverLot(fixture_.ctx); }));
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, Bytes>> writes;
    std::vector<uint64_t> written;  // block indices; the others are holes
  };
  // The last case ends at byte 14 * 65536 + 9, so it spans 15 blocks, of which 12 are holes.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one short block", {{0, Bytes(100, 0x61)}}, {0}},
      // Blocks 0 and 3 written, 1 and 2 holes; block 14 lies under the
      // first indirect block.
      {"sparse, past the direct pointers",
       {{0, Bytes(kBlock, 0x11)}, {3 * kBlock + 10, Bytes(7, 0x33)}, {14 * kBlock, Bytes(9, 0x44)}},
       {0, 3, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inode::Inode ours = file(c.name, c.writes);
    // Only this in-memory inode changes. copier works from the inode it is handed, so these
    // attributes must reach the copy without being written to the volume.
    ours.Xattrs.push_back({"user.note", Bytes{1, 2, 3}});
    ours.ModePOSIX = 0640;
    ours.UID = 501;
    // Taken before the copy, which uses up the batch's next NodeID.
    const auto batch = internals(*v_).publicationState();
    auto copied = copy(ours);
    ASSERT_TRUE(copied.has_value()) << copied.error().Text();

    EXPECT_EQ(copied->NodeID, batch.lotProchain);  // the batch's next
    EXPECT_EQ(copied->LinkCount, 1u);
    EXPECT_EQ(copied->RealSize, ours.RealSize);
    EXPECT_EQ(copied->Created, ours.Created);
    EXPECT_EQ(copied->Modified, ours.Modified);
    EXPECT_EQ(copied->ModePOSIX, 0640u);
    EXPECT_EQ(copied->UID, 501u);
    EXPECT_EQ(copied->Xattrs, ours.Xattrs);
    EXPECT_EQ(copied->BlockGeneration, ours.BlockGeneration);
    EXPECT_NE(copied->WrappedKey, ours.WrappedKey);
    EXPECT_EQ(contents(*copied), contents(ours));

    // Rounds up to whole blocks: 100 bytes give one block, an empty file gives none and skips the
    // loop.
    for (uint64_t i = 0; i < (ours.RealSize + kBlock - 1) / kBlock; ++i) {
      SCOPED_TRACE(i);
      auto a = internals(*v_).files().blockAddr(base::Background(), *copied, i);
      ASSERT_TRUE(a.has_value());
      // The expected holes come from the case's own list, so a block lost from both the file and
      // the copy would still show.
      const bool hole = std::ranges::count(c.written, i) == 0;
      EXPECT_EQ(a->empty(), hole);
      if (hole) continue;
      EXPECT_NE(*a, *internals(*v_).files().blockAddr(base::Background(), ours, i));
      // Its own key opens it; the file's does not.
      EXPECT_TRUE(openBlock(*copied, i, *copied).has_value());
      // Block keys depend on the file key and the NodeID together, so this would open only if
      // copier had sealed the block with the original's pair.
      EXPECT_FALSE(openBlock(*copied, i, ours).has_value());
    }
  }
}

TEST_F(ConflictCopyTest, OnlyAFileIsCopiedAndOnlyFromTheReservedBatch) {
  const inode::Inode f = file("f.txt", {{0, Bytes(10, 1)}});
  auto dir = v_->Mkdir(fixture_.ctx, kRoot, "d");
  ASSERT_TRUE(dir.has_value());
  auto d = v_->InodeOf(fixture_.ctx, *dir);
  ASSERT_TRUE(d.has_value());

  struct Case {
    const char* name;
    // References, not copies: f, *d and the error constants all outlive the table.
    const inode::Inode& ino;
    bool reserve;
    const base::Error& want;
  };
  const Case cases[] = {
      {"a directory", *d, true, ErrCopyNotFile},
      {"no NodeID left in the batch", f, false, ErrRebaseBatchExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty batch, whatever the mount or the case before it left there.
    internals(*v_).withWriteLock(
        [](engine& e) { e.pub().lotProchain() = e.pub().lotFin(); });  // used up
    // With NodeIDs available again, the directory's refusal can only come from its type; the file
    // case keeps the batch empty.
    if (c.reserve) {
      ASSERT_FALSE(internals(*v_).withWriteLock(
          [&](engine& e) { return e.pub().reserverLot(fixture_.ctx); }));
    }
    auto r = conflictCopy(c.ino);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Text();
  }
}

}  // namespace
}  // namespace velmorfs::volume
