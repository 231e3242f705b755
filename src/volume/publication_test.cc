// Publication driving: the reasons and the ticks at which they fire, what a
// failed publication leaves (the intent journal in the store), lost answers,
// adoption of a proposal, and the entry points.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "block/block.h"
#include "commit/errors.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "testing/threads_asleep.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/samples_test.h"
#include "volume/trace.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;
using testing::MemStore;

class PublicationTest : public ::testing::Test {
 protected:
  // One daemon tick `after` later (500 ms: the one after the last), the
  // periodic flush; whether it published.
  bool tick(base::Duration after = 500ms) {
    fixture.clock.Advance(after);
    const uint64_t before = fixture.Root().Sequence;
    if (base::Error err = v->FlushPeriodique(fixture.ctx)) ADD_FAILURE() << err.Text();
    return fixture.Root().Sequence != before;
  }
  // The next n root swaps fail with a transport error.
  void cutSwaps(int n) {
    const uint64_t c = fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
    for (int i = 1; i <= n; ++i) fixture.mem.FailCall(MemStore::Op::kCompareAndSwap, c + i, kCut);
  }
  // The reason to publish now, looking `advance` ahead.
  std::string reason(base::Duration advance) {
    return internals(*v).withWriteLock(
        [&](engine& e) { return e.pub().raisonPublication(advance); });
  }
  // The journal block this device's journal reference names, opened.
  commit::Journal storedJournal() {
    auto ref = fixture.mem.PeekWAL(fixture.container, fixture.pseudonym);
    if (!ref) base::Fatal("aucune reference de journal");
    auto raw = fixture.mem.Raw(ref->Value);
    auto key = fixture.keys.TreeKey(testing::kDefaultGeneration);
    auto plain = block::Open(*raw, key->View());
    if (!plain) base::Fatal(plain.error().Text());
    auto j = commit::UnmarshalJournal(crypto::DefaultSuite(), *plain);
    if (!j) base::Fatal(j.error().Text());
    return *j;
  }

  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v = fixture.Mount();
};

// The reasons, in their order of precedence.
TEST_F(PublicationTest, ReasonsAndTheirOrder) {
  // Cheap stand-ins: the reasons only count what waits in the queue.
  auto fillQueue = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      store::Block b{base::Bytes(48, 0), base::Bytes{1}};
      b.Addr[0] = static_cast<uint8_t>(i >> 8);
      b.Addr[1] = static_cast<uint8_t>(i);
      internals(*v).fileBlocs().ajouterClasse(std::move(b), kClassInode);
    }
  };
  EXPECT_EQ(reason(1h), "");  // nothing recorded

  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  const size_t queued = internals(*v).fileBlocs().structureEnFile();
  ASSERT_LT(queued, 512u);
  EXPECT_EQ(reason(0s), "");
  fillQueue(511 - queued);
  EXPECT_EQ(reason(0s), "");
  internals(*v).pub().nombreARendre() = 31;
  EXPECT_EQ(reason(0s), "");
  internals(*v).pub().nombreARendre() = 32;
  EXPECT_EQ(reason(0s), "prises-en-attente");
  EXPECT_EQ(reason(10s), "prises-en-attente");
  fillQueue(1);
  EXPECT_EQ(reason(0s), "seuil-structure");
  // 1,024 pending NodeIDs in the journal come first.
  internals(*v).withWriteLock([](engine& e) {
    commit::Writes w;
    for (uint64_t n = 1000; n < 2024; ++n) w[n] = base::Bytes(48, 1);
    ASSERT_TRUE(e.pub().journal().Record(w));
  });
  EXPECT_EQ(reason(0s), "seuil-journal");
}

