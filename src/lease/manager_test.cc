// The lease manager on a manual clock, over one device's view of the
// in-memory store.

#include "lease/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread_annotations.h"
#include "store/errors.h"
#include "testing/store/mem_device.h"
#include "testing/store/mem_store.h"

namespace velmorfs::lease {
namespace {

using base::Bytes;
using std::chrono::seconds;
using Op = testing::MemStore::Op;

// Real time, unlike the manual clock that drives the leases: it bounds how long a test waits for
// another thread before it fails.
constexpr auto kPatience = std::chrono::seconds(10);
// Differs from store::ErrLeaseLost, so on this error renew keeps the lease as long as the clock
// stands before the known expiry.
const base::Error kTransport = base::NewError("store: transport coupe");

// Forwards to a store and lets a test wait until renewals have answered.
class answeredRenewals final : public store::LeaseStore {
 public:
  explicit answeredRenewals(store::LeaseStore& st) : st_(st) {}

  base::Result<store::Lease> AcquireLease(const base::Context& ctx, base::ByteView token,
                                          std::string_view mode) override {
    return st_.AcquireLease(ctx, token, mode);
  }
  base::Error ReleaseLease(const base::Context& ctx, std::string_view handle) override {
    return st_.ReleaseLease(ctx, handle);
  }
  base::Result<store::Lease> RenewLease(const base::Context& ctx,
                                        std::string_view handle) override {
    // The answer is counted before renew receives it: a woken test knows that the store has
    // answered, not that the manager has recorded the result.
    base::Result<store::Lease> r = st_.RenewLease(ctx, handle);
    {
      std::scoped_lock lock(mu_);
      ++answered_;
    }
    changed_.notify_all();
    return r;
  }

  // True once n renewals have answered.
  bool WaitAnswered(uint64_t n) {
    // The count runs from construction, not from the last wait, so answers that came earlier
    // satisfy the predicate at once.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return answered_ >= n; });
  }

 private:
  store::LeaseStore& st_;
  std::mutex mu_;  // guards answered_
  std::condition_variable changed_;
  uint64_t answered_ VELMORFS_GUARDED_BY(mu_) = 0;
};

// What the loss callback was told.
struct lossReport {
  Handle handle = 0;
  base::Error err;
  bool heldDuringCallback = true;
  base::Error releaseDuringCallback;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // The leases must age on the clock that drives the renewals; otherwise advance would fire
    // ticks without bringing any expiry nearer.
    store_.Leases().SetClock(clock_);
    // Three renewal intervals of 10 s: after a renewal fails at 10 s, the lease has 20 s left.
    store_.Leases().SetDuration(seconds(30));
  }

