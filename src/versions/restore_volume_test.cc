// The restore of the whole volume: one superblock over the head whose tree
// is the version's, its refusals, and the bring-back from quarantine.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "inode/table.h"
#include "store/errors.h"
#include "versions/fixture_test.h"
#include "versions/restore.h"
#include "versions/restore_test.h"
#include "versions/restored_names.h"
#include "volume/errors.h"
#include "volume/time_zone_test.h"

namespace velmorfs::versions {
namespace {

using namespace std::chrono_literals;
using Op = testing::MemStore::Op;

// A file "f" holding "v1" in version v1, "v2" in version v2 (the head).
class RestoreVolumeTest : public ::testing::Test {
 protected:
  // The clock moves one minute between the two flushes so that the versions carry different
  // timestamps. A signer is set up by default because the first test checks the stored signature.
  explicit RestoreVolumeTest(VolumeSetup s = {.signer = true}) : m(s) {
    f = m.create(inode::kRootNodeID, "f");
    m.write(f, base::ToBytes("v1"));
    m.flush();
    v1 = m.head();
    m.clock.Advance(1min);
    m.write(f, base::ToBytes("v2"));
    m.flush();
    v2 = m.head();
  }

  // Builds a new Restoration for each call, so nothing carries over between two restores except
  // the state of the volume itself.
  base::Result<ResultatRestauration> restore(base::ByteView version, bool bringBack = false) {
    return Restoration(*m.v).RestaurerVolume(m.ctx, version, kThirtyDays, bringBack);
  }

