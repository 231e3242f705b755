// Node leases between devices: the collaborator on two devices' views of one
// store, then the volume's side of them (mount, close, crash).

#include "volume/bail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/log.h"
#include "crypto/derive.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "lease/errors.h"
#include "store/errors.h"
#include "testing/store/mem_device.h"
#include "testing/store/mem_store.h"
#include "testing/threads_asleep.h"
#include "testing/volume/volume_fixture.h"
#include "volume/devices_test.h"
#include "volume/errors.h"
#include "volume/samples_test.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using base::Bytes;
using std::chrono::seconds;
using Op = testing::MemStore::Op;

// Both collaborators take tokens from the same suite and salt, so a_ and b_ compete for the same
// lease when they name the same node. One manual clock drives the release timers and the store's
// expiry, so time moves only when a test advances it.
class NodeLeasesTest : public ::testing::Test {
 protected:
  NodeLeasesTest() {
    store_.Leases().SetClock(clock_);
    a_.initBaux(storeA_, crypto::DefaultSuite(), salt_);
    b_.initBaux(storeB_, crypto::DefaultSuite(), salt_);
  }

  // Asks the store rather than a_ or b_, so a lease that a device has already dropped from its
  // maps still counts until the store lets it go. The token has to be derived exactly as
  // nodeLeases derives it, from the same suite and salt.
  size_t leasesOnNode(uint64_t node) {
    auto token = crypto::DeriveLeaseStable(crypto::DefaultSuite(), salt_, node);
    return store_.Leases().Holders(*token).size();
  }

  // The order of these members matters. The context needs the clock and the devices need the
  // store, while a_ and b_ refer to everything above them. Destruction runs in reverse, so the
  // tasks of a_ and b_ are joined while the stores, the salt and the counters still exist.
  base::ManualClock clock_;
  const base::Context ctx_ = base::Background(clock_);
  const Bytes salt_ = Bytes(32, 0x3C);
  testing::MemStore store_;
  testing::MemDevice storeA_{store_, Bytes(32, 0xA1)};
  testing::MemDevice storeB_{store_, Bytes(32, 0xB2)};
  std::atomic<int32_t> aReturnA_{0}, aReturnB_{0};
  nodeLeases a_{clock_, aReturnA_};
  nodeLeases b_{clock_, aReturnB_};
};

TEST_F(NodeLeasesTest, ANodeHeldByOneDeviceIsRefusedToTheOther) {
  // A base::Error that tests false means success, hence ASSERT_FALSE on calls that must work.
  ASSERT_FALSE(a_.AcquerirBail(ctx_, 7));
  const base::Error err = b_.AcquerirBail(ctx_, 7);
  EXPECT_TRUE(base::Is(err, store::ErrLeaseHeld)) << err.Text();
  EXPECT_TRUE(a_.BailDetenu(7));
  EXPECT_FALSE(b_.BailDetenu(7));
  // Another node is free.
  EXPECT_FALSE(b_.AcquerirBail(ctx_, 8));
  // The refused attempt must not have added a second holder to the token.
  EXPECT_EQ(leasesOnNode(7), 1u);
}

TEST_F(NodeLeasesTest, TheLeaseGoesTenSecondsAfterTheLastAcquisition) {
  ASSERT_FALSE(a_.AcquerirBail(ctx_, 7));
  clock_.Advance(seconds(6));
  ASSERT_FALSE(a_.AcquerirBail(ctx_, 7));  // answered from the map, the delay starts again
  EXPECT_EQ(storeA_.Calls(Op::kAcquireLease), 1u);
  // The clock now reads 12 s. A delay counted from the first call would have ended at 10 s; the
  // one restarted at 6 s ends at 16 s, so the other device must still be refused.
  clock_.Advance(seconds(6));
  EXPECT_TRUE(base::Is(b_.AcquerirBail(ctx_, 7), store::ErrLeaseHeld));
  EXPECT_TRUE(a_.BailDetenu(7));

  clock_.Advance(seconds(4));  // 10 s after the last call
  // The release is made by a background task once the timer fires, so the store's side has to be
  // polled. The device's own answer can then be checked at once, because a lease leaves the maps
  // before it is released.
  ASSERT_TRUE(eventually([&] { return leasesOnNode(7) == 0; }));
  EXPECT_FALSE(a_.BailDetenu(7));
  EXPECT_FALSE(b_.AcquerirBail(ctx_, 7));
}

