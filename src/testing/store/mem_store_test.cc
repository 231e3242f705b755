// The in-memory test store's own behaviour: what differs from the local
// store, call counting and planned faults.

#include "testing/store/mem_store.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "block/block.h"
#include "store/errors.h"

namespace velmorfs::testing {
namespace {

using base::Bytes;
using Op = MemStore::Op;

// Each test gets a new store, so call numbers in plans and counts start from zero. Nothing here
// writes root_: a test that needs the reference to exist creates it with a swap or ForceRef.
class MemStoreTest : public ::testing::Test {
 protected:
  const base::Context ctx_ = base::Background();
  const Bytes root_ = Bytes(32, 0xC0);
  MemStore st_;
};

TEST_F(MemStoreTest, DeleteHasNoRetentionAndGetBatchLeavesMissingEntriesEmpty) {
  const store::Block a = MakeBlock(1), b = MakeBlock(2);
  // A base::Error is true when it holds an error, so ASSERT_FALSE means the call succeeded. A
  // base::Result is the other way round: true when it holds a value.
  ASSERT_FALSE(st_.Put(ctx_, a));
  ASSERT_FALSE(st_.Put(ctx_, b));
  ASSERT_FALSE(st_.Delete(ctx_, a.Addr));
  EXPECT_FALSE(st_.Has(a.Addr));
  EXPECT_EQ(st_.BlockCount(), 1u);

  // The deleted block is asked for first, which shows that a gap keeps its position and does not
  // shift the entries after it.
  auto got = st_.GetBatch(ctx_, std::vector<store::Address>{a.Addr, b.Addr});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0].empty());
  EXPECT_EQ((*got)[1], b.Raw);
}

TEST_F(MemStoreTest, ReadQuotaAnswersWhatWasSet) {
  EXPECT_EQ(*st_.ReadQuota(ctx_, root_), store::Quota{});
  store::Quota q;
  q.Used = 900;
  q.Limit = 1000;
  q.Etat = "depassement";
  st_.SetQuota(q);
  EXPECT_EQ(*st_.ReadQuota(ctx_, root_), q);
}

TEST_F(MemStoreTest, CountsEveryCallFailedOnesIncluded) {
  const store::Block b = MakeBlock(3);
  Bytes buf(block::kSealedSize);
  // Fails because nothing is stored yet, but still makes the first of the two Gets counted below.
  EXPECT_TRUE(base::Is(st_.Get(ctx_, b.Addr, buf).error(), store::ErrBlockNotFound));
  ASSERT_FALSE(st_.Put(ctx_, b));
  ASSERT_TRUE(st_.Get(ctx_, b.Addr, buf));
  ASSERT_TRUE(st_.CompareAndSwap(ctx_, root_, 0, b.Addr));
  // The first swap left the sequence at 1, so expecting 0 again is refused. PeekRef below still
  // finds 1.
  EXPECT_FALSE(st_.CompareAndSwap(ctx_, root_, 0, b.Addr));
  EXPECT_EQ(st_.Calls(Op::kGet), 2u);
  EXPECT_EQ(st_.Calls(Op::kPut), 1u);
  EXPECT_EQ(st_.Calls(Op::kCompareAndSwap), 2u);
  EXPECT_EQ(st_.Calls(Op::kPutBatch), 0u);
  // Looks are not calls.
  EXPECT_TRUE(st_.Has(b.Addr));
  EXPECT_EQ(st_.PeekRef(root_)->Sequence, 1u);
  EXPECT_EQ(st_.Calls(Op::kRead), 0u);
}

TEST_F(MemStoreTest, FailCallOnTheKthCallOnly) {
  st_.FailCall(Op::kPut, 2, store::ErrRateCapped);
  const store::Block a = MakeBlock(4), b = MakeBlock(5), c = MakeBlock(6);
  EXPECT_FALSE(st_.Put(ctx_, a));
  EXPECT_EQ(st_.Put(ctx_, b).Text(), store::ErrRateCapped.Text());
  EXPECT_FALSE(st_.Has(b.Addr));  // the failed call did nothing
  EXPECT_FALSE(st_.Put(ctx_, c));
  // This is Put number 4. The plan named number 2 alone, so the same block now goes in.
  EXPECT_FALSE(st_.Put(ctx_, b));
  EXPECT_EQ(st_.BlockCount(), 3u);
}

