// Several devices' views of one in-memory store: what they share, the lease
// rules of the service, its wake-up mailboxes, and per-device faults.

#include "testing/store/mem_device.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "block/block.h"
#include "store/errors.h"

namespace velmorfs::testing {
namespace {

using base::Bytes;
using std::chrono::seconds;
using Op = MemStore::Op;
using Recv = store::WakeSignals::Recv;

// Two views with different pseudonyms sit on one store, so what one does can be checked through
// the other or on store_ itself. Members are built in declaration order and destroyed in reverse:
// ctx_ needs clock_, and both views hold a reference to store_, so store_ has to come before them.
class MemDeviceTest : public ::testing::Test {
 protected:
  // Leases are timed by the manual clock, so they lapse only when a test advances it, never
  // because a run was slow.
  MemDeviceTest() {
    store_.Leases().SetClock(clock_);
    store_.Leases().SetDuration(seconds(30));
  }

  // Takes one signal without waiting.
  static Recv poll(store::WakeStream& s) {
    // With a zero wait an empty queue answers kTimeout at once, which lets a test assert that no
    // signal came without sleeping.
    return s.Events().Wait(base::Background(), base::Duration::zero());
  }

  base::ManualClock clock_;
  const base::Context ctx_ = base::Background(clock_);
  const Bytes token_ = Bytes(32, 0x70);
  const Bytes mailbox_ = Bytes(32, 0x4D);
  MemStore store_;
  MemDevice a_{store_, Bytes(32, 0xA1)};
  MemDevice b_{store_, Bytes(32, 0xB2)};
};

TEST_F(MemDeviceTest, DevicesShareBlocksAndReferencesAndTheStoreSeesEveryCall) {
  const store::Block blk = MakeBlock(1);
  ASSERT_FALSE(a_.Put(ctx_, blk));
  Bytes buf(block::kSealedSize);
  ASSERT_TRUE(b_.Get(ctx_, blk.Addr, buf));
  EXPECT_EQ(buf, blk.Raw);

  const Bytes root(32, 0xC0);
  ASSERT_TRUE(a_.CompareAndSwap(ctx_, root, 0, blk.Addr));
  auto seen = b_.Read(ctx_, root);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Value, blk.Addr);
  // The swap by a_ moved the reference on from 0, so b_ is refused when it still expects 0: the
  // sequence belongs to the store, not to a view.
  EXPECT_TRUE(
      base::Is(b_.CompareAndSwap(ctx_, root, 0, blk.Addr).error(), store::ErrSequenceExceeded));