TEST_F(NodeLeasesTest, AnOpenCountedOnTheNodeKeepsTheLeasePastTheDelay) {
  // Long enough that the store's expiry does not depend on when the
  // renewals run.
  store_.Leases().SetDuration(seconds(300));
  ASSERT_FALSE(a_.AcquerirBail(ctx_, 7));
  // The uncounted acquisition above left a release due at 10 s. Counting an open has to override
  // it, and the 30 s advance would expose a timer that still released the lease.
  ASSERT_FALSE(a_.acquerir(ctx_, 7, true));
  clock_.Advance(seconds(30));
  a_.RelacherBail(7);  // an open still counts the node: nothing scheduled
  clock_.Advance(seconds(30));
  EXPECT_TRUE(a_.BailDetenu(7));
  // After 60 s, six times the release delay, not one release has reached the store.
  EXPECT_EQ(storeA_.Calls(Op::kReleaseLease), 0u);
  EXPECT_TRUE(base::Is(b_.AcquerirBail(ctx_, 7), store::ErrLeaseHeld));
}

TEST_F(NodeLeasesTest, ConcurrentAcquisitionsOfOneNodeMakeOneStoreCallAtATime) {
  struct Case {
    const char* name;
    base::Error firstCall;  // planned for the first store call
    bool waiterGivesUp;     // the waiter's context ends while it waits
    // wantWaiter is compared only when the waiter gives up; in the other cases the waiter must
    // succeed.
    base::Error wantFirst, wantWaiter;
    uint64_t wantCalls;
  };
  // In the second case the first store call fails with kCut, and the waiter does not inherit that
  // error: it makes call number two, which succeeds. That gives two calls, one after the other,
  // and a held node.
  const Case cases[] = {
      {"first succeeds: the waiter finds the lease held", {}, false, {}, {}, 1},
      {"first fails: the waiter tries on its own", kCut, false, kCut, {}, 2},
      {"the waiter's context ends", {}, true, {}, base::ErrCanceled, 1},
  };
  // Each case works on a fresh node (21, 22, 23). The clock never moves here, so a lease from an
  // earlier case is still held and would answer from the map without a store call.
  uint64_t node = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++node;
    // The call counter runs on across the cases, so the hook and the fault are planned for the
    // next call, before + 1, and the final check compares a difference.
    const uint64_t before = storeA_.Calls(Op::kAcquireLease);
    heldCall held;
    storeA_.BeforeCall(Op::kAcquireLease, before + 1, held.hook());
    if (c.firstCall) storeA_.FailCall(Op::kAcquireLease, before + 1, c.firstCall);

    auto first = std::async(std::launch::async, [&] { return a_.AcquerirBail(ctx_, node); });
    // The first acquisition must be inside the store before the waiter starts, otherwise the
    // waiter could be the one making the held call.
    ASSERT_TRUE(held.WaitEntered());
    auto [waiterCtx, cancel] = base::WithCancel(ctx_);
    auto waiter = std::async(std::launch::async,
                             [&, wctx = waiterCtx] { return a_.AcquerirBail(wctx, node); });
    // The waiter has reached its wait (it is right whenever it gets there).
    ASSERT_TRUE(testing::OtherThreadsAsleep());
    if (c.waiterGivesUp) {
      // The store call is still held at this point. If the wait ignored its context, get() would
      // block forever, because Resume only comes afterwards.
      cancel();
      const base::Error err = waiter.get();
      EXPECT_TRUE(base::Is(err, c.wantWaiter)) << err.Text();
    }
    held.Resume();
    const base::Error firstErr = first.get();
    if (c.wantFirst) {
      EXPECT_TRUE(base::Is(firstErr, c.wantFirst)) << firstErr.Text();
    } else {
      EXPECT_FALSE(firstErr) << firstErr.Text();
    }
    if (!c.waiterGivesUp) {
      const base::Error err = waiter.get();
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(storeA_.Calls(Op::kAcquireLease) - before, c.wantCalls);
    // Holds in all three cases: through the first caller when its call succeeds, even if the
    // waiter was cancelled, and through the waiter's own call when the first one fails.
    EXPECT_TRUE(a_.BailDetenu(node));
  }
}

