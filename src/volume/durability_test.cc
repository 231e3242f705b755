// Durability points: what the intent journal carries to the store and what
// it leaves queued, when the volume publishes instead, and what a failed
// journal write leads to.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/log.h"
#include "block/block.h"
#include "commit/journal.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "testing/threads_asleep.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/samples_test.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using testing::MemStore;

class DurabilityTest : public ::testing::Test {
 protected:
  DurabilityTest() {
    Config c = fixture.Config();
    c.Conteneur = fixture.container;
    v = fixture.Mount(c);
  }
  ~DurabilityTest() override { (void)v->Close(fixture.ctx); }

  uint64_t create(std::string_view name) {
    auto n = v->Create(fixture.ctx, kRoot, name);
    if (!n) base::Fatal(n.error().Text());
    return *n;
  }
  void write(uint64_t n, uint64_t offset, uint8_t byte) {
    const base::Bytes data(100, byte);
    const IoCount c = v->WriteAt(fixture.ctx, n, data, offset);
    ASSERT_FALSE(c.Err) << c.Err.Text();
  }
  base::Bytes read(uint64_t n, uint64_t offset) {
    base::Bytes buf(100);
    const IoCount c = v->ReadAt(fixture.ctx, n, buf, offset);
    EXPECT_FALSE(c.Err) << c.Err.Text();
    return buf;
  }
  void readQuota(std::string state, int64_t free) {
    store::Quota q;
    q.Etat = std::move(state);
    q.Limit = uint64_t{1} << 40;
    q.AvecLibre = true;
    q.Libre = static_cast<uint64_t>(std::max<int64_t>(free, 0));
    fixture.mem.SetQuota(q);
    ASSERT_FALSE(v->RafraichirQuota(fixture.ctx));
  }
  // The journal block that this device's journal reference names, opened.
  commit::Journal storedJournal() {
    auto ref = fixture.mem.PeekWAL(fixture.container, fixture.pseudonym);
    if (!ref) base::Fatal("aucune reference de journal");
    auto raw = fixture.mem.Raw(ref->Value);
    if (!raw) base::Fatal("bloc du journal absent");
    auto key = fixture.keys.TreeKey(testing::kDefaultGeneration);
    auto plain = block::Open(*raw, key->View());
    if (!plain) base::Fatal(plain.error().Text());
    auto j = commit::UnmarshalJournal(crypto::DefaultSuite(), *plain);
    if (!j) base::Fatal(j.error().Text());
    return *j;
  }
  bool logged() { return fixture.mem.PeekWAL(fixture.container, fixture.pseudonym).has_value(); }
  uint64_t sends() {
    return fixture.mem.Calls(MemStore::Op::kPutBatch) + fixture.mem.Calls(MemStore::Op::kPut) +
           fixture.mem.Calls(MemStore::Op::kCompareAndSwapWAL) +
           fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
  }
  fileEcriture& file() { return internals(*v).fileBlocs(); }
  // What a durability point made durable, read back after a crash: the
  // store is cut, the volume dropped without closing, and the next mount
  // replays the journal from what the store holds.
  base::Bytes afterCrash(uint64_t n, size_t size) {
    fixture.mem.CutAfter(1);
    v.reset();
    fixture.mem.Restore();
    Config c = fixture.Config();
    c.Conteneur = fixture.container;
    v = fixture.Mount(c);
    base::Bytes readBack(size);
    const IoCount r = v->ReadAt(fixture.ctx, n, readBack, 0);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.N, size);
    return readBack;
  }

  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v;
};

