// What every Store must do, run against each implementation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "block/block.h"
#include "store/errors.h"
#include "store/local.h"
#include "store/store.h"
#include "testing/outcome.h"
#include "testing/store/mem_store.h"
#include "testing/store/remote_fixture.h"

namespace velmorfs::store {
namespace {

using velmorfs::testing::FailsWith;
using velmorfs::testing::MakeBlock;

// A store under test (a remote one on the process's shared devstore).
struct Made {
  // Null when the store could not be made; SetUp turns that into a failure.
  std::unique_ptr<Store> store;
  Bytes container;  // the one container a server serves; empty: any
};

// One implementation to run the whole suite against, with the differences the tests must allow
// for.
struct Impl {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores. GetBatchGivesBlocksInOrder also compares it with "Local".
  std::string name;
  // Makes a store that may keep its files under dir.
  std::function<Made(const std::string& dir)> make;
  // The remote client's answers where the protocol makes them differ: Put
  // does not hash (the server refuses a misnamed block), the size error
  // says "requis", PutBatch sends no addresses, a missing block leaves its
  // GetBatch entry empty, one block goes through PutBatch as a plain Put,
  // and Close leaves the client usable.
  bool remote = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Impl;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

std::string PrintImpl(const ::testing::TestParamInfo<Impl>& info) { return info.param.name; }

class StoreContract : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    // Process, implementation and test all go into the path, so that runs side by side do not
    // share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("store-contract-" + std::to_string(::getpid()) + "-" + GetParam().name + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same number may have left files here, and the tests count on an
    // empty store.
    std::filesystem::remove_all(dir_);
    Made made = GetParam().make(dir_.string());
    st_ = std::move(made.store);
    container_ = std::move(made.container);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use st_ without
    // checking it.
    ASSERT_NE(st_, nullptr);
  }
  void TearDown() override {
    // The store goes first, as it may still be using files under the directory.
    st_.reset();
    std::filesystem::remove_all(dir_);
  }

  bool remote() const { return GetParam().remote; }
  // A container identifier: the server's own where there is one.
  Bytes containerOr(uint8_t fill) const {
    // Where any identifier will do, the test's own fill byte makes a 32-byte one.
    return container_.empty() ? Bytes(32, fill) : container_;
  }
  // The wording of the size error.
  const char* sizeWord() const { return remote() ? "requis" : "attendu"; }

  // Reads one block into a buffer of exactly its size. A wrong count gives an error of its own, so
  // it cannot pass for ErrBlockNotFound in the tests that expect a missing block.
  base::Result<Bytes> get(ByteView addr) {
    Bytes buf(block::kSealedSize);
    auto n = st_->Get(ctx_, addr, buf);
    if (!n) return base::Fail(n.error());
    if (*n != block::kSealedSize) return base::Fail(base::NewError("short count"));
    return buf;
  }

