// The wake-up subscription on in-memory stores and a manual clock: refused
// subscriptions, streams that end, polls and closing.

#include "wake/subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "testing/store/mem_device.h"
#include "testing/store/mem_store.h"

namespace velmorfs::wake {
namespace {

using base::Bytes;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Op = testing::MemStore::Op;

// Polls until pred holds; the work it waits for runs on the subscription's
// task.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Subscription> subscribe(store::WakeStore& st) {
    auto s = Subscription::Subscribe(ctx_, st, mailbox_, [this](base::ByteView mb) {
      EXPECT_EQ(Bytes(mb.begin(), mb.end()), mailbox_);
      ++notifications_;
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  // Advances to just before `d` from now and checks that the task, asleep
  // on its one timer, did not subscribe again; then to `d`, and waits for
  // the subscription it then makes.
  void expectRetryAfter(base::Duration d, const std::function<uint64_t()>& calls) {
    ASSERT_TRUE(clock_.WaitForPending(1));
    const uint64_t before = calls();
    clock_.Advance(d - milliseconds(1));
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_EQ(calls(), before);
    clock_.Advance(milliseconds(1));
    EXPECT_TRUE(eventually([&] { return calls() == before + 1; }));
  }

  base::ManualClock clock_;
  const base::Context ctx_ = base::Background(clock_);
  const Bytes mailbox_ = Bytes(32, 0x4D);
  std::atomic<int> notifications_{0};
};

TEST_F(SubscriptionTest, RefusedSubscriptionsAreRetriedLaterAndLaterWhilePollsNotify) {
  testing::MemStore st;  // refuses wake-ups
  auto s = subscribe(st);
  auto calls = [&] { return st.Calls(Op::kSubscribe); };
  ASSERT_TRUE(eventually([&] { return calls() == 1; }));
  // Subscriptions at 0, 1, 3, 7, 15, 31 and 61 s; the poll of 60 s falls
  // in the last wait.
  for (const int gap : {1, 2, 4, 8, 16, 30}) {
    SCOPED_TRACE(gap);
    expectRetryAfter(seconds(gap), calls);
    EXPECT_EQ(notifications_.load(), gap == 30 ? 1 : 0);
  }
  EXPECT_EQ(s->SubscriberID(), 0u);
  expectRetryAfter(seconds(30), calls);
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  clock_.Advance(seconds(120));
  EXPECT_EQ(calls(), 8u);
  EXPECT_EQ(notifications_.load(), 1);
}

TEST_F(SubscriptionTest, WakeUpsAndPollsNotifyWhileTheStreamIsOpen) {
  testing::MemStore shared;
  testing::MemDevice st(shared, Bytes(32, 0xA1));
  auto s = subscribe(st);
  ASSERT_TRUE(eventually([&] { return s->SubscriberID() != 0; }));
  // The opening's own notification.
  ASSERT_TRUE(eventually([&] { return notifications_.load() == 1; }));
  shared.Mailboxes().Wake(mailbox_, 0);
  EXPECT_TRUE(eventually([&] { return notifications_.load() == 2; }));
  // A post naming this subscriber does not wake it.
  shared.Mailboxes().Wake(mailbox_, s->SubscriberID());
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(60));
  EXPECT_TRUE(eventually([&] { return notifications_.load() == 3; }));
  EXPECT_EQ(st.Calls(Op::kSubscribe), 1u);

  ASSERT_FALSE(s->Close());
  EXPECT_EQ(shared.Mailboxes().Subscribers(mailbox_), 0u);
  shared.Mailboxes().Wake(mailbox_, 0);
  clock_.Advance(seconds(60));
  EXPECT_EQ(notifications_.load(), 3);
}

// A wake-up posted while no stream was open reached nobody: each stream
// that opens notifies once, so what was published before the first one
// (while the caller read its state) or between two is looked for at once,
// not at the next poll.
TEST_F(SubscriptionTest, EachOpenedStreamNotifiesForWhatWasPostedWhileNoneWasOpen) {
  testing::MemStore shared;
  testing::MemDevice st(shared, Bytes(32, 0xA1));
  shared.Mailboxes().Wake(mailbox_, 0);  // before any subscriber
  auto s = subscribe(st);
  EXPECT_TRUE(eventually([&] { return notifications_.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return s->SubscriberID() == 1; }));

  // The stream ends at once, so the task waits out its back-off: a post
  // meanwhile, then the next stream.
  shared.Mailboxes().EndStreams(mailbox_);
  ASSERT_TRUE(eventually([&] { return s->SubscriberID() == 0; }));
  ASSERT_TRUE(clock_.WaitForPending(1));
  shared.Mailboxes().Wake(mailbox_, 0);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return s->SubscriberID() == 2; }));
  EXPECT_TRUE(eventually([&] { return notifications_.load() == 2; }));
  EXPECT_EQ(st.Calls(Op::kSubscribe), 2u);
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(notifications_.load(), 2);
}

TEST_F(SubscriptionTest, AStreamThatLivedIsOpenedAgainAtOnceAndOneThatEndedAtOnceWaits) {
  testing::MemStore shared;
  testing::MemDevice st(shared, Bytes(32, 0xA1));
  auto s = subscribe(st);
  auto calls = [&] { return st.Calls(Op::kSubscribe); };
  // The mailbox numbers its subscriptions from 1: the k-th stream is open
  // on the task once the task reports k (it has read the clock by then).
  auto open = [&](uint64_t k) { return eventually([&] { return s->SubscriberID() == k; }); };
  // Ends the stream; one that did not live 1 s leaves the task waiting.
  auto end = [&] {
    shared.Mailboxes().EndStreams(mailbox_);
    return eventually([&] { return s->SubscriberID() == 0; });
  };
  ASSERT_TRUE(open(1));

  // Lived a second: opened again without waiting.
  clock_.Advance(seconds(1));
  shared.Mailboxes().EndStreams(mailbox_);
  ASSERT_TRUE(open(2));

  // Ended right after it opened: 1 s, then 2 s of back-off.
  ASSERT_TRUE(end());
  expectRetryAfter(seconds(1), calls);
  ASSERT_TRUE(open(3));
  ASSERT_TRUE(end());
  expectRetryAfter(seconds(2), calls);
  ASSERT_TRUE(open(4));

  // A stream that lives again resets the back-off.
  clock_.Advance(seconds(1));
  shared.Mailboxes().EndStreams(mailbox_);
  ASSERT_TRUE(open(5));
  ASSERT_TRUE(end());
  expectRetryAfter(seconds(1), calls);
  EXPECT_EQ(calls(), 6u);
}

TEST_F(SubscriptionTest, TheEndOfItsContextEndsTheTask) {
  testing::MemStore shared;
  testing::MemDevice st(shared, Bytes(32, 0xA1));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto s = Subscription::Subscribe(ctx, st, mailbox_, [this](base::ByteView) { ++notifications_; });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE(eventually([&] { return shared.Mailboxes().Subscribers(mailbox_) == 1; }));
  // The opening's notification, then nothing more.
  ASSERT_TRUE(eventually([&] { return notifications_.load() == 1; }));
  cancel();
  EXPECT_TRUE(eventually([&] { return shared.Mailboxes().Subscribers(mailbox_) == 0; }));
  clock_.Advance(seconds(120));
  EXPECT_EQ(st.Calls(Op::kSubscribe), 1u);
  EXPECT_EQ(notifications_.load(), 1);
  EXPECT_FALSE((*s)->Close());
}

}  // namespace
}  // namespace velmorfs::wake