TEST_F(NodeLeasesTest, ALeaseLostWhileCountedIsTakenBackInTheBackground) {
  base::LogCapture log;
  ASSERT_FALSE(a_.acquerir(ctx_, 7, true));
  // The first renewal, due one kRenewal (10 s) after the acquisition, reports the loss.
  storeA_.FailCall(Op::kRenewLease, 1, store::ErrLeaseLost);
  heldCall reacquisition;
  // Acquisition 1 is the one above, so number 2 is the background retake. Holding it inside the
  // store keeps the gap open long enough to see that the node is not held meanwhile.
  storeA_.BeforeCall(Op::kAcquireLease, 2, reacquisition.hook());

  clock_.Advance(seconds(10));  // the renewal learns the loss
  ASSERT_TRUE(reacquisition.WaitEntered());
  EXPECT_FALSE(a_.BailDetenu(7));
  reacquisition.Resume();
  ASSERT_TRUE(eventually([&] { return a_.BailDetenu(7); }));
  EXPECT_NE(log.Text().find("[velmorfs] bail 1 perdu: bail perdu: store: bail perdu — un autre "
                            "poste peut desormais prendre ce verrou"),
            std::string::npos)
      << log.Text();
  // The node is held again, still counted: no release is scheduled.
  clock_.Advance(seconds(20));
  // Twice the release delay has passed. A retake that had lost the count of the open would have
  // let the lease go by now.
  EXPECT_TRUE(a_.BailDetenu(7));
}

TEST_F(NodeLeasesTest, ALeaseLostWithoutAnOpenIsForgottenAndAFailedRetakeIsLogged) {
  base::LogCapture log;
  ASSERT_FALSE(a_.AcquerirBail(ctx_, 7));
  ASSERT_FALSE(a_.acquerir(ctx_, 8, true));
  // Call number 0 makes the renewals of both nodes fail, whichever of them renews first.
  storeA_.FailCall(Op::kRenewLease, 0, store::ErrLeaseLost);
  // Acquisitions 1 and 2 are the two above. Only node 8 is counted, so only node 8 may ask for a
  // third.
  storeA_.FailCall(Op::kAcquireLease, 3, store::ErrLeaseHeld);  // the retake of node 8

  clock_.Advance(seconds(10));
  ASSERT_TRUE(eventually([&] { return log.Text().find("non repris") != std::string::npos; }));
  EXPECT_NE(log.Text().find("[volume] bail du noeud 8 perdu et non repris : store: bail detenu "
                            "par un autre — l ecriture par l ouverture qui le tenait sera refusee"),
            std::string::npos)
      << log.Text();
  // Each lease renews on its own task: node 7's loss may come after node 8's
  // failed retake was logged.
  EXPECT_TRUE(eventually([&] { return !a_.BailDetenu(7); }));
  EXPECT_FALSE(a_.BailDetenu(8));
  ASSERT_FALSE(a_.fermer(ctx_));                    // joins the background work
  // The count is final only after fermer has joined the tasks; read earlier, it could miss a
  // retake still on its way.
  EXPECT_EQ(storeA_.Calls(Op::kAcquireLease), 3u);  // no retake of node 7
}

TEST_F(NodeLeasesTest, AfterClosingNoLeaseRemainsAndTheStoreIsNoLongerAsked) {
  ASSERT_FALSE(a_.AcquerirBail(ctx_, 7));
  // One node is uncounted with a release timer running, the other is counted by an open. Closing
  // must release both, whatever their counts.
  ASSERT_FALSE(a_.acquerir(ctx_, 8, true));
  ASSERT_FALSE(a_.fermer(ctx_));
  EXPECT_EQ(store_.Leases().Count(), 0u);
  EXPECT_FALSE(a_.BailDetenu(7));
  EXPECT_FALSE(a_.BailDetenu(8));
  const uint64_t calls = storeA_.Calls(Op::kAcquireLease);
  // Node 9 was never held, so the answer cannot come from the maps: the stopped manager refuses
  // it, and the store's call count stays the same.
  EXPECT_TRUE(base::Is(a_.AcquerirBail(ctx_, 9), lease::ErrStoppedManager));
  EXPECT_EQ(storeA_.Calls(Op::kAcquireLease), calls);
  // The release timer of node 7 was stopped with everything else.
  clock_.Advance(seconds(30));
  // Two releases, one for each node, both made by fermer. The timer of node 7 was due at 10 s and
  // would have added a third.
  EXPECT_EQ(storeA_.Calls(Op::kReleaseLease), 2u);
  EXPECT_FALSE(a_.fermer(ctx_));
}

// initBaux is not called on `none`, so its manager pointer stays null. Acquiring then gives a
// fixed error, while the other calls return without effect.
TEST_F(NodeLeasesTest, WithoutAManagerNothingIsHeld) {
  nodeLeases none(clock_, aReturnA_);
  EXPECT_EQ(none.AcquerirBail(ctx_, 7).Text(), "volume: gestionnaire de baux absent");
  none.RelacherBail(7);
  EXPECT_FALSE(none.BailDetenu(7));
  EXPECT_FALSE(none.fermer(ctx_));
}