// The journal carries its inodes with the directory and indirect blocks
// they reach, and all file data; inode-table pages and superseded blocks
// stay queued for the publication. A second point sends nothing.
TEST_F(DurabilityTest, JournalCarriesWhatItsInodesReach) {
  const uint64_t f = create("f");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  const commit::RootValue publishedOne = fixture.Root();

  const uint64_t g = create("g");
  write(f, 12 * kBlock, 1);
  // The write's indirect block waits in memory; sealed here, it is the
  // version the next write supersedes.
  ASSERT_FALSE(sealWaiting(*v, fixture.ctx));
  const inode::Inode old = *v->InodeOf(fixture.ctx, f);
  write(f, 12 * kBlock, 2);
  ASSERT_TRUE(deferredDirectories::isProvisional(v->InodeOf(fixture.ctx, f)->Indirect1));
  const auto classes = file().candidats();
  const batchFile before = file().lot();

  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_EQ(fixture.Root(), publishedOne) << "nothing published";
  // Sealed by the durability point, and sent with the journal.
  const inode::Inode fresh = *v->InodeOf(fixture.ctx, f);
  EXPECT_FALSE(deferredDirectories::isProvisional(fresh.Indirect1));
  EXPECT_TRUE(fixture.mem.Has(fresh.Indirect1));

  const commit::Writes pendants = [&] {
    commit::Writes w;
    internals(*v).withWriteLock([&](engine& e) { w = e.pub().journal().PendingInodes(); });
    return w;
  }();
  std::set<std::string> reached;
  for (const auto& [n, a] : pendants) reached.insert(std::string(base::AsText(a)));
  reached.insert(std::string(base::AsText(fresh.Indirect1)));
  // The root directory's blocks are reached through its pending inode.
  const inode::Inode root = *v->InodeOf(fixture.ctx, kRoot);
  reached.insert(std::string(base::AsText(root.Direct[0])));
  reached.insert(std::string(base::AsText(root.DirIndex->Addr)));

  std::map<uint8_t, int> seen;
  for (const blockQueue& b : before.blocs) {
    const std::string k(base::AsText(b.addr));
    auto it = classes.find(k);
    const uint8_t infoClass = it == classes.end() ? kNoClass : it->second;
    ++seen[infoClass];
    SCOPED_TRACE(fmt::format("classe {}", infoClass));
    if (infoClass == kNoClass || reached.contains(k)) {
      EXPECT_TRUE(fixture.mem.Has(b.addr));
    } else {
      // The superseded indirect block of f and the inode sealed with it.
      EXPECT_FALSE(fixture.mem.Has(b.addr));
      EXPECT_TRUE(file().chercher(b.addr).has_value()) << "still queued";
    }
  }
  // The table's pages wait in memory for the publication: the journal
  // needs none, and none was sealed.
  EXPECT_EQ(seen[kClassPage], 0);
  EXPECT_EQ(seen[kNoClass], 2) << "two data blocks";
  EXPECT_FALSE(fixture.mem.Has(old.Indirect1));
  // Still queued: the superseded indirect block and the inode sealed with
  // it.
  EXPECT_EQ(file().structureEnFile(), static_cast<size_t>(seen[kClassPage] + 2));

  // The reference names a journal block on the published superblock that
  // lists every pending NodeID.
  const commit::Journal j = storedJournal();
  EXPECT_EQ(j.BaseRoot, publishedOne.Addr);
  EXPECT_EQ(j.TreeGeneration, testing::kDefaultGeneration);
  EXPECT_EQ(j.PendingInodes(), pendants);
  std::set<uint64_t> nodeIDs;
  for (const auto& [n, a] : j.PendingInodes()) nodeIDs.insert(n);
  EXPECT_EQ(nodeIDs, (std::set<uint64_t>{kRoot, f, g}));
  const auto state = internals(*v).publicationState();
  EXPECT_TRUE(state.journalAJour);
  EXPECT_TRUE(state.nonDurables.empty());
  EXPECT_TRUE(state.walNonPublie);

  const uint64_t sendsBefore = sends();
  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_EQ(sends(), sendsBefore) << "the stored journal is up to date";

  // The publication then carries the rest, and nothing the tree names is
  // missing from the store.
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_FALSE(logged());
  ASSERT_FALSE(v->Close(fixture.ctx));
  v = fixture.Mount();
  EXPECT_EQ(read(f, 12 * kBlock), base::Bytes(100, 2));
  EXPECT_TRUE(v->Lookup(fixture.ctx, kRoot, "g").has_value());
}