  EXPECT_EQ(a_.Calls(Op::kPut), 1u);
  EXPECT_EQ(b_.Calls(Op::kPut), 0u);
  // One swap came through each view, and the refused one counts too.
  EXPECT_EQ(store_.Calls(Op::kCompareAndSwap), 2u);
}

TEST_F(MemDeviceTest, PlansAimAtOneDeviceAndAClosedViewLeavesTheStoreOpen) {
  // Planned on a_ alone: the same Get through b_ below succeeds.
  a_.FailCall(Op::kGet, 0, store::ErrRateCapped);
  const store::Block blk = MakeBlock(2);
  ASSERT_FALSE(b_.Put(ctx_, blk));
  Bytes buf(block::kSealedSize);
  EXPECT_TRUE(base::Is(a_.Get(ctx_, blk.Addr, buf).error(), store::ErrRateCapped));
  EXPECT_TRUE(b_.Get(ctx_, blk.Addr, buf));

  ASSERT_FALSE(b_.Close());
  EXPECT_TRUE(base::Is(b_.Get(ctx_, blk.Addr, buf).error(), store::ErrStoreClosed));
  EXPECT_TRUE(base::Is(b_.AcquireLease(ctx_, token_, "exclusive").error(), store::ErrStoreClosed));
  // Delete goes through the closed view that has just refused Get and AcquireLease.
  EXPECT_FALSE(b_.Delete(ctx_, blk.Addr));
  EXPECT_FALSE(a_.Put(ctx_, blk));  // the shared store is still open
}

TEST_F(MemDeviceTest, ACutViewFailsFromItsKthCallWhileTheOthersGoOn) {
  const store::Block x = MakeBlock(1), y = MakeBlock(2), z = MakeBlock(3);
  const Bytes root(32, 0xC0);
  ASSERT_TRUE(a_.CompareAndSwap(ctx_, root, 0, x.Addr));
  // The swap above is already in the total, so the check below is relative to this value.
  const uint64_t before = a_.TotalCalls();

  // Counted from here, the Put of x is call 1 and passes. The Put of y is call 2 and fails, as do
  // the Delete and the Read after it, whatever their operation.
  a_.CutAfter(2);
  EXPECT_FALSE(a_.Put(ctx_, x));
  EXPECT_TRUE(base::Is(a_.Put(ctx_, y), ErrCut));
  EXPECT_TRUE(base::Is(a_.Delete(ctx_, x.Addr), ErrCut));
  EXPECT_TRUE(base::Is(a_.Read(ctx_, root).error(), ErrCut));
  // Refused calls count as well: one that passed and three that were cut make 4.
  EXPECT_EQ(a_.TotalCalls(), before + 4);
  // A cut call leaves the store as it was: y was not written, and x survived the refused Delete.
  EXPECT_FALSE(store_.Has(y.Addr));
  EXPECT_TRUE(store_.Has(x.Addr));
  // The other device and the store itself are not cut.
  EXPECT_FALSE(b_.Put(ctx_, z));
  EXPECT_TRUE(b_.Read(ctx_, root));

  a_.Restore();
  EXPECT_FALSE(a_.Put(ctx_, y));
  EXPECT_TRUE(store_.Has(y.Addr));
}

TEST_F(MemDeviceTest, TheBareStoreStillRefusesLeasesAndWakeUps) {
  EXPECT_TRUE(
      base::Is(store_.AcquireLease(ctx_, token_, "exclusive").error(), store::ErrNotSupported));
  EXPECT_TRUE(base::Is(store_.Subscribe(ctx_, mailbox_).error(), store::ErrNotSupported));
  EXPECT_TRUE(base::Is(store_.Wake(ctx_, mailbox_, 0), store::ErrNotSupported));
}

TEST_F(MemDeviceTest, AcquisitionsAgainstALeaseHeldByA) {
  // This lease stays live through the whole table, because the clock does not move and nothing is
  // released. The cases run in order, and the granted ones add their own leases beside it.
  ASSERT_TRUE(a_.AcquireLease(ctx_, token_, "exclusive"));
  struct Case {
    const char* name;
    MemDevice* who;
    const char* mode;
    Bytes token;
    base::Error want;  // empty: granted
  };
  // The last row is granted because a holder's own leases never conflict with its requests, even
  // exclusive ones; a_ then has two leases on token_.
  const Case cases[] = {
      {"other holder, same token", &b_, "exclusive", token_, store::ErrLeaseHeld},
      {"other holder, shared against exclusive", &b_, "shared", token_, store::ErrLeaseHeld},
      {"other holder, other token", &b_, "exclusive", Bytes(32, 0x71), {}},
      {"same holder, same token", &a_, "exclusive", token_, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.who->AcquireLease(ctx_, c.token, c.mode);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Text();
    } else {
      EXPECT_TRUE(got) << got.error().Text();
    }
  }
}

TEST_F(MemDeviceTest, SharedLeasesCoexistAndBadRequestsAreRefused) {
  ASSERT_TRUE(a_.AcquireLease(ctx_, token_, "shared"));
  EXPECT_TRUE(b_.AcquireLease(ctx_, token_, "shared"));
  EXPECT_EQ(store_.Leases().Holders(token_).size(), 2u);
  // Modes are compared exactly, so one capital letter is enough for a refusal.
  EXPECT_EQ(a_.AcquireLease(ctx_, token_, "Shared").error().Text(),
            "store: mode de bail \"Shared\"");
  EXPECT_EQ(a_.AcquireLease(ctx_, Bytes{}, "shared").error().Text(), "store: jeton de bail vide");
}

TEST_F(MemDeviceTest, ACapRefusesTheHolderOnlyUntilItReleases) {
  store_.Leases().SetCap(a_.Pseudonym(), 1);
  auto first = a_.AcquireLease(ctx_, token_, "exclusive");
  ASSERT_TRUE(first);
  // Another token, so no lease conflicts and the cap alone explains the refusal.
  EXPECT_TRUE(base::Is(a_.AcquireLease(ctx_, Bytes(32, 0x71), "exclusive").error(),
                       store::ErrTooManyLeases));
  // Caps are kept per holder: b_ gets the very token that a_ was just refused.
  EXPECT_TRUE(b_.AcquireLease(ctx_, Bytes(32, 0x71), "exclusive"));
  ASSERT_FALSE(a_.ReleaseLease(ctx_, first->Handle));
  EXPECT_TRUE(a_.AcquireLease(ctx_, Bytes(32, 0x72), "exclusive"));
}

TEST_F(MemDeviceTest, LeasesLapseOnTheStoreClockUnlessRenewed) {
  auto lease = a_.AcquireLease(ctx_, token_, "exclusive");
  ASSERT_TRUE(lease);
  // Expiries are rounded down to whole seconds, so this equality needs the manual clock to stand
  // at a whole second.
  EXPECT_EQ(lease->ExpiresAt, clock_.Now() + seconds(30));

  // In seconds from the grant: renewing at 20 moves the expiry from 30 to 50, b_ is still refused
  // at 40, and at 50 the lease is gone.
  clock_.Advance(seconds(20));
  auto renewed = a_.RenewLease(ctx_, lease->Handle);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->Handle, lease->Handle);
  EXPECT_EQ(renewed->ExpiresAt, clock_.Now() + seconds(30));