  // Never cancelled; tests that need another context derive it from this one, and check with this
  // one afterwards.
  const base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::unique_ptr<Store> st_;
  Bytes container_;
};

TEST_P(StoreContract, PutThenGetGivesTheBlockBack) {
  // Remote clients share one devstore across the tests, so each test keeps to block numbers and
  // reference identifiers of its own; a new test needs fresh ones.
  const Block b = MakeBlock(1);
  // Put answers with a bare base::Error, which tests true when something failed, so ASSERT_FALSE
  // means success here. A Result is the other way round.
  ASSERT_FALSE(st_->Put(ctx_, b));
  // Storing it again is no error.
  ASSERT_FALSE(st_->Put(ctx_, b));
  auto got = get(b.Addr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, b.Raw);

  // A larger buffer receives the block in its first 65,577 bytes.
  Bytes big(block::kSealedSize + 10, 0xEE);
  auto n = st_->Get(ctx_, b.Addr, big);
  ASSERT_TRUE(n);
  // The count is the size of the block and not that of the buffer, whose last byte must keep its
  // 0xEE.
  EXPECT_EQ(*n, block::kSealedSize);
  EXPECT_TRUE(std::equal(b.Raw.begin(), b.Raw.end(), big.begin()));
  EXPECT_EQ(big.back(), 0xEE);
}

TEST_P(StoreContract, MissingBlock) {
  const Block b = MakeBlock(2);
  EXPECT_TRUE(FailsWith(get(b.Addr), ErrBlockNotFound));
  // Deleting a block that is not there is an error, unlike DeleteWAL on an absent reference in
  // JournalReferences.
  EXPECT_TRUE(FailsWith(st_->Delete(ctx_, b.Addr), ErrBlockNotFound));
}

TEST_P(StoreContract, AddressLengthIsCheckedFirst) {
  // The content of block 4 is already stored under its right address, so the Put refused below
  // fails on the address alone.
  ASSERT_FALSE(st_->Put(ctx_, MakeBlock(4)));
  // 47 and 49 stand on either side of the one valid length, 48.
  for (size_t len : {size_t{0}, size_t{47}, size_t{49}}) {
    SCOPED_TRACE(len);
    const Bytes addr(len, 0xAB);
    Bytes buf(block::kSealedSize);
    auto n = st_->Get(ctx_, addr, buf);
    ASSERT_TRUE(FailsWith(n, ErrAddressLength));
    EXPECT_EQ(n.error().Text(),
              fmt::format("store: longueur d adresse non conforme: {} octets, attendu 48", len));
    EXPECT_TRUE(FailsWith(st_->Delete(ctx_, addr), ErrAddressLength));
    // A block named with a wrong-length address cannot match its content;
    // the remote client checks the length first.
    Block b = MakeBlock(4);
    b.Addr = addr;
    EXPECT_TRUE(FailsWith(st_->Put(ctx_, b), remote() ? ErrAddressLength : ErrContentAddress));
  }
}

TEST_P(StoreContract, WrongSizeIsRefusedAndNothingStored) {
  // Besides an empty and a short block, the sizes one byte off either way: 65,576 and 65,578.
  for (size_t size : {size_t{0}, size_t{100}, block::kSealedSize - 1, block::kSealedSize + 1}) {
    SCOPED_TRACE(size);
    Block b = velmorfs::testing::Resized(MakeBlock(5), size);
    auto addr = block::Address(b.Raw);
    // Where the hash refuses the size, the block keeps the address of block 5, under which nothing
    // is stored either.
    if (addr) b.Addr = *addr;  // the sizes the hash accepts are still refused
    const base::Error err = st_->Put(ctx_, b);
    ASSERT_TRUE(FailsWith(err, ErrBlockSize));
    // The whole text is compared, so a change of wording in a store has to be made here too.
    EXPECT_EQ(err.Text(), fmt::format("store: taille de bloc non conforme: {} octets, {} 65577",
                                      size, sizeWord()));
    EXPECT_TRUE(FailsWith(get(b.Addr), ErrBlockNotFound));
  }
}

TEST_P(StoreContract, AddressNotMatchingContentIsRefusedAndNothingStored) {
  // The local store hashes; the remote client leaves that to the server,
  // which refuses the request.
  auto refused = [&](const base::Error& err) {
    if (remote())
      return ::testing::AssertionResult(err.Text() == "store: requete refusee") << err.Text();
    return FailsWith(err, ErrContentAddress);
  };
  const Block other = MakeBlock(6);
  Block b = MakeBlock(7);
  // Right length, right size, but the address belongs to block 6: only a comparison with the hash
  // can tell.
  b.Addr = other.Addr;
  EXPECT_TRUE(refused(st_->Put(ctx_, b)));
  // The same request again: the first refusal must leave nothing behind that would let the second
  // one through.
  EXPECT_TRUE(refused(st_->Put(ctx_, b)));
  // Block 6 itself was never stored, so anything found here would be the bytes of block 7 under a
  // false name.
  EXPECT_TRUE(FailsWith(get(other.Addr), ErrBlockNotFound));

  // One flipped byte of the content, address kept.
  Block flipped = MakeBlock(8);
  // The change is made on a separate copy, which then replaces Raw.
  Bytes changed = flipped.Raw.copy();
  // One bit in the middle; the size stays 65,577, so the size check cannot be what refuses the
  // block.
  changed[block::kSealedSize / 2] ^= 1;
  flipped.Raw = std::move(changed);
  EXPECT_TRUE(refused(st_->Put(ctx_, flipped)));
  EXPECT_TRUE(FailsWith(get(flipped.Addr), ErrBlockNotFound));
}

TEST_P(StoreContract, BufferTooSmall) {
  const Block b = MakeBlock(9);
  ASSERT_FALSE(st_->Put(ctx_, b));
  // One byte short, 65,576, the largest buffer that must still be refused.
  Bytes buf(block::kSealedSize - 1);
  auto n = st_->Get(ctx_, b.Addr, buf);
  ASSERT_TRUE(FailsWith(n, ErrBufferTooSmall));
  EXPECT_EQ(n.error().Text(), "store: tampon trop petit: 65576 octets, requis 65577");
}

TEST_P(StoreContract, GetBatchGivesBlocksInOrder) {
  const Block a = MakeBlock(10), b = MakeBlock(11), c = MakeBlock(12);
  for (const Block* blk : {&a, &b, &c}) ASSERT_FALSE(st_->Put(ctx_, *blk));
  // The order differs from that of the Puts and c is asked for twice, so a store that sorts, or
  // drops duplicates, fails here.
  auto got = st_->GetBatch(ctx_, std::vector<Address>{c.Addr, a.Addr, c.Addr, b.Addr});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], c.Raw);
  EXPECT_EQ((*got)[1], a.Raw);
  EXPECT_EQ((*got)[2], c.Raw);
  EXPECT_EQ((*got)[3], b.Raw);

  // An empty request is a success with no entries.
  auto none = st_->GetBatch(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A block the store lacks: the local store fails the batch, the others
  // leave its entry empty.
  const Block missing = MakeBlock(13);
  auto partial = st_->GetBatch(ctx_, std::vector<Address>{a.Addr, missing.Addr});
  if (GetParam().name == "Local") {
    EXPECT_FALSE(partial);
  } else {
    ASSERT_TRUE(partial) << partial.error().Text();
    EXPECT_EQ(partial->at(0), a.Raw);
    EXPECT_TRUE(partial->at(1).empty());
  }
}

