// Wake-ups and reloads between two devices on one in-memory store: a
// publication on one wakes the other, which installs the new root and tells
// its hook; the rules of a reload; closing.

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "inode/inode.h"
#include "testing/store/mem_device.h"
#include "testing/store/mem_store.h"
#include "volume/devices_test.h"
#include "volume/internal.h"
#include "volume/volume.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using base::Bytes;
using Op = testing::MemStore::Op;

const base::Error kRefusal = base::NewError("store: abonnement refuse");

// The calls of a reload hook.
class hookRecorder {
 public:
  OnReloadFunc hook() {
    return [this](base::ByteView old, base::ByteView fresh) {
      std::scoped_lock lock(mu_);
      calls_.push_back({Bytes(old.begin(), old.end()), Bytes(fresh.begin(), fresh.end())});
    };
  }
  std::vector<std::pair<Bytes, Bytes>> calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Bytes, Bytes>> calls_;
};

class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() : mailbox_(*bench_.keys.Mailbox()) {}
  size_t subscribers() { return bench_.shared.Mailboxes().Subscribers(mailbox_); }
  static Bytes inodeRoot(Volume& v) { return internals(v).etat().first->InodeRoot; }
  static Bytes head(Volume& v) { return internals(v).etat().second; }

  devicesBench bench_{2};
  const Bytes mailbox_;
};

TEST_F(ReloadTest, APublicationWakesTheOtherDeviceWhichReloads) {
  Volume& a = bench_.mount(0);
  Volume& b = bench_.mount(1);
  hookRecorder hookA, hookB;
  a.SurRechargement(hookA.hook());
  b.SurRechargement(hookB.hook());
  ASSERT_TRUE(eventually([&] { return subscribers() == 2; }));
  const Bytes before = inodeRoot(a);

  auto f = b.Create(bench_.ctx, inode::kRootNodeID, "rapport.txt");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_FALSE(b.Flush(bench_.ctx));
  ASSERT_TRUE(eventually([&] { return hookA.calls().size() == 1; }));
  EXPECT_EQ(hookA.calls()[0].first, before);
  EXPECT_EQ(hookA.calls()[0].second, inodeRoot(b));
  EXPECT_EQ(head(a), head(b));
  // An empty journal moves onto the new head.
  EXPECT_EQ(internals(a).publicationState().baseJournal, head(b));
  auto found = a.Lookup(bench_.ctx, inode::kRootNodeID, "rapport.txt");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, *f);
  // The publisher did not wake itself.
  EXPECT_TRUE(hookB.calls().empty());
}

TEST_F(ReloadTest, AReloadWithChangesPendingReadsNothingAndOneOfTheSameRootOnlyItsSequence) {
  Volume& a = bench_.mount(0);
  Volume& b = bench_.mount(1);
  hookRecorder hook;
  a.SurRechargement(hook.hook());

  // The same root under a new sequence: only the sequence is recorded.
  const uint64_t seq = bench_.shared.ForceRef(bench_.container, head(a));
  const uint64_t gets = bench_[0].store->Calls(Op::kGet);
  uint64_t reads = bench_[0].store->Calls(Op::kRead);
  ASSERT_FALSE(internals(a).sync().recharger(bench_.ctx));
  EXPECT_EQ(bench_[0].store->Calls(Op::kRead), reads + 1);
  EXPECT_EQ(bench_[0].store->Calls(Op::kGet), gets);
  EXPECT_EQ(internals(a).publicationState().racineConnue(), std::make_pair(head(a), seq));
  EXPECT_TRUE(hook.calls().empty());

  // Changes pending: not even the reference is read, whatever another
  // device published.
  ASSERT_TRUE(a.Create(bench_.ctx, inode::kRootNodeID, "local.txt"));
  ASSERT_TRUE(b.Create(bench_.ctx, inode::kRootNodeID, "ailleurs.txt"));
  ASSERT_FALSE(b.Flush(bench_.ctx));
  const Bytes mine = head(a);
  reads = bench_[0].store->Calls(Op::kRead);
  ASSERT_FALSE(internals(a).sync().recharger(bench_.ctx));
  EXPECT_EQ(bench_[0].store->Calls(Op::kRead), reads);
  EXPECT_EQ(head(a), mine);
  EXPECT_TRUE(hook.calls().empty());
  EXPECT_FALSE(a.Lookup(bench_.ctx, inode::kRootNodeID, "ailleurs.txt"));
  EXPECT_TRUE(a.Lookup(bench_.ctx, inode::kRootNodeID, "local.txt"));
}

TEST_F(ReloadTest, AReloadThatCannotReadChangesNothing) {
  // No subscription: the reload its opening sets off runs on its own task
  // and could take the failure planned below for the test's own reload.
  bench_[0].store->FailCall(Op::kSubscribe, 1, kRefusal);
  Volume& a = bench_.mount(0);
  hookRecorder hook;
  a.SurRechargement(hook.hook());
  const Bytes before = head(a);

  bench_[0].store->FailCall(Op::kRead, bench_[0].store->Calls(Op::kRead) + 1, kRefusal);
  base::Error err = internals(a).sync().recharger(bench_.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("volume: relecture de la racine: ")) << err.Text();
  EXPECT_TRUE(base::Is(err, kRefusal));

  // A root that names no block.
  bench_.shared.ForceRef(bench_.container, Bytes(48, 0x5B));
  err = internals(a).sync().recharger(bench_.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("volume: superbloc publie: ")) << err.Text();
  EXPECT_EQ(head(a), before);
  EXPECT_TRUE(hook.calls().empty());
}

TEST_F(ReloadTest, WithItsStreamDownADeviceStillWakesTheOthers) {
  // A's first subscription is refused: it waits out its back-off, which the
  // manual clock never ends, so it posts as subscriber 0.
  bench_[0].store->FailCall(Op::kSubscribe, 1, kRefusal);
  Volume& a = bench_.mount(0);
  Volume& b = bench_.mount(1);
  ASSERT_TRUE(eventually(
      [&] { return subscribers() == 1 && bench_[0].store->Calls(Op::kSubscribe) == 1; }));
  hookRecorder hook;
  b.SurRechargement(hook.hook());
  ASSERT_TRUE(a.Create(bench_.ctx, inode::kRootNodeID, "rapport.txt"));
  ASSERT_FALSE(a.Flush(bench_.ctx));
  EXPECT_TRUE(eventually([&] { return hook.calls().size() == 1; }));
  EXPECT_EQ(bench_[0].store->Calls(Op::kWake), 1u);
  EXPECT_TRUE(b.Lookup(bench_.ctx, inode::kRootNodeID, "rapport.txt"));
}

TEST_F(ReloadTest, ClosingTwiceOrDroppingTheVolumeEndsItsSubscription) {
  Volume& a = bench_.mount(0);
  bench_.mount(1);
  ASSERT_TRUE(eventually([&] { return subscribers() == 2; }));
  ASSERT_FALSE(a.Close(bench_.ctx));
  ASSERT_FALSE(a.Close(bench_.ctx));
  EXPECT_EQ(subscribers(), 1u);
  EXPECT_FALSE(internals(a).publicationState().subscriber);
  bench_.crash(1);
  EXPECT_EQ(subscribers(), 0u);
}

}  // namespace
}  // namespace velmorfs::volume