TEST_F(DurabilityTest, NonDurable) {
  const uint64_t f = create("f");
  const uint64_t g = create("g");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  EXPECT_FALSE(v->NonDurable({f, g})) << "nothing pending";
  write(f, 0, 1);
  EXPECT_TRUE(v->NonDurable({g, f}));
  EXPECT_FALSE(v->NonDurable({g}));
  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_FALSE(v->NonDurable({f, g}));
  write(g, 0, 1);
  EXPECT_TRUE(v->NonDurable({g}));
  EXPECT_FALSE(v->NonDurable({f})) << "durable since the last point";
}

// Publish or write the journal, from the quota view and the bytes waiting.
TEST_F(DurabilityTest, PublishesWhenSpaceIsShort) {
  struct Case {
    const char* name;
    const char* state;  // null: the quota is never read
    int64_t margin;     // free bytes beyond 32 MiB plus the pending bytes
    bool published;
  };
  const Case cases[] = {
      {"quota jamais lu", nullptr, 0, false},
      {"compte illimite", "illimite", -100 * int64_t{kMio}, false},
      {"depassement", "depassement", 100 * int64_t{kMio}, true},
      {"expire", "expire", 100 * int64_t{kMio}, true},
      {"juste assez", "actif", 0, false},
      {"un octet de moins", "actif", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("f-") + c.name;
    const uint64_t f = create(name);
    write(f, 0, 5);
    // The durability point seals the root directory before it counts the
    // pending bytes: counted here after the same sealing.
    ASSERT_FALSE(
        internals(*v).withWriteLock([&](engine& e) { return e.sealDeferred(fixture.ctx); }));
    if (c.state != nullptr)
      readQuota(c.state, 32 * int64_t{kMio} + file().octetsEnAttente() + c.margin);
    const commit::RootValue before = fixture.Root();

    ASSERT_FALSE(v->RendreDurable(fixture.ctx));
    EXPECT_EQ(fixture.Root() != before, c.published);
    EXPECT_EQ(logged(), !c.published);
    EXPECT_EQ(internals(*v).publicationState().records == 0, c.published);
    // Back to a published state for the next case.
    ASSERT_FALSE(v->Flush(fixture.ctx));
    fixture.mem.SetQuota(store::Quota{});
    ASSERT_FALSE(v->RafraichirQuota(fixture.ctx));
  }
}

TEST_F(DurabilityTest, FailedJournalUploadPublishesInstead) {
  const uint64_t f = create("f");
  write(f, 0, 1);
  const commit::RootValue before = fixture.Root();
  fixture.mem.FailCall(MemStore::Op::kPutBatch, fixture.mem.Calls(MemStore::Op::kPutBatch) + 1,
                       kCut);
  base::LogCapture journal;
  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_NE(journal.Text().find("[velmorfsd] journal d intention non ecrit, publication a la "
                                "place : volume: envoi du lot: transport: coupure\n"),
            std::string::npos)
      << journal.Text();
  EXPECT_NE(fixture.Root(), before);
  EXPECT_FALSE(logged());
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
}

TEST_F(DurabilityTest, SpaceRefusalOfTheJournalUploadAbandons) {
  ASSERT_FALSE(v->Flush(fixture.ctx));
  const uint64_t f = create("f");
  write(f, 0, 1);
  fixture.mem.FailCall(MemStore::Op::kPutBatch, fixture.mem.Calls(MemStore::Op::kPutBatch) + 1,
                       store::ErrQuotaExceeded);
  const base::Error err = v->RendreDurable(fixture.ctx);
  EXPECT_TRUE(EstRefusPlace(err)) << err.Text();
  EXPECT_FALSE(logged());
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  EXPECT_FALSE(file().prendreRefus()) << "the refusal was settled";
  EXPECT_FALSE(v->Lookup(fixture.ctx, kRoot, "f").has_value()) << "abandoned";
}

// With nothing pending, a durability point calls no store and only reports
// writes abandoned for the descriptor it is made for.
TEST_F(DurabilityTest, NothingPending) {
  const uint64_t f = create("f");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  const base::Context d = AvecEpoque(fixture.ctx, f, v->EpoqueEcriture(f));
  const uint64_t sendsBefore = sends();
  ASSERT_FALSE(v->RendreDurable(d));
  internals(*v).ecartes().marquerAbandonnes({f}, store::ErrStoreFull);
  EXPECT_TRUE(base::Is(v->RendreDurable(d), ErrAbandonNoSpace));
  EXPECT_EQ(sends(), sendsBefore);
}

// Without a journal reference a durability point publishes what a failed
// publication left pending.
// Bytes that differ from one block to the next.
base::Bytes numberedBlocks(size_t blocks) {
  base::Bytes b(blocks * kBlock);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i / kBlock * 7 + i % 251);
  return b;
}