TEST_F(MemStoreTest, FailCallOnEveryCall) {
  // The reference exists before the reads, so their errors can come from the plan alone and not
  // from a missing reference.
  ASSERT_TRUE(st_.CompareAndSwap(ctx_, root_, 0, Bytes(48, 1)));
  st_.FailCall(Op::kRead, 0, base::ErrDeadlineExceeded);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(base::Is(st_.Read(ctx_, root_).error(), base::ErrDeadlineExceeded)) << i;
  }
  EXPECT_EQ(st_.Calls(Op::kRead), 3u);
}

TEST_F(MemStoreTest, SwapAppliedButItsAnswerLost) {
  st_.LoseAnswer(Op::kCompareAndSwap, 1, base::ErrDeadlineExceeded);
  const Bytes value(48, 7);
  auto seq = st_.CompareAndSwap(ctx_, root_, 0, value);
  ASSERT_FALSE(seq);
  EXPECT_TRUE(base::Is(seq.error(), base::ErrDeadlineExceeded));
  // Applied all the same: a retry with the old sequence loses, and a read
  // shows the caller's own value.
  EXPECT_EQ(st_.PeekRef(root_), (store::RefValue{value, 1}));
  // The retry is call 2, past the plan, so this refusal is the store's own: it expects 0 and the
  // lost swap had already moved the sequence to 1.
  EXPECT_TRUE(
      base::Is(st_.CompareAndSwap(ctx_, root_, 0, value).error(), store::ErrSequenceExceeded));
  EXPECT_EQ(*st_.Read(ctx_, root_), (store::RefValue{value, 1}));
}

TEST_F(MemStoreTest, BatchAppliedButItsAnswerLost) {
  st_.LoseAnswer(Op::kPutBatch, 1, base::ErrCanceled);
  const store::Block a = MakeBlock(7), b = MakeBlock(8);
  const store::PutBatchResult result = st_.PutBatch(ctx_, std::vector<store::Block>{a, b});
  // The planned error lands in Err, the batch's own error, although both blocks were stored.
  EXPECT_TRUE(base::Is(result.Err, base::ErrCanceled));
  EXPECT_TRUE(st_.Has(a.Addr));
  EXPECT_TRUE(st_.Has(b.Addr));
}

TEST_F(MemStoreTest, RootMovedBetweenReadAndSwap) {
  // The sequence goes 1 here, 2 by the hook, 3 by the swap that wins.
  ASSERT_EQ(st_.ForceRef(root_, Bytes(48, 1)), 1u);
  // Another device publishes just before this device's first swap.
  st_.BeforeCall(Op::kCompareAndSwap, 1, [&] { st_.ForceRef(root_, Bytes(48, 2)); });

  auto cur = st_.Read(ctx_, root_);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->Sequence, 1u);
  // The hook runs inside this call, before the comparison: the swap expects 1, finds 2, and leaves
  // the other device's value in place.
  EXPECT_TRUE(base::Is(st_.CompareAndSwap(ctx_, root_, cur->Sequence, Bytes(48, 3)).error(),
                       store::ErrSequenceExceeded));
  EXPECT_EQ(st_.PeekRef(root_), (store::RefValue{Bytes(48, 2), 2}));

  // The hook ran once; the next attempt on the new sequence wins.
  cur = st_.Read(ctx_, root_);
  auto seq = st_.CompareAndSwap(ctx_, root_, cur->Sequence, Bytes(48, 3));
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 3u);
  // Two swaps, not four: neither ForceRef is counted.
  EXPECT_EQ(st_.Calls(Op::kCompareAndSwap), 2u);
}

