#include "base/ready_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "base/unix_socket.h"
#include "testing/threads_asleep.h"

namespace velmorfs::base {
namespace {

using namespace std::chrono_literals;

// A watched end of a socket pair and the calls its callback received.
class ReadyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = ReadyWatch::New();
    ASSERT_TRUE(w) << w.error().Text();
    watch_ = std::move(*w);
    auto p = UnixConn::Pair();
    ASSERT_TRUE(p) << p.error().Text();
    watched_ = std::move(p->first);
    peer_ = std::move(p->second);
    auto e = watch_->Add(*watched_, [this] {
      std::scoped_lock lock(mu_);
      ++calls_;
      called_.notify_all();
    });
    ASSERT_TRUE(e) << e.error().Text();
    entry_ = std::move(*e);
  }

  // True once `n` calls came, false if the wait passed first.
  bool waitCalls(int n, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, wait, [&] { return calls_ >= n; });
  }
  int calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  void send() { ASSERT_FALSE(peer_->WriteAll(Background(), ToBytes("x"))); }

  std::unique_ptr<ReadyWatch> watch_;
  std::unique_ptr<UnixConn> watched_;
  std::unique_ptr<UnixConn> peer_;
  std::unique_ptr<ReadyWatch::Entry> entry_;
  std::mutex mu_;  // guards calls_
  std::condition_variable called_;
  int calls_ VELMORFS_GUARDED_BY(mu_) = 0;
};

TEST_F(ReadyWatchTest, AnArmedSocketCallsOnceForItsNextBytes) {
  ASSERT_TRUE(entry_->Arm());
  send();
  ASSERT_TRUE(waitCalls(1));
  // Spent: more bytes call nothing until the next Arm, which calls at once
  // for the bytes already waiting.
  send();
  EXPECT_FALSE(waitCalls(2, 50ms));
  ASSERT_TRUE(entry_->Arm());
  EXPECT_TRUE(waitCalls(2));
}

TEST_F(ReadyWatchTest, BytesThatComeUnarmedOrDisarmedCallNothing) {
  send();
  EXPECT_FALSE(waitCalls(1, 50ms));
  // The bytes are still there, untouched by the watch.
  Bytes b(1);
  ASSERT_FALSE(watched_->ReadFull(Background(), b));

  ASSERT_TRUE(entry_->Arm());
  entry_->Disarm();
  send();
  EXPECT_FALSE(waitCalls(1, 50ms));
}

TEST_F(ReadyWatchTest, ADelayedArmCallsOnlyOnceItsDelayHasPassed) {
  const auto start = std::chrono::steady_clock::now();
  entry_->ArmAfter(30ms);
  send();
  ASSERT_TRUE(waitCalls(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Spent like any arm.
  send();
  EXPECT_FALSE(waitCalls(2, 50ms));
}

TEST_F(ReadyWatchTest, ADelayedArmTakenBackInTimeCallsNothing) {
  entry_->ArmAfter(100ms);
  send();
  entry_->Disarm();
  EXPECT_FALSE(waitCalls(1, 200ms));
}

// The watching thread waits for the first delay it knows of; a shorter one
// asked meanwhile is not left waiting behind it.
TEST_F(ReadyWatchTest, AShorterDelayIsNotLeftBehindALongerOne) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  std::atomic<bool> called{false};
  auto other = watch_->Add(*p->first, [&] { called = true; });
  ASSERT_TRUE(other);
  (*other)->ArmAfter(1h);
  // The watching thread has settled into its hour's wait.
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  entry_->ArmAfter(1ms);
  send();
  EXPECT_TRUE(waitCalls(1, 2s));
  EXPECT_FALSE(called);
}

TEST_F(ReadyWatchTest, TheEndOfTheStreamCalls) {
  ASSERT_TRUE(entry_->Arm());
  peer_->Shutdown();
  EXPECT_TRUE(waitCalls(1));
}

TEST_F(ReadyWatchTest, ADroppedEntryIsNeverCalled) {
  ASSERT_TRUE(entry_->Arm());
  entry_.reset();
  send();
  EXPECT_FALSE(waitCalls(1, 50ms));
  EXPECT_EQ(calls(), 0);
}

TEST_F(ReadyWatchTest, AClosedConnectionCannotBeAdded) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->first->Close());
  auto e = watch_->Add(*p->first, [] {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrClosedSocket));
}

}  // namespace
}  // namespace velmorfs::base