  clock_.Advance(seconds(20));  // past the first expiry, within the renewed one
  EXPECT_TRUE(base::Is(b_.AcquireLease(ctx_, token_, "exclusive").error(), store::ErrLeaseHeld));
  clock_.Advance(seconds(10));  // at the renewed expiry: lapsed
  // Checked before the next Acquire or Renew, so the lapsed entry is still in the map and Count
  // has to skip it by its expiry.
  EXPECT_EQ(store_.Leases().Count(), 0u);
  EXPECT_TRUE(base::Is(a_.RenewLease(ctx_, lease->Handle).error(), store::ErrLeaseLost));
  EXPECT_TRUE(b_.AcquireLease(ctx_, token_, "exclusive"));
}

TEST_F(MemDeviceTest, UnknownHandlesAreLostOnRenewalAndReleasedWithoutError) {
  // The first and last lack the handle prefix; the middle one parses, but no lease has that
  // number.
  for (const char* handle : {"", "bail-99", "autre"}) {
    SCOPED_TRACE(handle);
    EXPECT_TRUE(base::Is(a_.RenewLease(ctx_, handle).error(), store::ErrLeaseLost));
    EXPECT_FALSE(a_.ReleaseLease(ctx_, handle));
  }
  auto lease = a_.AcquireLease(ctx_, token_, "exclusive");
  ASSERT_TRUE(lease);
  ASSERT_FALSE(a_.ReleaseLease(ctx_, lease->Handle));
  EXPECT_TRUE(base::Is(a_.RenewLease(ctx_, lease->Handle).error(), store::ErrLeaseLost));
  EXPECT_TRUE(b_.AcquireLease(ctx_, token_, "exclusive"));
}