// --- Takes ---------------------------------------------------------------------

TEST_F(NodeLeasesTest, ATakeHereRefusesTheDocumentElsewhereWithBothCauses) {
  auto taken = a_.OuvrirEnEcriture(ctx_, 7);
  // The result has two levels: the outer one tells whether the open may go on, the inner bool
  // whether a take was counted and must be given back later.
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  auto refuse = b_.OuvrirEnEcriture(ctx_, 7);
  ASSERT_FALSE(refuse);
  EXPECT_TRUE(base::Is(refuse.error(), ErrDocumentOpenElsewhere));
  EXPECT_TRUE(base::Is(refuse.error(), store::ErrLeaseHeld));
  EXPECT_EQ(refuse.error().Text(),
            "volume: document ouvert sur un autre poste: store: bail detenu par un autre");
  EXPECT_TRUE(a_.PriseValide(7));
  EXPECT_FALSE(b_.PriseValide(7));

  // A store failure that is not a refusal takes the other wrapper: the node may well be free, but
  // exclusion could not be established.
  storeB_.FailCall(Op::kAcquireLease, 0, kCut);
  const base::Error err = b_.Prendre(ctx_, 8);
  EXPECT_TRUE(base::Is(err, ErrUnavailableExclusion)) << err.Text();
  EXPECT_TRUE(base::Is(err, kCut)) << err.Text();
}

TEST_F(NodeLeasesTest, AStoreWithoutLeasesOrAtItsCapOpensWithoutExclusion) {
  base::LogCapture log;
  // Used directly instead of through a MemDevice, this store answers lease calls with
  // ErrNotSupported.
  testing::MemStore bare;
  std::atomic<int32_t> toGiveBack{0};
  nodeLeases local(clock_, toGiveBack);
  local.initBaux(bare, crypto::DefaultSuite(), salt_);
  auto taken = local.OuvrirEnEcriture(ctx_, 7);
  ASSERT_TRUE(taken);
  // Success with false: the document opens, but no take was counted, so there is nothing to give
  // back.
  EXPECT_FALSE(*taken);
  // Prendre makes no exception for a store without leases and reports the same situation as an
  // error.
  const base::Error err = local.Prendre(ctx_, 7);
  EXPECT_TRUE(base::Is(err, ErrUnavailableExclusion)) << err.Text();
  EXPECT_TRUE(base::Is(err, store::ErrNotSupported)) << err.Text();
  EXPECT_TRUE(local.PriseValide(7) == false);

  // With a cap of 0 the very first acquisition is already over the limit. Unlike the store without
  // leases, this case is checked for a log line.
  store_.Leases().SetCap(storeA_.Pseudonym(), 0);
  taken = a_.OuvrirEnEcriture(ctx_, 9);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_NE(log.Text().find("[volume] plafond de baux atteint : ouverture en ecriture du noeud 9 "
                            "sans exclusion"),
            std::string::npos)
      << log.Text();
}