  // A manager renewing every 10 s whose losses fulfil lost_.
  std::unique_ptr<Manager> make(store::LeaseStore& st) {
    return std::make_unique<Manager>(
        st, seconds(10),
        [this](Handle h, const base::Error& err) {
          // Braces evaluate left to right, so Held is asked before Release. Both take the
          // manager's mutex: they would deadlock here if renew still held it while calling back.
          lossReport r{h, err, mgr_->Held(h), mgr_->Release(ctx_, h)};
          std::scoped_lock lock(lostMu_);
          ++losses_;
          // A promise can be set only once; a second set_value would throw on the renewal task.
          if (losses_ == 1) lost_.set_value(std::move(r));
        },
        clock_);
  }
  // Gives nullopt when no loss comes in time. get() empties the future, so a test must not call
  // this again after it has returned a report.
  std::optional<lossReport> waitLoss() {
    if (lostFuture_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return lostFuture_.get();
  }
  Bytes token(uint8_t n) { return Bytes(32, n); }
  void advance(int s) { clock_.Advance(seconds(s)); }

  base::ManualClock clock_;
  const base::Context ctx_ = base::Background(clock_);
  testing::MemStore store_;
  testing::MemDevice a_{store_, Bytes(32, 0xA1)};
  testing::MemDevice b_{store_, Bytes(32, 0xB2)};
  answeredRenewals watched_{a_};
  std::mutex lostMu_;  // guards losses_ and lost_
  int losses_ VELMORFS_GUARDED_BY(lostMu_) = 0;
  std::promise<lossReport> lost_ VELMORFS_GUARDED_BY(lostMu_);
  std::future<lossReport> lostFuture_ = lost_.get_future();
  // Declared last and so destroyed first: the destructor joins the renewal tasks while the clock,
  // the store and the loss members they use still exist.
  std::unique_ptr<Manager> mgr_ = make(watched_);
};

TEST_F(ManagerTest, HandlesCountFromOneAndAreNeverReused) {
  EXPECT_EQ(*mgr_->Acquire(ctx_, token(1), "exclusive"), 1u);
  EXPECT_EQ(*mgr_->Acquire(ctx_, token(2), "exclusive"), 2u);
  ASSERT_FALSE(mgr_->Release(ctx_, 2));
  EXPECT_EQ(*mgr_->Acquire(ctx_, token(2), "exclusive"), 3u);
  EXPECT_TRUE(mgr_->Held(1));
  EXPECT_FALSE(mgr_->Held(2));
  EXPECT_TRUE(mgr_->Held(3));
  EXPECT_EQ(store_.Leases().Count(), 2u);
}

TEST_F(ManagerTest, StoreRefusalsReachTheCallerUnchangedAndRecordNothing) {
  ASSERT_TRUE(b_.AcquireLease(ctx_, token(1), "exclusive"));
  // A cap of 0 refuses a_ any new lease. The first case still expects ErrLeaseHeld, so a token
  // held elsewhere must be reported ahead of the cap.
  store_.Leases().SetCap(a_.Pseudonym(), 0);
  testing::MemStore bare;
  auto withoutLeases = make(bare);
  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  struct Case {
    const char* name;
    Manager* mgr;
    const base::Context* ctx;
    uint8_t token;
    base::Error want;
  };
  const Case cases[] = {
      {"held by another device", mgr_.get(), &ctx_, 1, store::ErrLeaseHeld},
      {"at the device's cap", mgr_.get(), &ctx_, 2, store::ErrTooManyLeases},
      {"store without leases", withoutLeases.get(), &ctx_, 2, store::ErrNotSupported},
      {"context ended", mgr_.get(), &done, 2, base::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.mgr->Acquire(*c.ctx, token(c.token), "exclusive");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Text();
  }
  store_.Leases().SetCap(a_.Pseudonym(), std::nullopt);
  // Acquire takes a number from next_ only after the store's grant, so the refusals used none up.
  EXPECT_EQ(*mgr_->Acquire(ctx_, token(2), "exclusive"), 1u);
  EXPECT_FALSE(mgr_->Held(2));
}

TEST_F(ManagerTest, AClosedManagerRefusesWithoutCallingTheStore) {
  ASSERT_FALSE(mgr_->Close(ctx_));
  auto got = mgr_->Acquire(ctx_, token(1), "exclusive");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrStoppedManager));
  EXPECT_TRUE(base::Is(mgr_->Release(ctx_, 1), ErrLeaseNotHeld));
  EXPECT_FALSE(mgr_->Close(ctx_));
  EXPECT_EQ(a_.Calls(Op::kAcquireLease), 0u);
  EXPECT_EQ(a_.Calls(Op::kReleaseLease), 0u);
}

TEST_F(ManagerTest, ACloseDuringAnAcquisitionReleasesTheGrantedLease) {
  std::promise<void> inCall, resume;
  auto resumed = resume.get_future().share();
  // Holds the first acquisition inside the store, after Acquire has found the manager open and
  // before it checks closed_ again.
  a_.BeforeCall(Op::kAcquireLease, 1, [&] {
    inCall.set_value();
    resumed.wait();
  });
  // Needs a thread of its own: deferred until get(), the call would not reach the hook that the
  // test waits for.
  auto acquired =
      std::async(std::launch::async, [&] { return mgr_->Acquire(ctx_, token(1), "exclusive"); });
  ASSERT_EQ(inCall.get_future().wait_for(kPatience), std::future_status::ready);
  // The grant is not in leases_ yet, so Close has nothing to release and returns without waiting
  // for it.
  EXPECT_FALSE(mgr_->Close(ctx_));
  resume.set_value();

  auto got = acquired.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrStoppedManager));
  mgr_.reset();  // joins the background release
  // Acquire releases the late grant on a task, or itself if no task starts, but not both ways.
  EXPECT_EQ(a_.Calls(Op::kReleaseLease), 1u);
  EXPECT_EQ(store_.Leases().Count(), 0u);
}

TEST_F(ManagerTest, ReleasingAHandleNotHeldMakesNoStoreCall) {
  a_.FailCall(Op::kRenewLease, 1, store::ErrLeaseLost);
  const Handle lost = *mgr_->Acquire(ctx_, token(1), "exclusive");
  advance(10);
  ASSERT_TRUE(waitLoss());
  const Handle released = *mgr_->Acquire(ctx_, token(2), "exclusive");
  ASSERT_FALSE(mgr_->Release(ctx_, released));
  const uint64_t before = a_.Calls(Op::kReleaseLease);

  struct Case {
    const char* name;
    Handle h;
  };
  for (const Case& c :
       {Case{"never given", 9}, Case{"none", 0}, Case{"released", released}, Case{"lost", lost}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(mgr_->Release(ctx_, c.h), ErrLeaseNotHeld));
  }
  // The loss callback's own Release counted nothing either.
  EXPECT_EQ(a_.Calls(Op::kReleaseLease), before);
}