// A single change publishes on the first tick at which 0.5 s passed since
// the write and 1.5 s since the last publication, with the cause
// "fond/pause".
TEST_F(PublicationTest, PauseFiresOnTheRightTick) {
  PerfForTests perf(true);
  base::LogCapture journal;
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));  // at the mount's instant
  EXPECT_FALSE(tick());                                          // +0.5: publication 1.0 s ago
  EXPECT_FALSE(tick());                                          // +1.0
  EXPECT_EQ(reason(500ms), "");
  EXPECT_TRUE(tick());  // +1.5
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  EXPECT_NE(journal.Text().find("[perf] publication fond/pause — n°2, 1 pour cette cause"),
            std::string::npos)
      << journal.Text();

  // Now the write is the late one.
  fixture.clock.Advance(200ms);
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "g"));
  EXPECT_FALSE(tick());  // 0.3 s after the write
  EXPECT_FALSE(tick());  // 0.8 s after the write, 1.0 s after the publication
  EXPECT_TRUE(tick());   // 1.3 s and 1.5 s
}

// Writes that never pause publish 9.5 s after the last publication, on a
// tick.
TEST_F(PublicationTest, FlowCeilingFiresOnTheRightTick) {
  int published = -1;
  for (int i = 0; i < 24 && published < 0; ++i) {
    fixture.clock.Advance(250ms);
    ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, fmt::format("f{}", i)));
    if (i == 18) {
      EXPECT_EQ(reason(750ms), "plafond-flux");
    }
    // A tick every 500 ms, 250 ms after each write.
    if (tick(250ms)) published = i;
  }
  // Tick i comes (i + 1) × 0.5 s after the mount's publication.
  EXPECT_EQ(published, 18);
}

// 512 structure blocks waiting make the next change publish at once.
TEST_F(PublicationTest, StructureThresholdPublishesTheNextChange) {
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  fileEcriture& file = internals(*v).fileBlocs();
  for (uint64_t seed = 1; file.structureEnFile() < 511; ++seed) {
    file.ajouterClasse(testing::MakeBlock(seed), kClassInode);
  }
  const commit::RootValue before = fixture.Root();
  // A new directory queues its blocks at once (a new file's inode waits
  // in memory).
  auto g = v->Mkdir(fixture.ctx, inode::kRootNodeID, "g");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_NE(fixture.Root(), before);
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  EXPECT_EQ(file.structureEnFile(), 0u);
  EXPECT_EQ(internals(*v).etat().second, fixture.Root().Addr);
}

TEST_F(PublicationTest, FailedSwapWritesTheJournalAndSwapsItsReference) {
  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_TRUE(f);
  const commit::RootValue before = fixture.Root();
  EXPECT_FALSE(fixture.mem.PeekWAL(fixture.container, fixture.pseudonym));

  cutSwaps(5);
  const base::Error err = v->Flush(fixture.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, commit::ErrAttemptsExhausted)) << err.Text();
  EXPECT_EQ(fixture.Root(), before);

  // Still pending, and durable in the store: the new file, then its
  // directory, sealed by the publication attempt.
  const auto p = internals(*v).publicationState();
  EXPECT_EQ(p.records, 2u);
  EXPECT_FALSE(p.racineEnAttente.empty());
  EXPECT_TRUE(p.journalAJour);
  EXPECT_TRUE(p.nonDurables.empty());
  EXPECT_TRUE(p.walNonPublie);
  EXPECT_EQ(internals(*v).publicationState().journalSeq, 1u);
  const commit::Journal stored = storedJournal();
  EXPECT_EQ(stored.BaseRoot, before.Addr);
  const commit::Writes written = stored.PendingInodes();
  EXPECT_TRUE(written.contains(*f));
  EXPECT_TRUE(written.contains(inode::kRootNodeID));
  EXPECT_EQ(v->Lookup(fixture.ctx, inode::kRootNodeID, "f").value_or(0), *f);
  EXPECT_TRUE(v->EnAttente({*f}));

  // The next publication goes through and deletes the journal reference.
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_NE(fixture.Root(), before);
  EXPECT_FALSE(v->EnAttente({*f}));
  EXPECT_FALSE(fixture.mem.PeekWAL(fixture.container, fixture.pseudonym));
  EXPECT_EQ(internals(*v).publicationState().journalSeq, 0u);
  EXPECT_FALSE(internals(*v).publicationState().walNonPublie);

  // The next journal write creates the reference again from sequence 0.
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "g"));
  cutSwaps(5);
  ASSERT_TRUE(v->Flush(fixture.ctx));
  EXPECT_EQ(internals(*v).publicationState().journalSeq, 1u);
}

