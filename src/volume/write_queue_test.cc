/*
 * Drives a `fileEcriture` against an in-memory store and checks what reaches the store, what stays
 * queued and what errors come back. Blocks come from `block(i)`, are queued through the fixture's
 * `add` and `addData`, and go out through the explicit sends or `applyThresholds`; the upload hook
 * logs the attempts in `sends`. Queueing alone sends nothing here, so a test chooses when
 * thresholds apply. Batches started at the data threshold run on other threads, so a test calls
 * `waitSends` before it looks at their outcome. The later tests hold or fail store calls to fix
 * how writer and batches interleave.
 */
#include "volume/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/log.h"
#include "block/block.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "testing/threads_asleep.h"
#include "volume/errors.h"
#include "volume/log_lines_test.h"
#include "volume/trace.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using testing::MemStore;

// Expected totals are block counts times this size, since the queue counts sealed bytes.
constexpr int64_t kSize = static_cast<int64_t>(block::kSealedSize);

// Block i: one drawn block with i written over its first bytes, and its
// address. Cheaper than drawing each; every test shares them.
const store::Block& block(uint64_t i) {
  // The returned reference is good only until a call with a higher index grows `facts`, which may
  // move its elements. Growth takes no lock, so a test whose threads call this makes its blocks
  // beforehand.
  static const store::Block model = testing::MakeBlock(1);
  static std::vector<store::Block> facts;
  while (facts.size() <= i) {
    base::Bytes raw = model.Raw.copy();
    // `facts.size()` is the index of the block being made: the third one starts with the eight
    // big-endian bytes of 2. Different contents give different addresses, so tests can tell blocks
    // apart by address alone.
    base::BigEndian::PutU64(raw, 0, facts.size());
    auto a = block::Address(raw);
    if (!a) base::Fatal(a.error().Text());
    facts.push_back(store::Block{std::move(*a), std::move(raw)});
  }
  return facts[i];
}

class FileTest : public ::testing::Test {
 protected:
  // The small capacities let a few blocks reach the limits: 2 blocks fill a graveyard generation,
  // and a fourth uploaded data block overflows the remembered set.
  FileTest()
      : file(
            &structure,
            [this](const base::Error& err, int64_t bytes) {
              // Batches sent beside the writer report from their own tasks.
              std::scoped_lock lock(sendsMu);
              sends.push_back({err, bytes});
            },
            capabilityQueue{.recents = 4, .cimetiere = 2, .envoyes = 3}) {}

  // Queues block i as the given class (data with kDataKind's mark).
  void add(uint64_t i, uint8_t infoClass) { file.ajouterClasse(block(i), infoClass); }
  // A data block takes two calls: class 0 alone would leave it out of the data count, the data
  // snapshot and the uploaded set.
  void addData(uint64_t i) {
    file.ajouterClasse(block(i), kNoClass);
    file.marquerDonnee(block(i).Addr);
  }

  // Addresses in queue order.
  std::vector<store::Address> order() const {
    // The loop binds to a member of the temporary snapshot, which keeps the whole snapshot alive
    // until the loop ends.
    std::vector<store::Address> out;
    for (const blockQueue& b : file.lot().blocs) out.push_back(b.addr);
    return out;
  }
  static std::vector<store::Address> addresses(std::initializer_list<uint64_t> is) {
    std::vector<store::Address> out;
    for (uint64_t i : is) out.push_back(block(i).Addr);
    return out;
  }

  struct send {
    base::Error err;
    int64_t bytes;
  };

  // Order matters from here down: `file` comes last, so it is destroyed first. Its destructor
  // waits for batches that may still use `blockStore`, `sendsMu` and `sends`, which therefore have
  // to outlive it.
  base::Context ctx = base::Background();
  MemStore blockStore;
  cacheStructure structure{8};
  std::mutex sendsMu;
  std::vector<send> sends;
  fileEcriture file;
};

// With nothing to send, the three ways of sending succeed without a store call, and the hook is
// not told of an attempt either.
TEST_F(FileTest, SendingAnEmptyQueueCallsNoStore) {
  EXPECT_FALSE(file.envoyerFile(ctx, blockStore));
  EXPECT_FALSE(file.envoyerDonnees(ctx, blockStore));
  EXPECT_FALSE(file.applyThresholds(ctx, blockStore));
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 0u);
  EXPECT_TRUE(sends.empty());
}