TEST_P(StoreContract, PutBatchAnswersEachBlock) {
  const Block good1 = MakeBlock(20), good2 = MakeBlock(23);
  const Block shortBlock = velmorfs::testing::Resized(MakeBlock(21), 100);
  Block misnamed = MakeBlock(22);
  // The address of good1 with one bit changed keeps its 48 bytes but names no stored block.
  misnamed.Addr = good1.Addr;
  misnamed.Addr[0] ^= 1;

  // The good blocks stand first and last, so the test also shows that two bad ones in between do
  // not stop the batch.
  const PutBatchResult result =
      st_->PutBatch(ctx_, std::vector<Block>{good1, shortBlock, misnamed, good2});
  // Err speaks for the batch as a whole, Entries for each block at the index it was given; refused
  // blocks leave Err empty.
  ASSERT_FALSE(result.Err) << result.Err.Text();
  ASSERT_EQ(result.Entries.size(), 4u);
  EXPECT_FALSE(result.Entries[0]);
  EXPECT_TRUE(FailsWith(result.Entries[1], ErrBlockSize));
  EXPECT_FALSE(result.Entries[3]);
  EXPECT_TRUE(get(good1.Addr));
  EXPECT_TRUE(get(good2.Addr));
  // Holds for every implementation: nothing may appear under the false address, whether the block
  // was refused or stored elsewhere.
  EXPECT_TRUE(FailsWith(get(misnamed.Addr), ErrBlockNotFound));
  if (remote()) {
    // No address is sent: the block is stored under the hash of its bytes.
    EXPECT_FALSE(result.Entries[2]);
    EXPECT_TRUE(get(MakeBlock(22).Addr));
  } else {
    EXPECT_TRUE(FailsWith(result.Entries[2], ErrContentAddress));
  }

  const PutBatchResult empty = st_->PutBatch(ctx_, {});
  EXPECT_FALSE(empty.Err);
  EXPECT_TRUE(empty.Entries.empty());
}