TEST_F(NodeLeasesTest, WhenTheLastTakeGivenBackReleasesTheLease) {
  struct Case {
    const char* name;
    std::function<void(nodeLeases&)> giveBack;
    // Zero means the lease must go without the clock moving at all.
    int releasedAfter;  // seconds on the clock
    bool publish;       // a publication comes right after the give-back
  };
  // The values follow the two delays: 10 s is kReleaseDelay, and 30 s is the longest that a
  // give-back waits for a publication that does not come.
  const Case cases[] = {
      {"Rendre immediate", [](nodeLeases& l) { l.Rendre(30, true); }, 0, false},
      {"no change awaiting publication", [](nodeLeases& l) { l.RendreApresPublication(30, false); },
       0, false},
      {"Rendre delayed", [](nodeLeases& l) { l.Rendre(30, false); }, 10, false},
      {"awaiting a publication that comes",
       [](nodeLeases& l) { l.RendreApresPublication(30, true); }, 0, true},
      {"awaiting a publication that does not come",
       [](nodeLeases& l) { l.RendreApresPublication(30, true); }, 30, false},
  };
  // The cases advance the clock by 40 s in total. With a lease lasting 300 s, a node found free
  // was released and did not simply expire.
  store_.Leases().SetDuration(seconds(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int32_t> toGiveBack{0};
    // A new device and a new collaborator for each case start the call counts and the takes from
    // zero. `l` is declared last, so it is destroyed before the store and the counter it refers
    // to.
    testing::MemDevice st(store_, Bytes(32, 0xC3));
    nodeLeases l(clock_, toGiveBack);
    l.initBaux(st, crypto::DefaultSuite(), salt_);
    ASSERT_FALSE(l.Prendre(ctx_, 30));
    ASSERT_FALSE(l.Prendre(ctx_, 30));
    // Even an immediate give-back only lowers the count from two to one; the lease depends on the
    // last take.
    l.Rendre(30, true);  // one of two takes: the lease stays
    EXPECT_EQ(leasesOnNode(30), 1u);
    c.giveBack(l);
    if (c.publish) {
      // The volume reads this counter to decide on a publication, so the waiting node must show in
      // it, and leave it once published.
      EXPECT_EQ(toGiveBack.load(), 1);
      l.rendrePrisesPubliees();
      EXPECT_EQ(toGiveBack.load(), 0);
    }
    if (c.releasedAfter > 1) {
      // Stops one second short of the deadline, at 9 s or 29 s, to prove that the lease is still
      // held, then crosses it.
      clock_.Advance(seconds(c.releasedAfter - 1));
      EXPECT_EQ(leasesOnNode(30), 1u);
      EXPECT_TRUE(l.BailDetenu(30));
      clock_.Advance(seconds(1));
    }
    EXPECT_TRUE(eventually([&] { return leasesOnNode(30) == 0; }));
    EXPECT_FALSE(l.BailDetenu(30));
    // Giving back more than was taken changes nothing.
    l.Rendre(30, true);
    // fermer joins the tasks, which makes the count below final. A single release shows that
    // neither the surplus Rendre nor the closing released the lease again.
    ASSERT_FALSE(l.fermer(ctx_));
    EXPECT_EQ(st.Calls(Op::kReleaseLease), 1u);
  }
}

TEST_F(NodeLeasesTest, VerifierLibreKeepsTheLeaseTenSeconds) {
  // The check works by taking the lease, so it leaves this device as the holder. That is why the
  // other device's check fails below although no open is counted here.
  ASSERT_FALSE(a_.VerifierLibre(ctx_, 7));
  EXPECT_TRUE(a_.BailDetenu(7));
  const base::Error err = b_.VerifierLibre(ctx_, 7);
  EXPECT_TRUE(base::Is(err, ErrDocumentOpenElsewhere)) << err.Text();
  EXPECT_TRUE(base::Is(err, store::ErrLeaseHeld)) << err.Text();
  ASSERT_FALSE(a_.VerifierLibre(ctx_, 7));  // held: no store call, no new delay
  EXPECT_EQ(storeA_.Calls(Op::kAcquireLease), 1u);
  clock_.Advance(seconds(10));
  ASSERT_TRUE(eventually([&] { return leasesOnNode(7) == 0; }));
  EXPECT_FALSE(b_.VerifierLibre(ctx_, 7));
}

// --- The volume's side ----------------------------------------------------------

TEST(VolumeLeasesTest, TwoDevicesShareTheBytesAndExcludeEachOther) {
  devicesBench bench(2);
  Volume& a = bench.mount(0);
  auto f = a.Create(bench.ctx, inode::kRootNodeID, "rapport.txt");
  ASSERT_TRUE(f) << f.error().Text();
  const Bytes data = base::Bytes(100'000, 0x5A);
  ASSERT_FALSE(a.WriteAt(bench.ctx, *f, data, 0).Err);
  // The second device sees only what has reached the store, so the file must be published before
  // that device mounts.
  ASSERT_FALSE(a.Flush(bench.ctx));
  ASSERT_FALSE(a.AcquerirBail(bench.ctx, *f));

  Volume& b = bench.mount(1);
  // The name differs in case from the one created, and the lookup must still find the same node.
  auto found = b.Lookup(bench.ctx, inode::kRootNodeID, "Rapport.txt");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, *f);
  Bytes got(data.size());
  // Reading needs no lease: it succeeds while the first device holds the node, and only the
  // acquisition at the end is refused.
  const IoCount n = b.ReadAt(bench.ctx, *found, got, 0);
  ASSERT_FALSE(n.Err) << n.Err.Text();
  EXPECT_EQ(n.N, data.size());
  EXPECT_EQ(got, data);
  EXPECT_TRUE(base::Is(b.AcquerirBail(bench.ctx, *f), store::ErrLeaseHeld));
}

TEST(VolumeLeasesTest, CloseAttemptsEveryReleaseAndRefusesNewAcquisitions) {
  devicesBench bench(2);
  Volume& a = bench.mount(0);
  ASSERT_FALSE(a.AcquerirBail(bench.ctx, 5));
  ASSERT_FALSE(a.AcquerirBail(bench.ctx, 6));
  // The first release fails. Close must still attempt the second and return the first error.
  bench[0].store->FailCall(Op::kReleaseLease, 1, kCut);
  const base::Error err = a.Close(bench.ctx);
  EXPECT_TRUE(base::Is(err, kCut)) << err.Text();
  EXPECT_EQ(bench[0].store->Calls(Op::kReleaseLease), 2u);
  EXPECT_FALSE(a.BailDetenu(5));
  EXPECT_TRUE(base::Is(a.AcquerirBail(bench.ctx, 7), lease::ErrStoppedManager));
  // A second Close does nothing and does not repeat the earlier error.
  EXPECT_FALSE(a.Close(bench.ctx));
  // Only the lease whose release failed is left, to lapse.
  EXPECT_EQ(bench.shared.Leases().Count(), 1u);
}

TEST(VolumeLeasesTest, ACrashedDeviceLeavesNoTaskAndItsLeasesLapse) {
  devicesBench bench(2);
  ASSERT_FALSE(bench.mount(0).AcquerirBail(bench.ctx, 5));
  bench.crash(0);
  // Taken after the crash, as the base for the comparison below.
  const uint64_t renewals = bench[0].store->Calls(Op::kRenewLease);
  EXPECT_EQ(bench[0].store->Calls(Op::kReleaseLease), 0u);

  Volume& b = bench.mount(1);
  EXPECT_TRUE(base::Is(b.AcquerirBail(bench.ctx, 5), store::ErrLeaseHeld));
  // Three renewal intervals pass. A renewal task that survived the crash would raise the count and
  // keep the lease alive.
  bench.clock.Advance(seconds(30));  // nothing renews the crashed device's lease
  EXPECT_EQ(bench[0].store->Calls(Op::kRenewLease), renewals);
  EXPECT_FALSE(b.AcquerirBail(bench.ctx, 5));

  // Mounted again under the same identity, the device takes its node back
  // once the other lets it go.
  Volume& again = bench.mount(0);
  EXPECT_TRUE(base::Is(again.AcquerirBail(bench.ctx, 5), store::ErrLeaseHeld));
  ASSERT_FALSE(b.Close(bench.ctx));
  EXPECT_FALSE(again.AcquerirBail(bench.ctx, 5));
}

TEST(VolumeLeasesTest, TheLastTakeOfAPendingDocumentGoesWithThePublication) {
  devicesBench bench(2);
  Volume& a = bench.mount(0);
  Volume& b = bench.mount(1);
  auto f = a.Create(bench.ctx, inode::kRootNodeID, "rapport.txt");
  ASSERT_TRUE(f) << f.error().Text();
  auto taken = a.OuvrirEnEcriture(bench.ctx, *f);
  ASSERT_TRUE(taken && *taken);
  // The unpublished write is what makes the give-back wait; without a pending change the lease
  // would go at once.
  ASSERT_FALSE(a.WriteAt(bench.ctx, *f, Bytes(10, 1), 0).Err);
  a.RendreApresPublication(bench.ctx, *f);
  EXPECT_TRUE(base::Is(b.AcquerirBail(bench.ctx, *f), store::ErrLeaseHeld));

  // The clock has not moved since the give-back, so the 30 s limit cannot explain the release:
  // only this publication can.
  ASSERT_FALSE(a.Flush(bench.ctx));
  // The poll itself acquires, so when it succeeds the second device holds the node.
  ASSERT_TRUE(eventually([&] { return !b.AcquerirBail(bench.ctx, *f); }));
  EXPECT_FALSE(a.BailDetenu(*f));
}

// A store without leases still mounts and closes normally; only the acquisition reports that it is
// unsupported.
TEST(VolumeLeasesTest, OnTheLocalStoreEveryAcquisitionIsUnsupported) {
  testing::VolumeFixture fixture({.store = testing::StoreKind::kLocal});
  auto v = fixture.Mount();
  EXPECT_TRUE(base::Is(v->AcquerirBail(fixture.ctx, 7), store::ErrNotSupported));
  EXPECT_FALSE(v->BailDetenu(7));
  EXPECT_FALSE(v->Close(fixture.ctx));
}

}  // namespace
}  // namespace velmorfs::volume