TEST_F(PublicationTest, LostSwapAnswerIsRecognised) {
  auto f = v->Create(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_TRUE(f);
  const uint64_t swaps = fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
  fixture.mem.LoseAnswer(MemStore::Op::kCompareAndSwap, swaps + 1, kCut);
  base::LogCapture journal;
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_NE(journal.Text().find("[velmorfs] publication reconnue apres une reponse perdue du "
                                "magasin: "),
            std::string::npos)
      << journal.Text();
  // Published once, by the swap whose answer was lost.
  EXPECT_EQ(fixture.mem.Calls(MemStore::Op::kCompareAndSwap), swaps + 1);
  const commit::RootValue head = fixture.Root();
  EXPECT_EQ(internals(*v).etat().second, head.Addr);
  EXPECT_EQ(internals(*v).publicationState().racineConnue(),
            std::make_pair(head.Addr, head.Sequence));
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  EXPECT_FALSE(fixture.mem.PeekWAL(fixture.container, fixture.pseudonym));
}

TEST_F(PublicationTest, LostJournalSwapAnswerIsAdopted) {
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  cutSwaps(5);
  fixture.mem.LoseAnswer(MemStore::Op::kCompareAndSwapWAL,
                         fixture.mem.Calls(MemStore::Op::kCompareAndSwapWAL) + 1, kCut);
  const base::Error err = v->Flush(fixture.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, commit::ErrAttemptsExhausted)) << err.Text();
  EXPECT_NE(err.Text().find("(journal d intention non ecrit: volume: publication du journal: "),
            std::string::npos)
      << err.Text();
  // The swap landed: its sequence is this device's again.
  auto wal = fixture.mem.PeekWAL(fixture.container, fixture.pseudonym);
  ASSERT_TRUE(wal);
  EXPECT_EQ(internals(*v).publicationState().journalSeq, wal->Sequence);
  EXPECT_TRUE(internals(*v).publicationState().walNonPublie);
  // So the next publication deletes it.
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_FALSE(fixture.mem.PeekWAL(fixture.container, fixture.pseudonym));
}

// Another device published a disjoint change; every swap of ours then
// fails. The proposal built on its version becomes our base, and the next
// publication carries both.
TEST_F(PublicationTest, FailedPublicationAdoptsTheProposal) {
  auto da = v->Mkdir(fixture.ctx, inode::kRootNodeID, "A");
  auto db = v->Mkdir(fixture.ctx, inode::kRootNodeID, "B");
  ASSERT_TRUE(da && db);
  ASSERT_FALSE(v->Flush(fixture.ctx));

  std::shared_ptr<Volume> other = fixture.Mount();
  auto b = other->Create(fixture.ctx, *db, "b");
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_FALSE(other->Flush(fixture.ctx));
  const commit::RootValue own = fixture.Root();

  auto a = v->Create(fixture.ctx, *da, "a");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_NE(*a, *b);
  // The first swap is refused (the root moved); the others are cut.
  const uint64_t c = fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
  for (uint64_t i = 2; i <= 5; ++i) {
    fixture.mem.FailCall(MemStore::Op::kCompareAndSwap, c + i, kCut);
  }
  ASSERT_TRUE(v->Flush(fixture.ctx));
  EXPECT_EQ(fixture.Root(), own);
  EXPECT_EQ(internals(*v).etat().second, own.Addr);
  EXPECT_EQ(internals(*v).publicationState().baseJournal, own.Addr);
  EXPECT_EQ(v->Lookup(fixture.ctx, *da, "a").value_or(0), *a);
  EXPECT_EQ(v->Lookup(fixture.ctx, *db, "b").value_or(0), *b);

  ASSERT_FALSE(v->Flush(fixture.ctx));
  auto sb = internals(*v).superblockReads().readSuperblock(base::Background(), fixture.Root().Addr);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->PrevBlock, own.Addr);
  std::shared_ptr<Volume> reread = fixture.Mount();
  EXPECT_EQ(reread->Lookup(fixture.ctx, *da, "a").value_or(0), *a);
  EXPECT_EQ(reread->Lookup(fixture.ctx, *db, "b").value_or(0), *b);
}