TEST_F(MemStoreTest, HooksMayCallTheStore) {
  const store::Block b = MakeBlock(9);
  // Put locks the store's mutex, so this would hang if hooks ran with it held. The block is stored
  // before Get looks it up, which is why the Get succeeds.
  st_.BeforeCall(Op::kGet, 0, [&] { ASSERT_FALSE(st_.Put(ctx_, b)); });
  Bytes buf(block::kSealedSize);
  auto n = st_.Get(ctx_, b.Addr, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf, b.Raw);
  EXPECT_EQ(st_.Calls(Op::kPut), 1u);
}

TEST_F(MemStoreTest, RefusedBlocksAreNotStored) {
  const store::Block a = MakeBlock(10), b = MakeBlock(11), c = MakeBlock(12), d = MakeBlock(13);
  st_.RefuseBlocks([&](const store::Block& blk) -> base::Error {
    if (blk.Addr == b.Addr) return store::ErrQuotaExceeded;
    // The sentinel is wrapped in a longer message, and base::Is must still recognise it in the
    // entry below.
    if (blk.Addr == c.Addr) return base::Errorf("{} (cause {})", store::ErrStoreFull, "magasin");
    return {};
  });
  const store::PutBatchResult result = st_.PutBatch(ctx_, std::vector<store::Block>{a, b, c, d});
  // Refused entries are not a failure of the batch, so Err stays empty.
  ASSERT_FALSE(result.Err);
  ASSERT_EQ(result.Entries.size(), 4u);
  EXPECT_FALSE(result.Entries[0]);
  EXPECT_TRUE(base::Is(result.Entries[1], store::ErrQuotaExceeded));
  EXPECT_TRUE(base::Is(result.Entries[2], store::ErrStoreFull));
  EXPECT_FALSE(result.Entries[3]);
  EXPECT_TRUE(st_.Has(a.Addr));
  EXPECT_FALSE(st_.Has(b.Addr));
  EXPECT_FALSE(st_.Has(c.Addr));
  EXPECT_TRUE(st_.Has(d.Addr));
  EXPECT_TRUE(base::Is(st_.Put(ctx_, b), store::ErrQuotaExceeded));

  // An empty function ends the refusals, as putLocked asks refuse_ only when it is set.
  st_.RefuseBlocks(nullptr);
  EXPECT_FALSE(st_.Put(ctx_, b));
  EXPECT_TRUE(st_.Has(b.Addr));
}

TEST_F(MemStoreTest, CutStoreFailsFromTheKthCallOnAndKeepsWhatItHeld) {
  const store::Block a = MakeBlock(1), b = MakeBlock(2), c = MakeBlock(3);
  ASSERT_FALSE(st_.Put(ctx_, a));
  const uint64_t before = st_.TotalCalls();

  // One call was made, so the cut falls on call 3: the Put of b is call 2 and goes through, the
  // Put of c is call 3 and fails.
  st_.CutAfter(2);
  EXPECT_FALSE(st_.Put(ctx_, b));  // the first call after the cut point is made
  EXPECT_TRUE(base::Is(st_.Put(ctx_, c), ErrCut));
  EXPECT_TRUE(base::Is(st_.Delete(ctx_, a.Addr), ErrCut));
  EXPECT_FALSE(st_.Read(ctx_, root_).has_value());
  // The four are two Puts, a Delete and a Read: cut calls still add to the total.
  EXPECT_EQ(st_.TotalCalls(), before + 4);
  // Has does not go through run, so the contents can be inspected while the store is cut.
  EXPECT_TRUE(st_.Has(a.Addr));
  EXPECT_TRUE(st_.Has(b.Addr));
  EXPECT_FALSE(st_.Has(c.Addr));

  st_.Restore();
  EXPECT_FALSE(st_.Put(ctx_, c));
  EXPECT_FALSE(st_.Delete(ctx_, a.Addr));
  EXPECT_TRUE(st_.Has(c.Addr));
  EXPECT_FALSE(st_.Has(a.Addr));
}

}  // namespace
}  // namespace velmorfs::testing
