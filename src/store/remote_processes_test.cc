// devstore serving from several processes: what one process kept consistent
// by being alone must hold when the requests of one test land on different
// processes (over cleartext each request has a connection of its own, and
// the processes take connections in turn).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "block/block.h"
#include "store/errors.h"
#include "testing/outcome.h"
#include "testing/store/mem_store.h"
#include "testing/store/remote_fixture.h"

namespace velmorfs::store {
namespace {

using namespace std::chrono_literals;
using velmorfs::testing::ErrorOf;
using velmorfs::testing::FailsWith;
using velmorfs::testing::MakeBlock;

class RemoteSeveralProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RemoteEnv::Start(false, {"-processus", "3"}, false);
    ASSERT_NE(env_, nullptr);
    a_ = env_->Client(0);
    b_ = env_->Client(1);
  }

  const base::Context ctx_ = base::Background();
  std::unique_ptr<RemoteEnv> env_;
  std::unique_ptr<Remote> a_, b_;
};

// Many connections send the same full batch at once, so that processes
// write the same block files at the same moment: each is stored whole, and
// the quota counts each block once.
TEST_F(RemoteSeveralProcessesTest, TheSameBatchFromManyConnectionsAtOnce) {
  constexpr int kSenders = 6;
  constexpr int kRounds = 3;
  constexpr uint64_t kBlocks = 64;
  std::vector<Block> blocks;
  for (uint64_t k = 0; k < kBlocks; ++k) blocks.push_back(MakeBlock(9000 + k));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> failures(kSenders);
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
          const PutBatchResult res = a_->PutBatch(ctx_, blocks);
          if (res.Err) failures[i] = res.Err.Text();
          for (const base::Error& e : res.Entries) {
            if (e) failures[i] = e.Text();
          }
        });
      }
    }
    for (int i = 0; i < kSenders; ++i) ASSERT_EQ(failures[i], "") << "sender " << i;
  }
  std::vector<Address> addrs;
  for (const Block& b : blocks) addrs.push_back(b.Addr);
  auto got = b_->GetBatch(ctx_, addrs);
  ASSERT_TRUE(got) << got.error().Text();
  for (size_t k = 0; k < kBlocks; ++k) EXPECT_EQ((*got)[k], blocks[k].Raw) << "block " << k;
  auto quota = a_->ReadQuota(ctx_, env_->Container());
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_EQ(quota->Used, kBlocks * block::kSealedSize);
}

// Devices racing to swap one reference from the same sequence, each on its
// own connection: exactly one wins each round, and the reference holds the
// winner's value.
TEST_F(RemoteSeveralProcessesTest, ACompareAndSwapRaceHasOneWinner) {
  constexpr int kRacers = 8;
  constexpr int kRounds = 5;
  const Bytes id(32, 0x52);
  for (uint64_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<base::Result<uint64_t>> swaps(kRacers, base::Fail(base::NewError("not run")));
    std::vector<Bytes> values;
    for (int i = 0; i < kRacers; ++i) values.emplace_back(48, static_cast<uint8_t>(round * 16 + i));
    {
      std::vector<std::jthread> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back(
            [&, i] { swaps[i] = (i % 2 ? b_ : a_)->CompareAndSwap(ctx_, id, round, values[i]); });
      }
    }
    int winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (swaps[i]) {
        EXPECT_EQ(winner, -1) << "racers " << winner << " and " << i << " both won";
        EXPECT_EQ(*swaps[i], round + 1);
        winner = i;
      } else {
        EXPECT_TRUE(FailsWith(swaps[i], ErrSequenceExceeded)) << "racer " << i;
      }
    }
    ASSERT_NE(winner, -1) << "nobody won";
    auto ref = b_->Read(ctx_, id);
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_EQ(*ref, (RefValue{values[winner], round + 1}));
  }
}

// Leases and wake-ups are kept in one place, whichever process a request
// reaches.
TEST_F(RemoteSeveralProcessesTest, LeasesAndWakeUpsHoldAcrossConnections) {
  const Bytes token(16, 0x7A), mailbox(32, 0x4D);
  auto held = a_->AcquireLease(ctx_, token, "exclusive");
  ASSERT_TRUE(held) << held.error().Text();
  // Several tries: every process refuses it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(FailsWith(b_->AcquireLease(ctx_, token, "shared"), ErrLeaseHeld)) << "try " << i;
  }
  EXPECT_TRUE(a_->RenewLease(ctx_, held->Handle));
  ASSERT_FALSE(a_->ReleaseLease(ctx_, held->Handle));
  EXPECT_TRUE(b_->AcquireLease(ctx_, token, "exclusive"));

  auto sa = a_->Subscribe(ctx_, mailbox);
  ASSERT_TRUE(sa) << sa.error().Text();
  auto sb = b_->Subscribe(ctx_, mailbox);
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_NE((*sa)->SubscriberID(), (*sb)->SubscriberID());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(a_->Wake(ctx_, mailbox, (*sa)->SubscriberID()));
    EXPECT_EQ((*sb)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kSignal);
  }
  EXPECT_EQ((*sa)->Events().Wait(ctx_, 200ms), WakeSignals::Recv::kTimeout);
}

}  // namespace
}  // namespace velmorfs::store