TEST_F(FileTest, ThirtySecondDataBlockSendsTheDataOnly) {
  add(100, kClassInode);
  for (uint64_t i = 0; i < 31; ++i) {
    addData(i);
    // With this block and block 100 the queue reaches 33 blocks while only 31 are data, so a
    // threshold that counted whole queue length would send too early.
    if (i == 10) add(101, kDirectoryClass);
    ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  }
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 0u);
  EXPECT_EQ(file.nombreDonnees(), 31u);

  addData(31);
  ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  // The batch runs on its own task; once none is under way, the store has settled and `sends` can
  // be read without `sendsMu`.
  file.waitSends();
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 1u);
  EXPECT_EQ(blockStore.BlockCount(), 32u);
  for (uint64_t i = 0; i < 32; ++i) EXPECT_TRUE(blockStore.Has(block(i).Addr)) << i;
  EXPECT_EQ(order(), addresses({100, 101}));
  EXPECT_EQ(file.nombreDonnees(), 0u);
  EXPECT_EQ(file.lot().octets, 2 * kSize);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_FALSE(sends[0].err);
  EXPECT_EQ(sends[0].bytes, 32 * kSize);
}

TEST_F(FileTest, ThousandTwentyFourthStructureBlockSendsEverything) {
  // One data block rides along to show that the structure cap empties the whole queue: 1 + 1,024 =
  // 1,025 blocks stored in one call.
  addData(2000);
  for (uint64_t i = 0; i < 1023; ++i) {
    // Cycles through classes 1 to 4, so pages, inodes, indirect blocks and directory blocks are
    // shown to count together towards the cap.
    add(i, static_cast<uint8_t>(1 + i % 4));
    ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  }
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 0u);

  base::LogCapture capture;
  add(1023, kClassInode);
  ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  // No `waitSends` comes before this: a send at the structure cap runs in the caller's task and is
  // over when `applyThresholds` returns.
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 1u);
  EXPECT_EQ(blockStore.BlockCount(), 1025u);
  EXPECT_TRUE(file.vide());
  EXPECT_EQ(file.lot().octets, 0);
  EXPECT_EQ(file.structureEnFile(), 0u);
  EXPECT_EQ(lines(capture),
            std::vector<std::string>{"[velmorfs] file : 1024 blocs de structure en attente, envoi "
                                     "de toute la file (plafond)"});
}

TEST_F(FileTest, BlocksQueuedDuringASendStay) {
  add(0, kClassInode);
  add(1, kClassPage);
  // Queues block 2 from inside the store call. This works only because the queue's lock is not
  // held there, and the send must then remove just the blocks of its own snapshot, not whatever
  // the queue holds by the end.
  blockStore.BeforeCall(MemStore::Op::kPutBatch, 1, [this] { add(2, kClassInode); });
  ASSERT_FALSE(file.envoyerFile(ctx, blockStore));
  EXPECT_EQ(order(), addresses({2}));
  EXPECT_FALSE(blockStore.Has(block(2).Addr));
}