TEST_P(StoreContract, CompareAndSwapSequences) {
  const Bytes id(32, 0xC1);
  // One swap and its outcome. Steps build on each other, so their order matters: an accepted one
  // gives expected + 1, which the next accepted one must name.
  struct Step {
    uint64_t expected;
    std::string value;
    uint64_t wantSeq;  // 0: the swap must be refused
  };
  const Step steps[] = {
      {5, "v0", 0},                // absent, expected not 0
      {0, "v1", 1},                // created
      {0, "v2", 0},                // exists now
      {1, "v2", 2}, {1, "v3", 0},  // stale
      {2, "v3", 3}, {4, "v4", 0},  // ahead
      {3, "v4", 4},
  };
  EXPECT_TRUE(FailsWith(st_->Read(ctx_, id), ErrReferenceNotFound));
  // Sequence 0 stands for no reference yet, which is unambiguous because the first one stored gets
  // 1.
  RefValue want;
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("expected {} value {}", s.expected, s.value));
    auto seq = st_->CompareAndSwap(ctx_, id, s.expected, base::AsBytes(s.value));
    if (s.wantSeq == 0) {
      EXPECT_TRUE(FailsWith(seq, ErrSequenceExceeded));
    } else {
      ASSERT_TRUE(seq) << seq.error().Text();
      EXPECT_EQ(*seq, s.wantSeq);
      // Only an accepted swap moves want on, so after a refused one the Read below must still give
      // the former value and sequence.
      want = RefValue{base::ToBytes(s.value), s.wantSeq};
    }
    // A refused swap changes nothing.
    auto got = st_->Read(ctx_, id);
    if (want.Sequence == 0) {
      EXPECT_TRUE(FailsWith(got, ErrReferenceNotFound));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
    }
  }
}

TEST_P(StoreContract, ReferenceKeepsItsOwnCopy) {
  const Bytes id(32, 0xC2);
  Bytes value = base::ToBytes("abc");
  ASSERT_TRUE(st_->CompareAndSwap(ctx_, id, 0, value));
  // The caller's buffer is changed after the swap: a store that kept a view of it would now give
  // "Xbc".
  value[0] = 'X';
  auto got = st_->Read(ctx_, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, base::ToBytes("abc"));
  // The same from the other side: changing what Read returned must not reach the stored value.
  got->Value[1] = 'Y';
  EXPECT_EQ(st_->Read(ctx_, id)->Value, base::ToBytes("abc"));
}

TEST_P(StoreContract, JournalReferences) {
  // The container is the server's own where there is one; the two devices keep their journals
  // apart within it.
  const Bytes container = containerOr(0xA0), device1(32, 0xD1), device2(32, 0xD2);
  const Bytes journal1(48, 0x11), journal2(48, 0x22), root(48, 0x33);

  EXPECT_TRUE(FailsWith(st_->ReadWAL(ctx_, container, device1), ErrReferenceNotFound));
  // With no reference there, only an expected sequence of 0 is accepted, as for CompareAndSwap.
  EXPECT_TRUE(FailsWith(st_->CompareAndSwapWAL(ctx_, container, device1, 1, journal1),
                        ErrSequenceExceeded));
  auto seq = st_->CompareAndSwapWAL(ctx_, container, device1, 0, journal1);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 1u);
  seq = st_->CompareAndSwapWAL(ctx_, container, device1, 1, journal2);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 2u);

  // The root reference named by the same container identifier and another
  // device's journal are other keys.
  EXPECT_TRUE(FailsWith(st_->Read(ctx_, container), ErrReferenceNotFound));
  EXPECT_TRUE(FailsWith(st_->ReadWAL(ctx_, container, device2), ErrReferenceNotFound));
  // The root starts from 0 although device1's journal under the same container is at 2: each key
  // counts for itself.
  ASSERT_TRUE(st_->CompareAndSwap(ctx_, container, 0, root));
  ASSERT_TRUE(st_->CompareAndSwapWAL(ctx_, container, device2, 0, journal1));
  EXPECT_EQ(*st_->ReadWAL(ctx_, container, device1), (RefValue{journal2, 2}));
  EXPECT_EQ(*st_->ReadWAL(ctx_, container, device2), (RefValue{journal1, 1}));
  EXPECT_EQ(*st_->Read(ctx_, container), (RefValue{root, 1}));

  // Removal, also of an absent reference; a new one starts again at 1.
  ASSERT_FALSE(st_->DeleteWAL(ctx_, container, device1));
  EXPECT_TRUE(FailsWith(st_->ReadWAL(ctx_, container, device1), ErrReferenceNotFound));
  EXPECT_FALSE(st_->DeleteWAL(ctx_, container, device1));
  // Removing device1's journal must leave the other journal and the root as they were.
  EXPECT_EQ(*st_->ReadWAL(ctx_, container, device2), (RefValue{journal1, 1}));
  EXPECT_EQ(*st_->Read(ctx_, container), (RefValue{root, 1}));
  // The sequence went away with the reference, so 0 is the expected value again, although the
  // journal had reached 2.
  seq = st_->CompareAndSwapWAL(ctx_, container, device1, 0, journal1);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 1u);
}

