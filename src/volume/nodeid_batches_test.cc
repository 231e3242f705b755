// NodeID batches: the reservation superblock, when a batch is reserved or
// refilled, and the batch inside a rebase.

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "commit/superblock.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {
namespace {

// Exercises the reservation of NodeID ranges end to end: tests create names through the public
// Volume, move the batch bounds under the write lock, then read the published superblocks back.
// The evidence is mostly the superblock chain: the sequence number counts publications, the
// reservation flag tells a reservation from an ordinary publication, and the previous-block
// address gives their order. Bounds are shifted only after a first creation has reserved a real
// batch, so the NodeIDs handed out stay inside a range this volume holds.
class NodeIdBatchesTest : public ::testing::Test {
 protected:
  // A NodeID from the reserved batch, as a rebase takes one.
  base::Result<uint64_t> takeReserve() {
    // Taking a NodeID advances the batch's next value, so it runs under the write lock like the
    // engine's own allocations.
    return internals(*v).withWriteLock([](engine& e) { return e.pub().prendreNodeIDReserve(); });
  }
  // Sets the reserved batch to [next, fin).
  void setBatch(uint64_t next, uint64_t end) {
    // Keep next <= end: the refill test subtracts them as unsigned values, so a reversed pair
    // would look like a huge remainder. Equal bounds mean an empty batch.
    internals(*v).withWriteLock([&](engine& e) {
      e.pub().lotProchain() = next;
      e.pub().lotFin() = end;
    });
  }
  commit::Superblock superblockAt(base::ByteView addr) {
    // A gtest ASSERT needs a function returning void, so a failed read goes to base::Fatal
    // instead.
    auto sb = internals(*v).superblockReads().readSuperblock(base::Background(), addr);
    if (!sb) base::Fatal(sb.error().Text());
    return *sb;
  }

  // Declared before the volume because the volume is mounted from it; members are destroyed in
  // reverse, so the volume's reference goes first.
  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v = fixture.Mount();
};

TEST_F(NodeIdBatchesTest, FirstCreationPublishesAReservationSuperblock) {
  const commit::RootValue before = fixture.Root();
  const commit::Superblock sbBefore = superblockAt(before.Addr);
  // An end of 0 means nothing was reserved yet: mounting alone takes no batch.
  EXPECT_EQ(internals(*v).publicationState().lotFin, 0u);

  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_TRUE(f) << f.error().Text();
  const commit::RootValue head = fixture.Root();
  EXPECT_EQ(head.Sequence, before.Sequence + 1);
  const commit::Superblock sb = superblockAt(head.Addr);
  EXPECT_NE(sb.Features.Compat & commit::kCompatReservation, 0u);
  EXPECT_EQ(sb.PrevBlock, before.Addr);
  // A reservation only moves the NodeID counter; the inode tree stays as it was, and "f" itself is
  // still pending.
  EXPECT_EQ(sb.InodeRoot, sbBefore.InodeRoot);
  EXPECT_EQ(*f, sbBefore.NextNodeID);
  // The batch is [f, f + 1024), and the superblock's next NodeID is its excluded end.
  EXPECT_EQ(sb.NextNodeID, *f + 1024);
  // Made on the current state with nothing pending: it became the base.
  EXPECT_EQ(internals(*v).etat().second, head.Addr);
  EXPECT_EQ(internals(*v).publicationState().baseJournal, head.Addr);
  EXPECT_EQ(internals(*v).publicationState().racineConnue(),
            std::make_pair(head.Addr, head.Sequence));

  // The next creations take the batch without publishing.
  auto g = v->Mkdir(fixture.ctx, inode::kRootNodeID, "g");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, *f + 1);
  EXPECT_EQ(fixture.Root(), head);
  // "f" took the first NodeID and "g" the second, so the next is f + 2 while the end has not
  // moved.
  EXPECT_EQ(internals(*v).publicationState().lotProchain, *f + 2);
  EXPECT_EQ(internals(*v).publicationState().lotFin, *f + 1024);
}

TEST_F(NodeIdBatchesTest, UsedUpBatchPublishesPendingChangesBeforeReserving) {
  // The cause is attached to the context only while perf tracing is active, and the log check
  // below looks for it.
  PerfForTests perf(true);
  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_TRUE(f);
  const commit::RootValue before = fixture.Root();
  auto l = internals(*v).publicationState();
  // Empties the batch while "f" is still pending, so the next allocation must flush before it
  // reserves.
  setBatch(l.lotFin, l.lotFin);

  base::LogCapture journal;
  auto g = v->Create(fixture.ctx, inode::kRootNodeID, "g");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_NE(journal.Text().find("[perf] publication avant-reservation — "), std::string::npos)
      << journal.Text();

  // The head is the reservation, made on the publication of "f".
  const commit::RootValue head = fixture.Root();
  // Two steps, not three: the flush may already refill the empty batch, and the allocation checks
  // the bounds again before reserving by itself.
  EXPECT_EQ(head.Sequence, before.Sequence + 2);
  const commit::Superblock reservation = superblockAt(head.Addr);
  EXPECT_NE(reservation.Features.Compat & commit::kCompatReservation, 0u);
  const commit::Superblock publication = superblockAt(reservation.PrevBlock);
  EXPECT_EQ(publication.Features.Compat & commit::kCompatReservation, 0u);
  EXPECT_EQ(publication.PrevBlock, before.Addr);
  EXPECT_EQ(*g, publication.NextNodeID);
  EXPECT_EQ(internals(*v).etat().second, head.Addr);
  EXPECT_EQ(internals(*v).publicationState().records, 1u);  // only "g"

  // "f" is published; "g" is served from the pending changes.
  std::shared_ptr<Volume> other = fixture.Mount();
  EXPECT_EQ(other->Lookup(fixture.ctx, inode::kRootNodeID, "f").value_or(0), *f);
  EXPECT_FALSE(other->Lookup(fixture.ctx, inode::kRootNodeID, "g"));
  EXPECT_EQ(v->Lookup(fixture.ctx, inode::kRootNodeID, "g").value_or(0), *g);
}