// A batch of 10 where some blocks fail: which error is reported.
TEST_F(FileTest, FailedBatchReportsTheFirstSpaceRefusalElseTheFirstError) {
  const base::Error transport = base::NewError("transport: connexion perdue");
  const base::Error other = base::NewError("transport: delai depasse");
  struct Case {
    const char* name;
    std::map<uint64_t, base::Error> failures;  // position from 1 -> error
    std::string text;
    base::Error cause;    // the reported block's error
    base::Error refusal;  // what the refusal slot holds afterwards
  };
  // A space refusal wins over an earlier error of another kind: with transport at 3 and quota at
  // 7, block 7 is reported. Without a refusal the lowest position wins, so 3 is reported rather
  // than 7. Of two refusals the first is reported and also kept in the slot: store full at 2, not
  // quota at 5.
  const Case cases[] = {
      {"transport then quota",
       {{3, transport}, {7, store::ErrQuotaExceeded}},
       "volume: bloc 7 sur 10 du lot: store: quota depasse",
       store::ErrQuotaExceeded,
       store::ErrQuotaExceeded},
      {"two transport errors",
       {{3, transport}, {7, other}},
       "volume: bloc 3 sur 10 du lot: transport: connexion perdue",
       transport,
       {}},
      {"store full before quota",
       {{2, store::ErrStoreFull}, {5, store::ErrQuotaExceeded}},
       "volume: bloc 2 sur 10 du lot: store: magasin plein",
       store::ErrStoreFull,
       store::ErrStoreFull},
  };
  // Cases use separate blocks: positions 1 to 10 map to blocks 501–510, then 511–520, then
  // 521–530.
  uint64_t first = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore m;
    std::map<std::string, base::Error> refuses;
    std::vector<blockQueue> expected;
    // Built with default capacities, because the fixture's room for 3 uploaded addresses would
    // overflow on the 8 expected below. It also shows that the queue works with no structure cache
    // and no hook.
    fileEcriture f(nullptr, nullptr);
    for (uint64_t pos = 1; pos <= 10; ++pos) {
      const store::Block& b = block(first + pos);
      f.ajouterClasse(b, kNoClass);
      f.marquerDonnee(b.Addr);
      if (auto it = c.failures.find(pos); it != c.failures.end()) {
        refuses[std::string(base::AsText(b.Addr))] = it->second;
      }
    }
    first += 10;
    const std::vector<blockQueue> before = f.lot().blocs;
    // Asked block by block: an empty error lets the store take the block, so one batch can be
    // stored in part.
    m.RefuseBlocks([&](const store::Block& b) {
      auto it = refuses.find(std::string(base::AsText(b.Addr)));
      return it == refuses.end() ? base::Error() : it->second;
    });

    const base::Error err = f.envoyerDonnees(ctx, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(base::Is(err, c.cause));
    const base::Error refusal = f.prendreRefus();
    if (c.refusal) {
      EXPECT_TRUE(base::Is(refusal, c.refusal));
    } else {
      EXPECT_FALSE(refusal);
    }
    // Nothing leaves the queue, not even the blocks the store took.
    const batchFile after = f.lot();
    // All 10 stay although the store took 8, so a later send offers the stored ones again too.
    ASSERT_EQ(after.blocs.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after.blocs[i].addr, before[i].addr);
    EXPECT_EQ(after.octets, 10 * kSize);
    EXPECT_EQ(f.nombreDonnees(), 10u);
    // The data blocks the store did take count as uploaded.
    auto [sent, overflowed] = f.prendreEnvoyes();
    EXPECT_FALSE(overflowed);
    // Each case refuses 2 of its 10 blocks, which leaves 8 recorded. They have to be remembered
    // even though the send as a whole failed.
    EXPECT_EQ(sent.size(), 8u);
  }
}

TEST_F(FileTest, WholeBatchFailureRecordsTheRefusal) {
  addData(0);
  // Here the call itself fails instead of single blocks, so the error text names no block
  // position, and the cause must still be recognisable through the wrapping as a space refusal.
  blockStore.FailCall(MemStore::Op::kPutBatch, 1, store::ErrQuotaExceeded);
  const base::Error err = file.envoyerFile(ctx, blockStore);
  EXPECT_EQ(err.Text(), "volume: envoi du lot: store: quota depasse");
  EXPECT_TRUE(EstRefusPlace(err));
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(base::Is(sends[0].err, store::ErrQuotaExceeded));
  EXPECT_EQ(sends[0].bytes, 0);
  EXPECT_EQ(order(), addresses({0}));
  EXPECT_TRUE(base::Is(file.prendreRefus(), store::ErrQuotaExceeded));
  EXPECT_FALSE(file.prendreRefus());  // the slot was cleared
  auto [sent, overflowed] = file.prendreEnvoyes();
  EXPECT_TRUE(sent.empty());
}

// A store whose batch answer lacks one entry (and that serves nothing else).
class IncompleteStore final : public store::Store {
 public:
  store::PutBatchResult PutBatch(const base::Context&,
                                 std::span<const store::Block> blocks) override {
    ++calls;
    store::PutBatchResult r;
    // One entry short: 2 blocks get 1 entry. The batch must not be empty, as `size() - 1` would
    // wrap round to a huge count.
    r.Entries.resize(blocks.size() - 1);
    return r;
  }
  int calls = 0;

