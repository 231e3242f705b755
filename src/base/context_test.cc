/*
 * Exercises cancellation, deadlines, values and blocking waits on trees of derived contexts. The
 * deadline and wait cases run on a ManualClock, where time moves when the test calls Advance, so
 * their limits are exact. Helper threads that advance the clock or cancel during a wait first
 * block in WaitForPending until a timer is registered.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmorfs::base {
namespace {

using namespace std::chrono_literals;

struct CauseTag {
  std::string word;
};

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  const Context valued = WithValue(child, CauseTag{"arret"});
  int fired = 0;
  // The registration must stay in a named variable: dropping it would unregister the callback and
  // leave fired at 0.
  auto reg = valued.OnDone([&] { ++fired; });
  EXPECT_FALSE(valued.Err());
  cancel();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(valued.Err(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  // A second cancel changes nothing, as the callback has already had its single run.
  cancel();
  EXPECT_EQ(fired, 1);
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, OnDoneOfFinishedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  auto reg = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  // A context derived from a finished parent starts out done, with the parent's error.
  auto [late, cancelLate] = WithCancel(ctx);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(Context, DroppedRegistrationDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  ctx.OnDone([&] { ran = true; }).Reset();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ValuesNearestWins) {
  const Context a = WithValue(Background(), CauseTag{"flush"});
  // The type is the key, so this int does not hide the CauseTag set in a, and b still finds
  // "flush".
  const Context b = WithValue(a, 42);
  const Context c = WithValue(b, CauseTag{"arret"});
  EXPECT_EQ(c.Value<CauseTag>()->word, "arret");
  EXPECT_EQ(b.Value<CauseTag>()->word, "flush");
  EXPECT_EQ(*c.Value<int>(), 42);
  EXPECT_EQ(a.Value<int>(), nullptr);
}

TEST(Context, DeadlineWithManualClock) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(clock), 5s);
  // Asks for 60s, but the parent's 5s is nearer and wins.
  auto [child, cancelChild] = WithTimeout(ctx, 60s);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 5s);
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());  // a child never outlives its parent's deadline
  // One millisecond short of 5s leaves the context live; the next step lands exactly on the
  // deadline, which already counts as expired.
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, CancelBeforeDeadlineStopsTheTimer) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(clock), 5s);
  // The timer set by WithTimeout is the one pending entry; cancel has to remove it.
  EXPECT_EQ(clock.Pending(), 1u);
  cancel();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = WithCancel(WithValue(Background(), CauseTag{"arret"}));
  const Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(detached.Value<CauseTag>()->word, "arret");
}

TEST(Context, WaitForEndsOnConditionTimeoutOrDone) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  // Condition, set from another thread.
  {
    // Either thread may take mu first: if this one does, the predicate holds when WaitFor starts,
    // otherwise it gets the mutex once the wait releases it.
    std::thread t([&] {
      std::scoped_lock l(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_EQ(WaitFor(Background(clock), lock, cv, 1h, [&] { return ready; }),
              WaitResult::kCondition);
    t.join();
  }
  // Timeout on the manual clock.
  {
    std::thread t([&] {
      // Advancing before the wait has set its timer would start the 2s from the later time, and
      // nothing would move the clock again to end it.
      ASSERT_TRUE(clock.WaitForPending(1));
      clock.Advance(2s);
    });
    std::unique_lock lock(mu);
    EXPECT_EQ(WaitFor(Background(clock), lock, cv, 2s, [] { return false; }), WaitResult::kTimeout);
    t.join();
  }
  // Cancellation from another thread wakes the wait at once.
  {
    auto [ctx, cancel] = WithCancel(Background(clock));
    std::thread t([&, c = cancel] {
      ASSERT_TRUE(clock.WaitForPending(1));
      c();
    });
    std::unique_lock lock(mu);
    EXPECT_EQ(WaitFor(ctx, lock, cv, 1h, [] { return false; }), WaitResult::kDone);
    EXPECT_TRUE(lock.owns_lock());
    t.join();
  }
}

TEST(Context, SleepOnRealClock) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(Sleep(Background(), 1ms));
  // The 20ms deadline cuts the one-hour sleep short, and its error is what Sleep returns.
  EXPECT_TRUE(Is(Sleep(ctx, 1h), ErrDeadlineExceeded));
}

TEST(Context, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> fired = 0;
    // Cancels while the loop below derives children and registers callbacks. A callback may run at
    // once, run on this thread, or be dropped with reg before the cancel, so the value of fired
    // varies and is not checked.
    std::thread t([c = cancel] { c(); });
    for (int i = 0; i < 20; ++i) {
      auto [child, cc] = WithCancel(ctx);
      auto reg = child.OnDone([&] { ++fired; });
    }
    t.join();
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace velmorfs::base
