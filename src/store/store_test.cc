/*
 * Checks three small pieces of the store interface: the length rule for addresses, the mark a
 * context hands down to its children, and the bounded queue of wake-up signals. The queue tests go
 * from filling and draining on one thread to a waiter on its own thread, which each block ends in
 * a different way. A manual clock drives the deadline case, so its minute costs no real minute.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "store/errors.h"

namespace velmorfs::store {
namespace {

using namespace std::chrono_literals;
using Recv = WakeSignals::Recv;

TEST(CheckAddressTest, OnlyFortyEightBytesPass) {
  EXPECT_FALSE(CheckAddress(Bytes(48, 1)));
  const base::Error err = CheckAddress(Bytes(47, 1));
  EXPECT_TRUE(base::Is(err, ErrAddressLength));
  // The text is compared whole, so both lengths and the wording are part of what callers may rely
  // on.
  EXPECT_EQ(err.Text(), "store: longueur d adresse non conforme: 47 octets, attendu 48");
  EXPECT_TRUE(base::Is(CheckAddress(Bytes(49, 1)), ErrAddressLength));
  EXPECT_TRUE(base::Is(CheckAddress({}), ErrAddressLength));
}

TEST(SansRamenerTest, MarksTheChildOnly) {
  const base::Context parent = base::Background();
  EXPECT_FALSE(EstSansRamener(parent));
  const base::Context child = SansRamener(parent);
  EXPECT_TRUE(EstSansRamener(child));
  EXPECT_FALSE(EstSansRamener(parent));
  // Kept by contexts derived later, whatever else they add.
  auto [cancellable, cancel] = base::WithCancel(child);
  EXPECT_TRUE(EstSansRamener(cancellable));
  EXPECT_TRUE(EstSansRamener(base::WithValue(cancellable, 42)));
  cancel();
}

TEST(WakeSignalsTest, DropsWhatDoesNotFit) {
  WakeSignals q(8);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(q.Post()) << i;
  EXPECT_FALSE(q.Post());  // the ninth
  const base::Context ctx = base::Background();
  // A zero limit polls: the eight held signals come out at once, and the next call times out
  // instead of blocking.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q.Wait(ctx, 0s), Recv::kSignal) << i;
  EXPECT_EQ(q.Wait(ctx, 0s), Recv::kTimeout);
  EXPECT_TRUE(q.Post());  // room again
}

TEST(WakeSignalsTest, ClosedQueueHandsOverWhatItHoldsThenReportsClosed) {
  WakeSignals q(8);
  ASSERT_TRUE(q.Post());
  q.CloseQueue();
  EXPECT_FALSE(q.Post());
  const base::Context ctx = base::Background();
  // A negative limit sets no deadline. The signal posted before the close still comes out first.
  EXPECT_EQ(q.Wait(ctx, -1ns), Recv::kSignal);
  EXPECT_EQ(q.Wait(ctx, -1ns), Recv::kClosed);
  EXPECT_EQ(q.Wait(ctx, -1ns), Recv::kClosed);
}

TEST(WakeSignalsTest, WaiterWakesOnPostCloseDeadlineAndCancel) {
  base::ManualClock clock;
  const base::Context root = base::Background(clock);

  {
    WakeSignals q(8);
    auto waiter = std::async(std::launch::async, [&] { return q.Wait(root, -1ns); });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    q.Post();
    EXPECT_EQ(waiter.get(), Recv::kSignal);
  }
  {
    WakeSignals q(8);
    auto waiter = std::async(std::launch::async, [&] { return q.Wait(root, -1ns); });
    // No pause here: the close may come before or after the waiter blocks, and both orders must
    // give kClosed.
    q.CloseQueue();
    EXPECT_EQ(waiter.get(), Recv::kClosed);
  }
  {
    WakeSignals q(8);
    auto waiter = std::async(std::launch::async, [&] { return q.Wait(root, 60s); });
    // The deadline must be pending before time moves. Otherwise the 60 s could start from the
    // later time, and 59 s plus 1 s would not reach it.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(59s);
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    clock.Advance(1s);
    EXPECT_EQ(waiter.get(), Recv::kTimeout);
  }
  {
    WakeSignals q(8);
    auto [ctx, cancel] = base::WithCancel(root);
    auto waiter = std::async(std::launch::async, [&, c = ctx] { return q.Wait(c, -1ns); });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    cancel();
    EXPECT_EQ(waiter.get(), Recv::kDone);
  }
}

}  // namespace
}  // namespace velmorfs::store