  base::Error Close() override { return {}; }
  // The remaining operations on blocks, references and leases answer `ErrNotSupported`, so a send
  // that fell back on another call would show a different error from the one expected.
  base::Result<uint64_t> CompareAndSwap(const base::Context&, base::ByteView, uint64_t,
                                        base::ByteView) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Result<uint64_t> CompareAndSwapWAL(const base::Context&, base::ByteView, base::ByteView,
                                           uint64_t, base::ByteView) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Error Delete(const base::Context&, base::ByteView) override {
    return store::ErrNotSupported;
  }
  base::Error DeleteWAL(const base::Context&, base::ByteView, base::ByteView) override {
    return store::ErrNotSupported;
  }
  base::Result<size_t> Get(const base::Context&, base::ByteView, std::span<uint8_t>) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Result<std::vector<base::Bytes>> GetBatch(const base::Context&,
                                                  std::span<const store::Address>) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Error Put(const base::Context&, const store::Block&) override {
    return store::ErrNotSupported;
  }
  base::Result<store::RefValue> Read(const base::Context&, base::ByteView) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Result<store::RefValue> ReadWAL(const base::Context&, base::ByteView,
                                        base::ByteView) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Result<store::Quota> ReadQuota(const base::Context&, base::ByteView) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Result<store::Lease> AcquireLease(const base::Context&, base::ByteView,
                                          std::string_view) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Error ReleaseLease(const base::Context&, std::string_view) override {
    return store::ErrNotSupported;
  }
  base::Result<store::Lease> RenewLease(const base::Context&, std::string_view) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Result<std::unique_ptr<store::WakeStream>> Subscribe(const base::Context&,
                                                             base::ByteView) override {
    return base::Fail(store::ErrNotSupported);
  }
  base::Error Wake(const base::Context&, base::ByteView, uint64_t) override {
    return store::ErrNotSupported;
  }
};

// An answer without one result per block cannot say what was stored:
// the whole batch failed and nothing leaves the queue.
TEST_F(FileTest, BatchAnswerMissingAnEntryFailsTheBatch) {
  IncompleteStore incomplete;
  addData(0);
  addData(1);
  const base::Error err = file.envoyerFile(ctx, incomplete);
  // A single call: the short answer is reported at once, without a retry inside the send.
  EXPECT_EQ(incomplete.calls, 1);
  EXPECT_TRUE(base::Is(err, ErrBatchReply));
  EXPECT_EQ(err.Text(),
            "volume: envoi du lot: volume: reponse du magasin au lot incomplete: 1 reponses pour 2 "
            "blocs");
  EXPECT_EQ(order(), addresses({0, 1}));
  auto [sent, overflowed] = file.prendreEnvoyes();
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].bytes, 0);
}

// Feeds the slot directly. A later refusal replaces an earlier one, while neither the transport
// error nor the final success touches it, so store full remains. The hook hears of all four
// attempts, refusals or not.
TEST_F(FileTest, SlotKeepsTheLastRefusalSeen) {
  file.noterEnvoi(store::ErrQuotaExceeded, 0);
  file.noterEnvoi(base::NewError("transport: coupure"), 0);
  file.noterEnvoi(store::ErrStoreFull, 0);
  file.noterEnvoi({}, 10);
  EXPECT_TRUE(base::Is(file.prendreRefus(), store::ErrStoreFull));
  EXPECT_EQ(sends.size(), 4u);
}