TEST_P(StoreContract, UseAfterClose) {
  const Block kept = MakeBlock(30);
  const Bytes id(32, 0xC3), container = containerOr(0xA1), device(32, 0xD3);
  // A block, a root and a journal are stored first, so that the calls after Close would have
  // something to find.
  ASSERT_FALSE(st_->Put(ctx_, kept));
  ASSERT_TRUE(st_->CompareAndSwap(ctx_, id, 0, base::ToBytes("root")));
  ASSERT_TRUE(st_->CompareAndSwapWAL(ctx_, container, device, 0, kept.Addr));

  ASSERT_FALSE(st_->Close());
  ASSERT_FALSE(st_->Close());  // a second call is no error

  Bytes buf(block::kSealedSize);
  if (remote()) {
    // Only idle connections were closed: everything still works.
    EXPECT_TRUE(get(kept.Addr));
    // Block 31 was not stored before, so this shows that new writes pass as well.
    EXPECT_FALSE(st_->Put(ctx_, MakeBlock(31)));
    EXPECT_EQ(st_->Read(ctx_, id)->Value, base::ToBytes("root"));
    EXPECT_EQ(st_->ReadWAL(ctx_, container, device)->Value, kept.Addr);
    return;
  }
  EXPECT_TRUE(FailsWith(st_->Get(ctx_, kept.Addr, buf), ErrStoreClosed));
  EXPECT_TRUE(FailsWith(st_->GetBatch(ctx_, std::vector<Address>{kept.Addr}), ErrStoreClosed));
  EXPECT_TRUE(FailsWith(st_->Put(ctx_, MakeBlock(31)), ErrStoreClosed));
  const PutBatchResult batch = st_->PutBatch(ctx_, std::vector<Block>{MakeBlock(31)});
  // A closed store refuses the batch as a whole, with no entry per block.
  EXPECT_TRUE(FailsWith(batch.Err, ErrStoreClosed));
  EXPECT_TRUE(batch.Entries.empty());
  EXPECT_TRUE(FailsWith(st_->Read(ctx_, id), ErrStoreClosed));
  // 1 is the right sequence at this point, here and for the journal below, so being closed is the
  // only reason left to refuse.
  EXPECT_TRUE(FailsWith(st_->CompareAndSwap(ctx_, id, 1, base::ToBytes("x")), ErrStoreClosed));
  EXPECT_TRUE(FailsWith(st_->ReadWAL(ctx_, container, device), ErrStoreClosed));
  EXPECT_TRUE(
      FailsWith(st_->CompareAndSwapWAL(ctx_, container, device, 1, kept.Addr), ErrStoreClosed));
  EXPECT_TRUE(FailsWith(st_->DeleteWAL(ctx_, container, device), ErrStoreClosed));

  // Delete still works: it reaches the block (here, one that is not there).
  EXPECT_TRUE(FailsWith(st_->Delete(ctx_, MakeBlock(32).Addr), ErrBlockNotFound));
  auto quota = st_->ReadQuota(ctx_, container);
  ASSERT_TRUE(quota);
  // ReadQuota answers after Close too, with a quota whose fields are all at their defaults.
  EXPECT_EQ(*quota, Quota{});
}