// While a failed publication adopts the other device's version, a read of
// this device's pending change running beside it never misses that change.
TEST_F(PublicationTest, AdoptionKeepsPendingChangesVisibleToReads) {
  auto da = v->Mkdir(fixture.ctx, inode::kRootNodeID, "A");
  ASSERT_TRUE(da);
  ASSERT_FALSE(v->Flush(fixture.ctx));
  std::shared_ptr<Volume> other = fixture.Mount();
  ASSERT_TRUE(other->Create(fixture.ctx, inode::kRootNodeID, "b"));
  ASSERT_FALSE(other->Flush(fixture.ctx));
  const commit::RootValue own = fixture.Root();

  auto a = v->Create(fixture.ctx, *da, "a");
  ASSERT_TRUE(a) << a.error().Text();
  const uint64_t c = fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
  for (uint64_t i = 2; i <= 5; ++i) {
    fixture.mem.FailCall(MemStore::Op::kCompareAndSwap, c + i, kCut);
  }
  std::atomic<bool> end{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!end.load()) {
        auto r = v->Lookup(fixture.ctx, *da, "a");
        if (!r || *r != *a) missing.fetch_add(1);
      }
    });
  }
  const base::Error err = v->Flush(fixture.ctx);
  end.store(true);
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(err);
  ASSERT_EQ(internals(*v).etat().second, own.Addr) << "the proposal was not adopted";
  EXPECT_EQ(missing.load(), 0);
}

TEST_F(PublicationTest, SpaceRefusalOfThePublicationAbandons) {
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  fixture.mem.RefuseBlocks([](const store::Block&) { return store::ErrQuotaExceeded; });
  const base::Error err = v->Flush(fixture.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, store::ErrQuotaExceeded)) << err.Text();
  // Nothing to write a journal for: the changes were abandoned.
  EXPECT_FALSE(fixture.mem.PeekWAL(fixture.container, fixture.pseudonym));
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  auto r = v->Lookup(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), namespace_::ErrNameNotFound)) << r.error().Text();
}

TEST_F(PublicationTest, SignatureOfTheWrongLengthIsRefused) {
  Config c = fixture.Config();
  c.SignerSuperbloc = [](base::ByteView) -> base::Result<base::Bytes> {
    return base::Bytes(3, 0xAA);
  };
  v = fixture.Mount(c);
  auto r = v->Create(fixture.ctx, inode::kRootNodeID, "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            fmt::format("volume: reservation de NodeID: commit: signature: volume: signature de 3 "
                        "octets, attendu {}",
                        crypto::DefaultSuite().SignatureLen));
}

TEST_F(PublicationTest, CloseUploadsDataBlocksOnly) {
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  auto f = internals(*v).currentFormatter();
  ASSERT_TRUE(f);
  const base::Bytes content(1000, 0x42);
  auto data = f->writeContentBlock(fixture.ctx, content, f->kTree.View());
  ASSERT_TRUE(data);
  const size_t structure = internals(*v).fileBlocs().structureEnFile();
  const commit::RootValue before = fixture.Root();

  ASSERT_FALSE(v->Fermer(fixture.ctx));
  EXPECT_TRUE(fixture.mem.Has(*data));
  EXPECT_EQ(internals(*v).fileBlocs().structureEnFile(), structure);
  EXPECT_EQ(internals(*v).publicationState().records, 1u);
  EXPECT_EQ(fixture.Root(), before);
}