TEST_F(FileTest, FindsBlocksQueuedSetAsideAndInTheGraveyard) {
  add(0, kClassInode);
  add(1, kClassInode);
  add(2, kClassPage);
  addData(3);
  const int64_t bytesBefore = file.lot().octets;

  // Keep only block 2: the inodes go aside, the data block is never a
  // candidate.
  auto [n, size] =
      file.mettreDeCote([](base::ByteView a) { return std::ranges::equal(a, block(2).Addr); });
  // The predicate refuses blocks 0, 1 and 3, but block 3 has no class and stays queued, so only
  // the two inodes are counted.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(size, 2 * kSize);
  EXPECT_EQ(order(), addresses({2, 3}));
  EXPECT_EQ(file.lot().octets, bytesBefore - 2 * kSize);
  // Blocks 0 and 1 are no longer queued or counted in the size, yet lookups must find them until
  // the publication is settled.
  for (uint64_t i : {0, 1, 2, 3}) EXPECT_TRUE(file.chercher(block(i).Addr).has_value()) << i;

  // The publication succeeded: 0 and 1 drop into the graveyard.
  file.oublierRetenus();
  EXPECT_EQ(*file.chercher(block(0).Addr), block(0).Raw);
  EXPECT_EQ(file.candidats().size(), 1u);  // only block 2 is still classed

  // Abandoning the queue keeps the graveyard.
  file.abandonner();
  EXPECT_TRUE(file.vide());
  EXPECT_FALSE(file.chercher(block(2).Addr).has_value());
  EXPECT_TRUE(file.chercher(block(1).Addr).has_value());

  // Two more successful publications and the blocks are gone.
  file.oublierRetenus();
  // The graveyard has two generations, and dropping an empty set still shifts them. Blocks 0 and 1
  // entered the newest one above, this drop moves them to the older one, and the next pushes them
  // out.
  EXPECT_TRUE(file.chercher(block(0).Addr).has_value());
  file.oublierRetenus();
  EXPECT_FALSE(file.chercher(block(0).Addr).has_value());
  EXPECT_FALSE(file.chercher(block(1).Addr).has_value());
}

TEST_F(FileTest, GraveyardKeepsTheFirstOfWhatWasSetAside) {
  for (uint64_t i = 0; i < 3; ++i) add(i, kClassIndirect);
  file.mettreDeCote([](base::ByteView) { return false; });
  file.oublierRetenus();  // room for 2 per generation here
  EXPECT_TRUE(file.chercher(block(0).Addr).has_value());
  EXPECT_TRUE(file.chercher(block(1).Addr).has_value());
  // Block 2 was set aside third, past the room for 2, so it is gone as soon as the set-aside
  // blocks are dropped.
  EXPECT_FALSE(file.chercher(block(2).Addr).has_value());
}

TEST_F(FileTest, PuttingBackRestoresTailClassesAndSize) {
  add(0, kClassInode);
  add(1, kDirectoryClass);
  add(2, kNoClass);
  const int64_t bytes = file.lot().octets;
  file.mettreDeCote([](base::ByteView a) { return std::ranges::equal(a, block(1).Addr); });
  // Block 2 is refused by the predicate as well, but stays because it has no class; block 0 alone
  // went aside.
  EXPECT_EQ(order(), addresses({1, 2}));
  file.remettre();
  EXPECT_EQ(order(), addresses({1, 2, 0}));
  EXPECT_EQ(file.lot().octets, bytes);
  const auto c = file.candidats();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at(std::string(base::AsText(block(0).Addr))), kClassInode);

  // candidats also puts back what an earlier attempt set aside.
  file.mettreDeCote([](base::ByteView) { return false; });
  // The queue was 1, 2, 0, so blocks 1 and 0 go aside in that order. Putting them back behind
  // block 2 gives 2, 1, 0.
  EXPECT_EQ(order(), addresses({2}));
  EXPECT_EQ(file.candidats().size(), 2u);
  EXPECT_EQ(order(), addresses({2, 1, 0}));
}

TEST_F(FileTest, UploadedDataOverflowStopsRecording) {
  for (uint64_t i = 0; i < 4; ++i) addData(i);
  add(9, kClassInode);  // structure blocks are never recorded
  ASSERT_FALSE(file.envoyerFile(ctx, blockStore));
  auto [sent, overflowed] = file.prendreEnvoyes();
  // The fourth address exceeds the room for 3, and the list comes back empty rather than cut to
  // three, so the flag is the caller's only sign that data was uploaded.
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(overflowed);

  // Taken over: recording starts again.
  addData(4);
  ASSERT_FALSE(file.envoyerDonnees(ctx, blockStore));
  auto [again, overflowed2] = file.prendreEnvoyes();
  EXPECT_EQ(again, addresses({4}));
  EXPECT_FALSE(overflowed2);
}