TEST_P(StoreContract, CancelledContextStopsEveryOperation) {
  const Block b = MakeBlock(40);
  const Bytes id(32, 0xC4), container = containerOr(0xC4), device(32, 0xD4);
  ASSERT_FALSE(st_->Put(ctx_, b));
  ASSERT_TRUE(st_->CompareAndSwap(ctx_, id, 0, b.Addr));
  // Cancelling the derived context leaves ctx_ usable for the checks at the end.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the first call, so no operation below may get as far as changing the store.
  cancel();

  Bytes buf(block::kSealedSize);
  EXPECT_TRUE(FailsWith(st_->Get(ctx, b.Addr, buf), base::ErrCanceled));
  EXPECT_TRUE(FailsWith(st_->GetBatch(ctx, std::vector<Address>{b.Addr}), base::ErrCanceled));
  EXPECT_TRUE(FailsWith(st_->Put(ctx, MakeBlock(41)), base::ErrCanceled));
  const PutBatchResult batch = st_->PutBatch(ctx, std::vector<Block>{MakeBlock(41)});
  if (remote()) {
    // One block goes as a plain Put, whose error is the block's entry.
    EXPECT_FALSE(batch.Err);
    ASSERT_EQ(batch.Entries.size(), 1u);
    EXPECT_TRUE(FailsWith(batch.Entries[0], base::ErrCanceled));
  } else {
    EXPECT_TRUE(FailsWith(batch.Err, base::ErrCanceled));
    // Entries may be empty or filled here, but must not repeat the batch's error.
    for (const base::Error& e : batch.Entries) EXPECT_FALSE(e);
  }
  // Two blocks make the remote client send a real batch, so its error lands in Err as with the
  // other stores.
  const PutBatchResult two = st_->PutBatch(ctx, std::vector<Block>{MakeBlock(41), MakeBlock(42)});
  EXPECT_TRUE(FailsWith(two.Err, base::ErrCanceled));
  EXPECT_TRUE(FailsWith(st_->Delete(ctx, b.Addr), base::ErrCanceled));
  EXPECT_TRUE(FailsWith(st_->Read(ctx, id), base::ErrCanceled));
  // The sequence is right and would be accepted, so ErrCanceled can only come from the context;
  // the same goes for the journal's 0 below.
  EXPECT_TRUE(FailsWith(st_->CompareAndSwap(ctx, id, 1, b.Addr), base::ErrCanceled));
  EXPECT_TRUE(FailsWith(st_->ReadWAL(ctx, container, device), base::ErrCanceled));
  EXPECT_TRUE(
      FailsWith(st_->CompareAndSwapWAL(ctx, container, device, 0, b.Addr), base::ErrCanceled));
  EXPECT_TRUE(FailsWith(st_->DeleteWAL(ctx, container, device), base::ErrCanceled));

  // Nothing moved.
  EXPECT_TRUE(FailsWith(get(MakeBlock(41).Addr), ErrBlockNotFound));
  // Still 1: the swap that named the right sequence did not go through.
  EXPECT_EQ(st_->Read(ctx_, id)->Sequence, 1u);
  EXPECT_TRUE(FailsWith(st_->ReadWAL(ctx_, container, device), ErrReferenceNotFound));
}

TEST_P(StoreContract, NoBringBackFlagChangesNothingForBlockReads) {
  const Block b = MakeBlock(50);
  ASSERT_FALSE(st_->Put(ctx_, b));
  // The block is already in the store, so with this context Get and GetBatch must give the same
  // bytes as with the plain one.
  const base::Context ctx = SansRamener(ctx_);
  Bytes buf(block::kSealedSize);
  auto n = st_->Get(ctx, b.Addr, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf, b.Raw);
  auto batch = st_->GetBatch(ctx, std::vector<Address>{b.Addr});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->at(0), b.Raw);
}

// Every test above runs once for each entry here; a new implementation joins the contract by being
// added to this list.
INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContract,
    ::testing::Values(
        Impl{"Local",
             [](const std::string& dir) -> Made {
               auto st = NewLocal(dir);
               // A store that fails to open becomes null and is caught in SetUp. The empty
               // container means that any identifier will do.
               return {st ? std::move(*st) : nullptr, {}};
             }},
        Impl{"MemStore",
             [](const std::string&) -> Made {
               return {std::make_unique<velmorfs::testing::MemStore>(), {}};
             }},
        Impl{"Remote",
             [](const std::string&) -> Made {
               RemoteEnv* env = RemoteEnv::Shared();
               // Without the shared server the test fails in SetUp on the null store; it is not
               // skipped.
               if (!env) return {};
               // Each test gets a client from the shared environment, with a copy of the container
               // the server serves.
               return {env->Client(), Bytes(env->Container().begin(), env->Container().end())};
             },
             true}),
    PrintImpl);

}  // namespace
}  // namespace velmorfs::store