// A close's upload runs without the write lock: another file is created
// and written while the store holds it; a close sends its own blocks and
// then waits for the batches started before it, so each returns only once
// everything queued before it is stored.
TEST_F(PublicationTest, CloseUploadsWithoutHoldingTheWriteLock) {
  const base::Bytes content(1000, 0x42);
  auto written = [&](std::string_view name) -> uint64_t {
    auto n = v->Create(fixture.ctx, inode::kRootNodeID, name);
    if (!n) ADD_FAILURE() << n.error().Text();
    if (base::Error err = v->WriteAt(fixture.ctx, n.value_or(0), content, 0).Err) {
      ADD_FAILURE() << err.Text();
    }
    return n.value_or(0);
  };
  written("a");
  const std::shared_ptr<heldCall> batchA = holdNextCall(fixture.mem, MemStore::Op::kPutBatch);
  std::atomic<bool> closedA = false;
  std::jthread closerA([&] {
    EXPECT_FALSE(v->Fermer(fixture.ctx));
    closedA = true;
  });
  ASSERT_TRUE(batchA->WaitEntered());

  written("b");
  EXPECT_EQ(internals(*v).fileBlocs().nombreDonnees(), 2u);
  std::atomic<bool> closedB = false;
  std::jthread closerB([&] {
    EXPECT_FALSE(v->Fermer(fixture.ctx));
    closedB = true;
  });
  EXPECT_TRUE(eventually([&] { return fixture.mem.BlockCount() > 0; })) << "b's block stored";
  // Both closes are asleep: one that does not wait would be back.
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  EXPECT_FALSE(closedA.load());
  EXPECT_FALSE(closedB.load()) << "a's batch, started before, is still under way";

  batchA->Resume();
  closerA.join();
  closerB.join();
  EXPECT_EQ(internals(*v).fileBlocs().nombreDonnees(), 0u);
}

// A close whose upload fails sends again under the write lock, as the
// writer at the threshold does: one failure is made good, a second is
// reported and leaves the block queued.
TEST_F(PublicationTest, CloseWhoseUploadFailsSendsAgainUnderTheLock) {
  struct Case {
    const char* name;
    int failures;
    bool succeeds;
  };
  const Case cases[] = {{"one failure", 1, true}, {"two failures", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = v->Create(fixture.ctx, inode::kRootNodeID, c.name);
    ASSERT_TRUE(n);
    ASSERT_FALSE(v->WriteAt(fixture.ctx, *n, base::Bytes(1000, 0x42), 0).Err);
    const uint64_t calls = fixture.mem.Calls(MemStore::Op::kPutBatch);
    for (int i = 1; i <= c.failures; ++i) {
      fixture.mem.FailCall(MemStore::Op::kPutBatch, calls + i, kCut);
    }
    const base::Error err = v->Fermer(fixture.ctx);
    EXPECT_EQ(fixture.mem.Calls(MemStore::Op::kPutBatch), calls + 2);
    if (c.succeeds) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(internals(*v).fileBlocs().nombreDonnees(), 0u);
    } else {
      EXPECT_EQ(err.Text(), "volume: envoi du lot: transport: coupure");
      EXPECT_EQ(internals(*v).fileBlocs().nombreDonnees(), 1u);
      ASSERT_FALSE(v->Fermer(fixture.ctx));
      EXPECT_EQ(internals(*v).fileBlocs().nombreDonnees(), 0u);
    }
  }
}

TEST_F(PublicationTest, TickWithAnEmptyJournalDoesNothing) {
  const uint64_t swaps = fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
  const uint64_t reads = fixture.mem.Calls(MemStore::Op::kRead);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(tick());
  EXPECT_EQ(fixture.mem.Calls(MemStore::Op::kCompareAndSwap), swaps);
  EXPECT_EQ(fixture.mem.Calls(MemStore::Op::kRead), reads);
}

class WithoutJournalTest : public ::testing::Test {
 protected:
  testing::VolumeFixture fixture{{.journalRef = false}};
  std::shared_ptr<Volume> v = fixture.Mount();
};