TEST_F(MemDeviceTest, APostWakesEverySubscriberButTheOneItNames) {
  auto s1 = a_.Subscribe(ctx_, mailbox_);
  auto s2 = b_.Subscribe(ctx_, mailbox_);
  auto other = b_.Subscribe(ctx_, Bytes(32, 0x4E));
  ASSERT_TRUE(s1 && s2 && other);
  EXPECT_EQ((*s1)->SubscriberID(), 1u);
  EXPECT_EQ((*s2)->SubscriberID(), 2u);
  EXPECT_EQ((*other)->SubscriberID(), 1u);  // counted per mailbox

  // The exclusion goes by subscriber identifier within the mailbox, not by device. `other` also
  // has identifier 1, but it stays silent because its mailbox got no post.
  ASSERT_FALSE(a_.Wake(ctx_, mailbox_, (*s1)->SubscriberID()));
  EXPECT_EQ(poll(**s1), Recv::kTimeout);
  EXPECT_EQ(poll(**s2), Recv::kSignal);
  EXPECT_EQ(poll(**other), Recv::kTimeout);

  // Identifiers start at 1, so naming 0 spares nobody, not even the posting device's own stream.
  ASSERT_FALSE(b_.Wake(ctx_, mailbox_, 0));
  EXPECT_EQ(poll(**s1), Recv::kSignal);
  EXPECT_EQ(poll(**s2), Recv::kSignal);
}

TEST_F(MemDeviceTest, AStreamHoldsEightSignals) {
  auto s = a_.Subscribe(ctx_, mailbox_);
  ASSERT_TRUE(s);
  // The ninth post succeeds like the others, but its signal finds the queue full and is dropped.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(b_.Wake(ctx_, mailbox_, 0));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(poll(**s), Recv::kSignal) << i;
  EXPECT_EQ(poll(**s), Recv::kTimeout);
}

TEST_F(MemDeviceTest, StreamsEndAtCloseAtTheirContextsEndAndWhenTheTestEndsThem) {
  auto [subCtx, cancel] = base::WithCancel(ctx_);
  auto byContext = a_.Subscribe(subCtx, mailbox_);
  auto byClose = a_.Subscribe(ctx_, mailbox_);
  auto byTest = b_.Subscribe(ctx_, Bytes(32, 0x4E));
  ASSERT_TRUE(byContext && byClose && byTest);
  EXPECT_EQ(store_.Mailboxes().Subscribers(mailbox_), 2u);

  // The poll below does not wait, so the stream must already have ended when cancel returns.
  cancel();
  EXPECT_EQ(poll(**byContext), Recv::kClosed);
  ASSERT_FALSE((*byClose)->Close());
  // Closing again finds no subscription to end and still reports no error.
  ASSERT_FALSE((*byClose)->Close());
  EXPECT_EQ(poll(**byClose), Recv::kClosed);
  EXPECT_EQ(store_.Mailboxes().Subscribers(mailbox_), 0u);

  store_.Mailboxes().EndStreams(Bytes(32, 0x4E));
  EXPECT_EQ(poll(**byTest), Recv::kClosed);

  // A new subscription takes the next identifier.
  auto again = a_.Subscribe(ctx_, mailbox_);
  ASSERT_TRUE(again);
  // Identifiers 1 and 2 went to streams that have ended; the mailbox keeps its counter even with
  // no subscription open.
  EXPECT_EQ((*again)->SubscriberID(), 3u);
}

TEST_F(MemDeviceTest, SubscriptionsCanBeRefusedByPlan) {
  b_.FailCall(Op::kSubscribe, 1, store::ErrRateCapped);
  EXPECT_TRUE(base::Is(b_.Subscribe(ctx_, mailbox_).error(), store::ErrRateCapped));
  // The returned stream is a temporary destroyed at the end of this statement, and its destructor
  // takes the subscription out of the mailbox.
  EXPECT_TRUE(b_.Subscribe(ctx_, mailbox_));
  EXPECT_EQ(store_.Mailboxes().Subscribers(mailbox_), 0u);  // the stream was dropped
}

}  // namespace
}  // namespace velmorfs::testing