TEST_F(FileTest, OverflowHoldsUntilForgotten) {
  for (uint64_t i = 0; i < 4; ++i) addData(i);
  ASSERT_FALSE(file.envoyerDonnees(ctx, blockStore));
  addData(4);
  ASSERT_FALSE(file.envoyerDonnees(ctx, blockStore));
  // Clears the overflow flag along with the addresses. Otherwise block 5 would not be recorded and
  // the flag would still be set below.
  file.oublierEnvoyes();  // a publication succeeded
  addData(5);
  ASSERT_FALSE(file.envoyerDonnees(ctx, blockStore));
  auto [sent, overflowed] = file.prendreEnvoyes();
  EXPECT_EQ(sent, addresses({5}));
  EXPECT_FALSE(overflowed);
}

TEST_F(FileTest, PendingBytesCountAtMostSixteenStructureBlocks) {
  for (uint64_t i = 0; i < 20; ++i) add(i, kClassInode);
  addData(20);
  addData(21);
  // 20 structure blocks count as 16 in the estimate, and both data blocks count in full: 18
  // blocks' worth. The counters below are not capped.
  EXPECT_EQ(file.octetsEnAttente(), (16 + 2) * kSize);
  EXPECT_EQ(file.structureEnFile(), 20u);
  EXPECT_EQ(file.nombreDonnees(), 2u);
}

TEST_F(FileTest, SnapshotsAndRemovalsKeepOrder) {
  add(0, kClassInode);
  addData(1);
  add(2, kClassPage);
  addData(3);
  EXPECT_EQ(file.lotDonnees().octets, 2 * kSize);
  const batchFile chosen = file.lotSelectif([](base::ByteView a) {
    return std::ranges::equal(a, block(0).Addr) || std::ranges::equal(a, block(3).Addr);
  });
  ASSERT_EQ(chosen.blocs.size(), 2u);
  EXPECT_EQ(chosen.blocs[1].addr, block(3).Addr);
  file.retirerBlocs(chosen.blocs);
  EXPECT_EQ(order(), addresses({1, 2}));
  EXPECT_EQ(file.nombreDonnees(), 1u);
  // Asks for 5 with 2 blocks left: the count is clamped to the queue's length.
  file.retirer(5);
  EXPECT_TRUE(file.vide());
  EXPECT_EQ(file.lot().octets, 0);
  // Blocks taken out by `retirer` do not pass through the graveyard, unlike those a publication
  // sets aside.
  EXPECT_FALSE(file.chercher(block(1).Addr).has_value());
}

// Readers look blocks up without the write lock while the writer queues and
// sends: a block once queued is always in the queue or already stored.
TEST_F(FileTest, QueuedBlocksStayVisibleDuringUploads) {
  constexpr uint64_t kBlocks = 100;
  for (uint64_t i = 0; i < kBlocks; ++i) block(i);  // made before the threads start
  std::atomic<uint64_t> added = 0;
  std::atomic<bool> lost = false;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (added.load() < kBlocks) {
        const uint64_t n = added.load();
        for (uint64_t i = 0; i < n; ++i) {
          // The order of the two lookups matters. A block leaves the queue only after it is
          // stored, so one missing from the queue must already be in the store. Asking the store
          // first could miss a block that is stored and removed between the two calls.
          if (!file.chercher(block(i).Addr) && !blockStore.Has(block(i).Addr)) lost = true;
        }
      }
    });
  }
  for (uint64_t i = 0; i < kBlocks; ++i) {
    if (i % 3 == 0) {
      add(i, kClassInode);
    } else {
      addData(i);
    }
    // Raised only after the block is queued, so readers never look for one that was not yet added.
    added = i + 1;
    ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  }
  file.waitSends();
  // Destroying the `jthread`s joins them, so `lost` is final when it is read.
  readers.clear();
  EXPECT_FALSE(lost);
  // Indices divisible by 3 give 34 inodes, which leaves 66 data blocks: two batches of 32 and 2
  // blocks below the threshold.
  EXPECT_GE(blockStore.Calls(MemStore::Op::kPutBatch), 2u);
}