  MountedVolume m;
  uint64_t f = 0;
  base::Bytes v1, v2;
};

TEST_F(RestoreVolumeTest, RankOneComesBackAndRestoringTheNewRankOneUndoesIt) {
  const commit::Superblock before = m.headSuperblock();
  // Read before the restore, to have v1's inode root at hand for the comparisons below.
  const commit::Superblock version = volume::PublishedTrees(*m.v).readSuperblock(m.ctx, v1).value();
  m.clock.Advance(1min);

  base::Result<ResultatRestauration> r = restore(v1);
  ASSERT_TRUE(r) << r.error().Text();
  // The address in the result, the mounted volume's head and the reference in the store must all
  // name the same superblock.
  EXPECT_EQ(r->Adresse, m.head());
  EXPECT_EQ(m.mem.PeekRef(m.container)->Value, m.head());
  // Restoring the volume swaps the whole tree and handles no file one by one, and no bring-back
  // was asked for, so these counts stay at zero.
  EXPECT_EQ(r->traitees() + r->Renommes + r->Ramenes, 0);
  EXPECT_EQ(readFile(m, "f"), "v1");

  // The new superblock: the version's tree over the head, signed.
  const commit::Superblock sb = m.headSuperblock();
  // The tree goes back to v1 but the chain goes forward: the new superblock sits on v2, and its
  // commit counter is one above the head's.
  EXPECT_EQ(sb.InodeRoot, version.InodeRoot);
  EXPECT_EQ(sb.PrevBlock, v2);
  EXPECT_EQ(sb.PrevGeneration, before.TreeGeneration);
  EXPECT_EQ(sb.TreeGeneration, before.TreeGeneration);
  EXPECT_EQ(sb.CommitCounter, before.CommitCounter + 1);
  // The next node number must not go back with the tree, or numbers given out since v1 could be
  // used a second time.
  EXPECT_GE(sb.NextNodeID, before.NextNodeID);
  EXPECT_GT(sb.NextNodeID, f);
  EXPECT_EQ(sb.TimestampSec,
            std::chrono::floor<std::chrono::seconds>(m.clock.Now()).time_since_epoch().count());
  EXPECT_EQ(sb.Salt, m.salt);
  EXPECT_NE(sb.Features.Compat & commit::kRestoreCompat, 0u);
  EXPECT_EQ(sb.Features.Compat & commit::kCompatReservation, 0u);

  // The state before is rank 1; restoring it undoes the restore.
  VersionList list = m.catalog().Versions(m.ctx, kThirtyDays).value();
  // Index 0 is the restored head, so the state it replaced is at index 1.
  ASSERT_GE(list.Versions.size(), 2u);
  EXPECT_EQ(list.Versions[1].Adresse, v2);
  base::Result<ResultatRestauration> result = restore(v2);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(readFile(m, "f"), "v2");
  // Undoing adds a third state rather than dropping the restore: the superblock below the new head
  // is the one the first restore published.
  EXPECT_EQ(m.prevOf(m.head()), r->Adresse);

  // Published for good: a fresh mount reads the same, and the restore's
  // superblock as stored carries this device's signature.
  m.remount();
  EXPECT_EQ(readFile(m, "f"), "v2");
  const commit::Superblock readBack =
      volume::PublishedTrees(*m.v).readSuperblock(m.ctx, r->Adresse).value();
  // The expected signature is recomputed: the superblock read back is marshalled with a
  // zero-filled signature of the suite's length, and SignedBytes of that result is signed again.
  const base::Bytes zero(static_cast<size_t>(crypto::DefaultSuite().SignatureLen), 0);
  const base::Bytes plain = readBack.Marshal(crypto::DefaultSuite(), zero).value();
  EXPECT_EQ(readBack.Signature, TestSignature(commit::SignedBytes(plain).value()));
  EXPECT_EQ(readBack.InodeRoot, version.InodeRoot);
}

// With a journal, "v2" is written but not flushed when the restore starts. It must not be lost:
// the restore publishes it in a superblock of its own, below the restored one.
TEST(RestoreVolumePendingTest, PendingChangesArePublishedFirstAndEndUpAtRankOne) {
  MountedVolume j(VolumeSetup{.journal = true});
  const uint64_t n = j.create(inode::kRootNodeID, "f");
  j.write(n, base::ToBytes("v1"));
  j.flush();
  const base::Bytes version = j.head();
  j.write(n, base::ToBytes("v2"));  // pending

  base::Result<ResultatRestauration> r =
      Restoration(*j.v).RestaurerVolume(j.ctx, version, kThirtyDays, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(readFile(j, "f"), "v1");
  const base::Bytes rank1 = j.prevOf(j.head());
  // If the pending write had been dropped, the superblock below the head would be the restored
  // version itself.
  EXPECT_NE(rank1, version);
  EXPECT_EQ(j.catalog().LireVersion(j.ctx, rank1, "f", 0, 0, kThirtyDays).value().Content,
            base::ToBytes("v2"));
  // The pending changes were published as part of the restore.
  auto sb = volume::PublishedTrees(*j.v).readSuperblock(j.ctx, rank1).value();
  EXPECT_NE(sb.Features.Compat & commit::kRestoreCompat, 0u);
}

TEST_F(RestoreVolumeTest, TheCurrentStateIsRefused) {
  // Two superblocks over the head with its tree.
  const std::vector<store::Address> chain = m.writeChain(2);
  for (const store::Address& a : chain) {
    SCOPED_TRACE(a == chain.back() ? "the head" : "an older version with the head's tree");
    // An unchanged count of swaps shows that the refusal comes before any attempt to move the
    // head.
    const uint64_t before = m.mem.Calls(Op::kCompareAndSwap);
    base::Result<ResultatRestauration> r = restore(a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), volume::ErrCurrentVersion));
    EXPECT_EQ(m.mem.Calls(Op::kCompareAndSwap), before);
  }
}

TEST_F(RestoreVolumeTest, AnotherDevicesPublicationBeforeTheSwapIsNeverReplaced) {
  // Armed for the next swap, counted from those already made: after 3 swaps it fires before the
  // 4th. The reference then moves to v1 just before the restore tries to replace it.
  m.mem.BeforeCall(Op::kCompareAndSwap, m.mem.Calls(Op::kCompareAndSwap) + 1,
                   [&] { m.mem.ForceRef(m.container, v1); });
  const base::Bytes head = m.head();
  base::Result<ResultatRestauration> r = restore(v1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), volume::ErrVolumeChangeRestore));
  // The restored superblock never became the head: the volume holds the
  // head it had, or the other device's publication once a reload saw it.
  EXPECT_TRUE(m.head() == head || m.head() == v1);
  // The store's reference still holds what the other device put there, so the restore's swap did
  // not go through.
  EXPECT_EQ(m.mem.PeekRef(m.container)->Value, v1);
}

TEST_F(RestoreVolumeTest, AnotherDevicesEarlierPublicationIsReloadedAndKeptBelowTheRestore) {
  const commit::Superblock base = m.headSuperblock();
  const base::Secret k = m.treeKey();
  // Writes one superblock over the current head directly in the store, dated 60 seconds later. The
  // mounted volume does not know of it when the restore starts.
  auto other = testing::WriteSuperblockChain(
      m.ctx, m.mem, crypto::DefaultSuite(), m.random, k.View(), base, m.head(), 1,
      [&](int, commit::Superblock& sb) { sb.TimestampSec = base.TimestampSec + 60; });
  ASSERT_TRUE(other) << other.error().Text();
  m.mem.ForceRef(m.container, other->back());

  base::Result<ResultatRestauration> r = restore(v1);
  ASSERT_TRUE(r) << r.error().Text();
  // The restore has to build on the other device's superblock; building on the head held in memory
  // would cut that publication out of the chain.
  EXPECT_EQ(m.headSuperblock().PrevBlock, other->back());
  EXPECT_EQ(readFile(m, "f"), "v1");
}