TEST_F(ManagerTest, RenewalsKeepTheLeaseBeyondItsFirstExpiry) {
  // Shorter than two intervals: without the renewal at 10 s the lease would lapse at 15 s, before
  // the second tick.
  store_.Leases().SetDuration(seconds(15));
  const Handle kept = *mgr_->Acquire(ctx_, token(1), "exclusive");
  const Handle released = *mgr_->Acquire(ctx_, token(2), "exclusive");
  ASSERT_FALSE(mgr_->Release(ctx_, released));
  for (uint64_t n = 1; n <= 3; ++n) {
    advance(10);
    // Each answer is awaited before the clock moves on; ticks that pile up collapse into one, and
    // the count would fall short of n.
    ASSERT_TRUE(watched_.WaitAnswered(n)) << n;
  }
  // 30 s after the grant, a lease of 15 s stands only through its renewals.
  EXPECT_TRUE(base::Is(b_.AcquireLease(ctx_, token(1), "exclusive").error(), store::ErrLeaseHeld));
  EXPECT_TRUE(mgr_->Held(kept));
  mgr_.reset();
  EXPECT_EQ(a_.Calls(Op::kRenewLease), 3u);  // none for the released lease
}

TEST_F(ManagerTest, ALeaseTheStoreNoLongerKnowsIsLostAtOnce) {
  a_.FailCall(Op::kRenewLease, 1, store::ErrLeaseLost);
  const Handle h = *mgr_->Acquire(ctx_, token(1), "exclusive");
  advance(10);  // the expiry is 20 s ahead
  auto r = waitLoss();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle, h);
  EXPECT_EQ(r->err.Text(), "bail perdu: store: bail perdu");
  EXPECT_TRUE(base::Is(r->err, store::ErrLeaseLost));
  // renew erases the lease before it calls back, so the callback already finds it gone.
  EXPECT_FALSE(r->heldDuringCallback);
  EXPECT_TRUE(base::Is(r->releaseDuringCallback, ErrLeaseNotHeld));
  EXPECT_FALSE(mgr_->Held(h));
}

TEST_F(ManagerTest, TransportFailuresKeepTheLeaseUntilTheFirstTickPastItsExpiry) {
  // Puts the expiry between two ticks: at 10 s and 20 s the failure is borne, at 30 s the clock is
  // past 25 s and renew gives the lease up.
  store_.Leases().SetDuration(seconds(25));
  a_.FailCall(Op::kRenewLease, 0, kTransport);
  const Handle h = *mgr_->Acquire(ctx_, token(1), "exclusive");
  advance(10);
  ASSERT_TRUE(watched_.WaitAnswered(1));
  advance(10);
  ASSERT_TRUE(watched_.WaitAnswered(2));  // the first failure kept the lease
  EXPECT_TRUE(mgr_->Held(h));             // 20 s: before the expiry at 25 s

  advance(10);
  auto r = waitLoss();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle, h);
  EXPECT_EQ(r->err.Text(), "bail perdu: store: transport coupe");
  EXPECT_TRUE(base::Is(r->err, kTransport));
  EXPECT_FALSE(mgr_->Held(h));
}

TEST_F(ManagerTest, CloseAttemptsEveryReleaseAndGivesTheFirstError) {
  EXPECT_FALSE(mgr_->Close(ctx_));  // nothing held
  mgr_ = make(watched_);
  const base::Error refused = base::NewError("store: refus de liberation");
  // Failures go by call number, not by token: Close walks an unordered map, so which leases are
  // refused is not fixed.
  a_.FailCall(Op::kReleaseLease, 2, refused);
  a_.FailCall(Op::kReleaseLease, 3, kTransport);
  std::vector<Handle> handles;
  for (uint8_t t = 1; t <= 4; ++t) handles.push_back(*mgr_->Acquire(ctx_, token(t), "exclusive"));

  const base::Error err = mgr_->Close(ctx_);
  // Call 2 fails before call 3, and Close keeps the first error while it goes on to the fourth
  // release.
  EXPECT_TRUE(base::Is(err, refused)) << err.Text();
  EXPECT_EQ(a_.Calls(Op::kReleaseLease), 4u);
  EXPECT_EQ(store_.Leases().Count(), 2u);  // the two refused releases
  for (Handle h : handles) EXPECT_FALSE(mgr_->Held(h)) << h;
  // Closing stopped the renewals.
  advance(10);
  mgr_.reset();
  EXPECT_EQ(a_.Calls(Op::kRenewLease), 0u);
}

TEST_F(ManagerTest, ADroppedManagerLeavesItsLeasesToLapse) {
  ASSERT_TRUE(mgr_->Acquire(ctx_, token(1), "exclusive"));
  ASSERT_TRUE(mgr_->Acquire(ctx_, token(2), "exclusive"));
  mgr_.reset();
  EXPECT_EQ(a_.Calls(Op::kReleaseLease), 0u);
  EXPECT_EQ(store_.Leases().Count(), 2u);
  // Exactly the 30 s duration: a lease whose expiry has been reached no longer counts.
  advance(30);
  EXPECT_EQ(a_.Calls(Op::kRenewLease), 0u);
  EXPECT_EQ(store_.Leases().Count(), 0u);
}

}  // namespace
}  // namespace velmorfs::lease