// The threshold is strict: 127 left refills, 128 does not. An exhausted batch, 0 left with a
// nonzero end, refills too, unlike one never reserved.
TEST_F(NodeIdBatchesTest, RefillAfterPublicationBelow128) {
  struct Case {
    uint64_t remaining;
    bool refilled;
  } cases[] = {{127, true}, {128, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining);
    // Each round needs a pending change for the flush to publish, and a name of its own since all
    // rounds share one volume.
    ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f" + std::to_string(c.remaining)));
    const auto l = internals(*v).publicationState();
    setBatch(l.lotFin - c.remaining, l.lotFin);
    // An Error converts to true on failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(v->Flush(fixture.ctx));
    const auto after = internals(*v).publicationState();
    const commit::Superblock head = superblockAt(fixture.Root().Addr);
    if (c.refilled) {
      EXPECT_EQ(after.lotFin - after.lotProchain, 1024u);
      EXPECT_NE(head.Features.Compat & commit::kCompatReservation, 0u);
      // The refill ran with nothing left pending, so its superblock was installed as the current
      // state.
      EXPECT_EQ(internals(*v).etat().second, fixture.Root().Addr);
    } else {
      EXPECT_EQ(after.lotFin, l.lotFin);
      EXPECT_EQ(head.Features.Compat & commit::kCompatReservation, 0u);
    }
  }
}

TEST_F(NodeIdBatchesTest, NoRefillOverQuotaButCreationStillReserves) {
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  store::Quota q;
  q.Etat = "depassement";
  fixture.mem.SetQuota(q);
  // The engine decides from the quota state it knows, so the new one must be fetched before the
  // flush.
  ASSERT_FALSE(v->RafraichirQuota(fixture.ctx));

  const auto l = internals(*v).publicationState();
  // One NodeID left is well under 128, so only the quota can explain the missing refill.
  setBatch(l.lotFin - 1, l.lotFin);
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_EQ(internals(*v).publicationState().lotFin, l.lotFin);

  auto g = v->Create(fixture.ctx, inode::kRootNodeID, "g");  // the last one
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, l.lotFin - 1);
  const uint64_t before = fixture.Root().Sequence;
  // The batch is now empty and "g" pending: the flush skips its refill over quota, then the
  // allocation reserves directly, a path that does not consult the quota.
  auto h = v->Create(fixture.ctx, inode::kRootNodeID, "h");
  ASSERT_TRUE(h) << h.error().Text();
  // "g" published first, then the reservation.
  EXPECT_EQ(fixture.Root().Sequence, before + 2);
  EXPECT_EQ(internals(*v).publicationState().lotFin - *h, 1024u);
}

TEST_F(NodeIdBatchesTest, RebaseTakesFromTheBatchAndNeverReserves) {
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  const auto l = internals(*v).publicationState();
  setBatch(l.lotFin - 2, l.lotFin);
  const commit::RootValue before = fixture.Root();
  EXPECT_EQ(takeReserve().value_or(0), l.lotFin - 2);
  EXPECT_EQ(takeReserve().value_or(0), l.lotFin - 1);
  // The end is excluded, so the third request finds next == end and gets an error where an
  // ordinary creation would have published a reservation.
  auto r = takeReserve();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRebaseBatchExhausted)) << r.error().Text();
  EXPECT_EQ(fixture.Root(), before);
}

// With changes pending, the reservation is published but not installed: the
// next publication meets it as a moved head and builds on it.
TEST_F(NodeIdBatchesTest, ReservationWhileChangesPendLeavesTheBase) {
  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_TRUE(f);
  const base::Bytes base = internals(*v).etat().second;
  ASSERT_EQ(internals(*v).publicationState().baseJournal, base);

  // Called directly, without the flush that an allocation would do first; that is how a
  // reservation comes to meet pending changes.
  ASSERT_FALSE(
      internals(*v).withWriteLock([&](engine& e) { return e.pub().reserverLot(fixture.ctx); }));
  const commit::RootValue reservation = fixture.Root();
  EXPECT_NE(reservation.Addr, base);
  EXPECT_EQ(internals(*v).etat().second, base);
  EXPECT_EQ(internals(*v).publicationState().baseJournal, base);
  EXPECT_EQ(internals(*v).publicationState().records, 1u);

  ASSERT_FALSE(v->Flush(fixture.ctx));
  const commit::Superblock head = superblockAt(fixture.Root().Addr);
  // The reservation left a full batch of 1024, so this flush triggers no refill and the head is
  // the publication itself.
  EXPECT_EQ(head.PrevBlock, reservation.Addr);
  // The publication must not take the counter back below the reserved range, or those NodeIDs
  // could be handed out twice.
  EXPECT_GE(head.NextNodeID, superblockAt(reservation.Addr).NextNodeID);
  std::shared_ptr<Volume> other = fixture.Mount();
  EXPECT_EQ(other->Lookup(fixture.ctx, inode::kRootNodeID, "f").value_or(0), *f);
}

}  // namespace
}  // namespace velmorfs::volume