TEST_F(RestoreVolumeTest, AVersionOfAnotherKeyGenerationIsRefused) {
  const commit::Superblock old = volume::PublishedTrees(*m.v).readSuperblock(m.ctx, v1).value();
  // Of the two superblocks, the older one (i == 0) gets the previous generation. It also takes
  // v1's inode root, so that its tree differs from the head's and the refusal cannot be the one
  // for the current version.
  const std::vector<store::Address> chain = m.writeChain(2, [&](int i, commit::Superblock& sb) {
    if (i == 0) {
      sb.TreeGeneration = kGeneration - 1;
      sb.InodeRoot = old.InodeRoot;
    }
  });
  base::Result<ResultatRestauration> r = restore(chain.front());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), volume::ErrVersionOfOtherGeneration));
  EXPECT_EQ(m.head(), chain.back());
}

TEST(RestoreReadOnlyTest, BothRestoresFailBeforeAnyStoreCall) {
  MountedVolume m(VolumeSetup{.journal = true});
  const uint64_t n = m.create(inode::kRootNodeID, "f");
  m.flush();
  const base::Bytes version = m.head();
  // This write goes to the journal through RendreDurable, not into a published version. That
  // leaves a journal block to delete, which is what makes the next mount read-only.
  m.write(n, base::ToBytes("garde"));
  ASSERT_FALSE(m.v->RendreDurable(m.ctx));
  const std::optional<store::RefValue> journal = m.mem.PeekWAL(m.container, kMe);
  ASSERT_TRUE(journal.has_value());
  // A journal block gone from the store: the next mount serves read-only.
  ASSERT_FALSE(m.mem.Delete(m.ctx, journal->Value));
  m.remount();
  ASSERT_TRUE(m.v->LectureSeule().first);

  // The mount's wake-up subscription may start at any moment on its own task.
  const uint64_t calls = m.mem.CallsBesidesWakeUps();
  Restoration rest(*m.v);
  base::Result<ResultatRestauration> r = rest.RestaurerVolume(m.ctx, version, kThirtyDays, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), volume::ErrReadOnly));
  // The file exists in this version, so the error can only come from the read-only check and not
  // from a missing path.
  r = rest.RestaurerChemin(m.ctx, version, "/f", kThirtyDays, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), volume::ErrReadOnly));
  EXPECT_EQ(m.mem.CallsBesidesWakeUps(), calls);
}

TEST(RestoreBringBackTest, ReportsThroughTheResultOnly) {
  // POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC, which gives the
  // "+01:00" checked below.
  const volume::scopedTimeZone tz("CET-1");
  struct Case {
    std::string name;
    bool history;
    base::Error failure;
    int64_t broughtBack;
    bool refuse, failed;
    std::string line;
  } cases[] = {
      {"brought back", true, {}, 7, false, false, ""},
      {"no history",
       false,
       {},
       0,
       false,
       true,
       "volume: retour de quarantaine: volume: magasin sans retour de quarantaine"},
      {"refused to this device", true, store::ErrRefusedForDevice, 0, true, false,
       "volume: retour de quarantaine refuse a ce poste — le gestionnaire du volume doit le "
       "demander"},
      {"failed", true, store::ErrRateCapped, 0, false, true,
       "volume: retour de quarantaine: store: debit plafonne"},
  };
  // In all four cases the restore itself succeeds; only the counts, the flags and the log line
  // differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedVolume m(VolumeSetup{.history = c.history});
    const base::Bytes version = m.publish("a");
    // Taken before the second publication, so it is the timestamp of the version restored.
    // Publishing "b" makes that version an older one, as the current one would be refused.
    const base::TimePoint when = m.clock.Now();
    m.publish("b");
    if (m.history) {
      m.history->SetBroughtBack(c.broughtBack);
      m.history->Fail(c.failure);
    }
    // Created after both publications, so the lines searched below come from the restore.
    const base::LogCapture journal;
    base::Result<ResultatRestauration> r =
        Restoration(*m.v).RestaurerVolume(m.ctx, version, kThirtyDays, true);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Ramenes, c.broughtBack);
    EXPECT_EQ(r->RamenerRefuse, c.refuse);
    EXPECT_EQ(r->RamenerEchoue, c.failed);
    EXPECT_NE(journal.Text().find("volume: restauration du volume a la version du " +
                                  horodatageRFC3339(when)),
              std::string::npos);
    EXPECT_NE(horodatageRFC3339(when).find("+01:00"), std::string::npos);
    if (!c.line.empty()) {
      EXPECT_NE(journal.Text().find(c.line), std::string::npos);
    }
    if (m.history) {
      // One call even when it fails: a refused or failed bring-back is not tried again.
      EXPECT_EQ(m.history->RamenerCalls(), 1);
      // Superblocks keep their time in whole seconds, so the hour is taken off the time rounded
      // down to the second.
      EXPECT_EQ(m.history->LastRamenerSince(), std::chrono::floor<std::chrono::seconds>(when) - 1h);
    }
  }
}

}  // namespace
}  // namespace velmorfs::versions