TEST_F(FileTest, BatchTraceWhenTracing) {
  PerfForTests perf(true);
  base::LogCapture capture;
  addData(0);
  add(1, kClassInode);
  ASSERT_FALSE(file.envoyerFile(ctx, blockStore));
  // One line for the whole batch, structure and data together: 2 sealed blocks of 64 Kio each.
  EXPECT_EQ(lines(capture), std::vector<std::string>{"[perf] lot — 2 blocs, 128 Kio"});
}

TEST_F(FileTest, NoBatchTraceWithoutTracing) {
  PerfForTests perf(false);
  base::LogCapture capture;
  addData(0);
  ASSERT_FALSE(file.envoyerFile(ctx, blockStore));
  EXPECT_EQ(capture.Text(), "");
}

// --- Batches sent beside the writer ------------------------------------------------

// The threshold's batch goes to the store on a task of its own: the writer
// is back while the store still holds it, its blocks stay queued and
// readable meanwhile, and a block queued after it is not sent with it.
TEST_F(FileTest, ThresholdBatchIsSentBesideTheWriter) {
  const std::shared_ptr<heldCall> batch = holdNextCall(blockStore, MemStore::Op::kPutBatch);
  for (uint64_t i = 0; i < 32; ++i) {
    addData(i);
    ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  }
  // Waits until the batch has reached the store and is held there; the checks that follow describe
  // that moment.
  ASSERT_TRUE(batch->WaitEntered());
  EXPECT_EQ(file.batchesInProgress(), 1u);
  EXPECT_EQ(blockStore.BlockCount(), 0u);
  EXPECT_EQ(file.nombreDonnees(), 32u);
  for (uint64_t i = 0; i < 32; ++i) EXPECT_TRUE(file.chercher(block(i).Addr).has_value()) << i;
  EXPECT_EQ(file.octetsEnAttente(), 32 * kSize) << "not stored yet";

  addData(32);
  ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  // 33 data blocks are queued, but 32 belong to the held batch. Only the one left over counts
  // towards the threshold, so no second batch starts.
  EXPECT_EQ(file.batchesInProgress(), 1u);

  batch->Resume();
  file.waitSends();
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 1u);
  EXPECT_EQ(blockStore.BlockCount(), 32u);
  EXPECT_EQ(order(), addresses({32}));
  EXPECT_EQ(file.nombreDonnees(), 1u);
  auto [sent, overflowed] = file.prendreEnvoyes();
  EXPECT_TRUE(overflowed) << "the 32 stored data blocks were recorded (room for 3 here)";
}