TEST_F(WithoutJournalTest, EveryMutationPublishesAndTheTickPublishesWhatIsLeft) {
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "f"));
  uint64_t seq = fixture.Root().Sequence;
  for (const char* name : {"g", "h"}) {
    ASSERT_TRUE(v->Mkdir(fixture.ctx, inode::kRootNodeID, name));
    EXPECT_EQ(fixture.Root().Sequence, ++seq) << name;
    EXPECT_EQ(internals(*v).publicationState().records, 0u);
  }

  // A change whose publication failed stays pending, and is reported.
  const uint64_t c = fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
  for (uint64_t i = 1; i <= 5; ++i) {
    fixture.mem.FailCall(MemStore::Op::kCompareAndSwap, c + i, kCut);
  }
  auto i = v->Create(fixture.ctx, inode::kRootNodeID, "i");
  ASSERT_FALSE(i);
  EXPECT_TRUE(base::Is(i.error(), commit::ErrAttemptsExhausted)) << i.error().Text();
  // The new file, then its directory, sealed by the publication attempt.
  EXPECT_EQ(internals(*v).publicationState().records, 2u);
  EXPECT_TRUE(v->Lookup(fixture.ctx, inode::kRootNodeID, "i"));

  fixture.clock.Advance(500ms);
  ASSERT_FALSE(v->FlushPeriodique(fixture.ctx));
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  std::shared_ptr<Volume> reread = fixture.Mount();
  EXPECT_TRUE(reread->Lookup(fixture.ctx, inode::kRootNodeID, "i"));
}

// A clock that, the first time the armed thread asks it the time, runs a
// hook there first. With tracing on, a read asks the time right after it
// took the volume's state and before it walks the tree.
class bracketClock final : public base::Clock {
 public:
  explicit bracketClock(base::Clock& base) : base_(base) {}

  base::TimePoint Now() const override {
    if (std::function<void()> f = take()) f();
    return base_.Now();
  }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return base_.AfterFunc(d, std::move(fn));
  }
  void arm(std::function<void()> f) {
    std::scoped_lock lock(mu_);
    bracket_ = std::move(f);
    thread_ = std::this_thread::get_id();
  }

 private:
  std::function<void()> take() const {
    std::scoped_lock lock(mu_);
    if (!bracket_ || std::this_thread::get_id() != thread_) return {};
    return std::exchange(bracket_, {});
  }

  base::Clock& base_;
  mutable std::mutex mu_;  // guards bracket_ and thread_
  mutable std::function<void()> bracket_ VELMORFS_GUARDED_BY(mu_);
  std::thread::id thread_ VELMORFS_GUARDED_BY(mu_);
};

// A read that took the state before a publication of the change it looks
// for, and walks the tree after that publication emptied the pending
// inodes, still sees the change.
TEST(ReadDuringPublicationTest, ReadOverlappingAPublicationSeesThePendingChange) {
  testing::VolumeFixture fixture;
  bracketClock clock(fixture.clock);
  Options o;
  o.ClockSource = &clock;
  auto m = Mount(fixture.ctx, fixture.Config(), o);
  ASSERT_TRUE(m) << m.error().Text();
  std::shared_ptr<Volume> v = *m;
  PerfForTests perf(true);

  struct Case {
    const char* name;
    std::function<base::Error(uint64_t nodeID, const std::string& name)> read;
  };
  const Case testCase[] = {
      {"lookup",
       [&](uint64_t n, const std::string& name) -> base::Error {
         auto r = v->Lookup(fixture.ctx, inode::kRootNodeID, name);
         if (!r) return r.error();
         return *r == n ? base::Error() : base::NewError("autre NodeID");
       }},
      {"inodeof",
       [&](uint64_t n, const std::string&) -> base::Error {
         auto r = v->InodeOf(fixture.ctx, n);
         return r ? base::Error() : r.error();
       }},
      {"readdir",
       [&](uint64_t n, const std::string& name) -> base::Error {
         auto r = v->Readdir(fixture.ctx, inode::kRootNodeID);
         if (!r) return r.error();
         for (const namespace_::Entry& e : *r) {
           if (e.Name == name && e.NodeID == n) return {};
         }
         return base::NewError("absent de la liste");
       }},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("f-") + c.name;
    auto n = v->Create(fixture.ctx, inode::kRootNodeID, name);
    ASSERT_TRUE(n) << n.error().Text();
    const uint64_t before = fixture.Root().Sequence;
    clock.arm([&] { ASSERT_FALSE(v->Flush(fixture.ctx)); });
    const base::Error err = c.read(*n, name);
    EXPECT_FALSE(err) << err.Text();
    // The publication did run inside the read.
    EXPECT_GT(fixture.Root().Sequence, before);
  }
  ASSERT_FALSE(v->Close(fixture.ctx));
}

}  // namespace
}  // namespace velmorfs::volume