// A write's threshold batch is still in the store's hands when the
// application syncs: the durability point waits for it before it answers.
TEST_F(DurabilityTest, WaitsForTheBatchesUnderWay) {
  const uint64_t f = create("f");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  const base::Bytes data = numberedBlocks(40);
  const std::shared_ptr<heldCall> batch = holdNextCall(fixture.mem, MemStore::Op::kPutBatch);
  ASSERT_FALSE(v->WriteAt(fixture.ctx, f, data, 0).Err);
  ASSERT_TRUE(batch->WaitEntered());

  std::atomic<bool> returned = false;
  base::Error err;
  std::jthread sync([&] {
    err = v->RendreDurable(fixture.ctx);
    returned = true;
  });
  // The durability point is asleep: one that does not wait would be back.
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  EXPECT_FALSE(returned.load());
  batch->Resume();
  sync.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(logged());
  EXPECT_EQ(afterCrash(f, data.size()), data);
}

// A threshold batch the store fails after the write returned: the blocks
// stay queued, the next durability point fails while the store does, and
// once the store takes blocks again the next one makes everything durable.
TEST_F(DurabilityTest, AFailedBatchIsSeenByTheNextDurabilityPoint) {
  const uint64_t f = create("f");
  ASSERT_FALSE(v->Flush(fixture.ctx));
  std::atomic<bool> refuse = true;
  fixture.mem.RefuseBlocks(
      [&](const store::Block&) { return refuse.load() ? kCut : base::Error(); });
  const base::Bytes data = numberedBlocks(32);
  const std::shared_ptr<heldCall> batch = holdNextCall(fixture.mem, MemStore::Op::kPutBatch);
  ASSERT_FALSE(v->WriteAt(fixture.ctx, f, data, 0).Err);
  ASSERT_TRUE(batch->WaitEntered());
  batch->Resume();
  file().waitSends();
  EXPECT_EQ(file().nombreDonnees(), 32u);

  const base::Error err = v->RendreDurable(fixture.ctx);
  EXPECT_TRUE(base::Is(err, kCut)) << err.Text();
  EXPECT_FALSE(logged());
  EXPECT_EQ(file().nombreDonnees(), 32u) << "still queued";

  refuse = false;
  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_EQ(file().nombreDonnees(), 0u);
  EXPECT_EQ(afterCrash(f, data.size()), data);
}

TEST(DurabilityWithoutJournalTest, Publishes) {
  testing::VolumeFixture fixture{{.journalRef = false}};
  std::shared_ptr<Volume> v = fixture.Mount();
  // Reserves the NodeID batch first, with a publication of its own.
  ASSERT_TRUE(v->Create(fixture.ctx, kRoot, "a").has_value());
  const uint64_t c = fixture.mem.Calls(MemStore::Op::kCompareAndSwap);
  for (uint64_t i = 1; i <= 5; ++i)
    fixture.mem.FailCall(MemStore::Op::kCompareAndSwap, c + i, kCut);
  EXPECT_FALSE(v->Create(fixture.ctx, kRoot, "f").has_value()) << "its publication failed";
  // The new file, then its directory, sealed by the publication attempt.
  ASSERT_EQ(internals(*v).publicationState().records, 2u);
  const commit::RootValue before = fixture.Root();
  ASSERT_FALSE(v->RendreDurable(fixture.ctx));
  EXPECT_NE(fixture.Root(), before);
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  EXPECT_TRUE(v->Lookup(fixture.ctx, kRoot, "f").has_value());
  (void)v->Close(fixture.ctx);
}

}  // namespace
}  // namespace velmorfs::volume