// What waits for the batches under way: a writer at the threshold while
// the most batches allowed are under way (one here), and every other send,
// hand-over or drop of queued blocks. None returns before the batch's store
// call does, and each then finds the batch's blocks stored.
TEST(FileBatches, WhatWaitsForTheBatchesUnderWay) {
  struct Case {
    const char* name;
    std::function<void(fileEcriture&, MemStore&)> act;
    size_t stored;  // blocks in the store afterwards
  };
  const base::Context ctx = base::Background();
  // The first batch stores 32 blocks in every case. The threshold and the data send add the other
  // 32 data blocks, and the whole-queue send adds the inode too, for 65. Taking the uploaded list
  // or abandoning the queue sends nothing more.
  const Case cases[] = {
      {"threshold", [&](fileEcriture& f, MemStore& m) { ASSERT_FALSE(f.applyThresholds(ctx, m)); },
       64},
      {"whole queue", [&](fileEcriture& f, MemStore& m) { ASSERT_FALSE(f.envoyerFile(ctx, m)); },
       65},
      {"data blocks", [&](fileEcriture& f, MemStore& m) { ASSERT_FALSE(f.envoyerDonnees(ctx, m)); },
       64},
      {"uploaded list",
       [](fileEcriture& f, MemStore&) { EXPECT_EQ(f.prendreEnvoyes().first.size(), 32u); }, 32},
      {"abandonment", [](fileEcriture& f, MemStore&) { f.abandonner(); }, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore blockStore;
    const std::shared_ptr<heldCall> batch = holdNextCall(blockStore, MemStore::Op::kPutBatch);
    fileEcriture file(nullptr, nullptr, capabilityQueue{.batchesInProgress = 1});
    for (uint64_t i = 0; i < 64; ++i) {
      file.ajouterClasse(block(1000 + i), kNoClass);
      file.marquerDonnee(block(1000 + i).Addr);
      // Thresholds are applied just once, at the 32nd block, so blocks 32 to 63 of this loop stay
      // queued outside any batch. They are what the caller then finds above the threshold.
      if (i == 31) {
        ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
      }
    }
    // One structure block tells a whole-queue send (65 stored) from a data send (64).
    file.ajouterClasse(block(1100), kClassInode);
    ASSERT_TRUE(batch->WaitEntered());
    ASSERT_EQ(file.batchesInProgress(), 1u);

    std::atomic<bool> back = false;
    std::jthread caller([&] {
      c.act(file, blockStore);
      back = true;
    });
    // The caller is asleep: one that does not wait would be back.
    ASSERT_TRUE(testing::OtherThreadsAsleep());
    EXPECT_FALSE(back.load());
    EXPECT_EQ(blockStore.BlockCount(), 0u);
    batch->Resume();
    caller.join();
    // Needed for the threshold case: its caller returns once the second batch has started, not
    // once it is stored.
    file.waitSends();
    EXPECT_EQ(blockStore.BlockCount(), c.stored);
  }
}

// A batch that fails leaves its blocks queued; the writer at the next
// threshold then sends in its own task, and fails, until the store takes
// the blocks again; after that, batches go beside the writer again.
TEST_F(FileTest, AfterAFailedBatchTheWriterSendsItselfUntilTheStoreTakesThem) {
  const base::Error cut = base::NewError("transport: coupure");
  blockStore.FailCall(MemStore::Op::kPutBatch, 1, cut);
  blockStore.FailCall(MemStore::Op::kPutBatch, 2, cut);
  for (uint64_t i = 0; i < 32; ++i) {
    addData(i);
    // The 32nd call also returns success: the batch fails later on its own task, and its error is
    // not handed to this writer.
    ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  }
  file.waitSends();
  EXPECT_EQ(file.nombreDonnees(), 32u);
  EXPECT_EQ(blockStore.BlockCount(), 0u);

  // One more block is enough. The failed batch released its 32, so 33 now wait outside any batch
  // and the threshold is passed again.
  addData(32);
  const base::Error err = file.applyThresholds(ctx, blockStore);
  EXPECT_EQ(err.Text(), "volume: envoi du lot: transport: coupure");
  EXPECT_EQ(file.batchesInProgress(), 0u) << "sent by the writer";
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 2u);
  EXPECT_EQ(file.nombreDonnees(), 33u);

  // Nothing new is queued here; the 33 waiting blocks alone trigger the send. The third store call
  // succeeds, which puts the queue back to sending beside the writer.
  ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kPutBatch), 3u);
  EXPECT_EQ(blockStore.BlockCount(), 33u);
  EXPECT_EQ(file.nombreDonnees(), 0u);

  const std::shared_ptr<heldCall> batch = holdNextCall(blockStore, MemStore::Op::kPutBatch);
  for (uint64_t i = 40; i < 72; ++i) {
    addData(i);
    ASSERT_FALSE(file.applyThresholds(ctx, blockStore));
  }
  ASSERT_TRUE(batch->WaitEntered());
  EXPECT_EQ(file.batchesInProgress(), 1u);
  batch->Resume();
  file.waitSends();
  // 33 blocks from the writer's own send plus the 32 of this batch.
  EXPECT_EQ(blockStore.BlockCount(), 65u);
}

// The store is handed the queue's own bytes, not a copy of them.
TEST_F(FileTest, TheStoreIsGivenTheQueuedBytesThemselves) {
  addData(0);
  // The pointer outlives the temporary returned by `chercher` because the queue still shares the
  // same bytes.
  const uint8_t* queued = file.chercher(block(0).Addr)->data();
  const uint8_t* received = nullptr;
  // The refusal hook serves as a probe: it notes where the bytes lie and returns an empty error,
  // so the block is accepted. `envoyerFile` sends in this task, so `received` is set by the time
  // it returns.
  blockStore.RefuseBlocks([&](const store::Block& b) {
    received = b.Raw.data();
    return base::Error();
  });
  ASSERT_FALSE(file.envoyerFile(ctx, blockStore));
  EXPECT_EQ(received, queued);
}

}  // namespace
}  // namespace velmorfs::volume
