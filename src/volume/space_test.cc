// Space refusals: the soft check before a write, the abandonment of pending
// changes when the store refuses the space, what the descriptors and the
// observer learn of it, and the deletion of the uploads it left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"
#include "inode/table.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/samples_test.h"
#include "volume/volume.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;
using testing::MemStore;

// Records the quota notices; ignores file events.
class quotaObserver final : public Observateur, public ObservateurQuota {
 public:
  void Cree(uint64_t, std::string_view) override {}
  void Reecrit(uint64_t, base::TimePoint, base::ByteView) override {}
  void Renomme(uint64_t, std::string_view, std::string_view) override {}
  void Supprime(uint64_t, std::string_view) override {}
  void Quota(const AvisQuota& a) override {
    std::scoped_lock lock(mu_);
    notices_.push_back(a);
  }
  std::vector<AvisQuota> notices() const {
    std::scoped_lock lock(mu_);
    return notices_;
  }

 private:
  mutable std::mutex mu_;  // guards notices_
  std::vector<AvisQuota> notices_ VELMORFS_GUARDED_BY(mu_);
};

// Waits (at most 2 s) until a background task made `done` true.
bool wait(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

void waitNotice(const AvisQuota& a, std::string_view reason, std::string_view cause, int64_t count,
                base::TimePoint le) {
  EXPECT_EQ(a.Motif, reason);
  EXPECT_EQ(a.Cause, cause);
  EXPECT_EQ(a.Nombre, count);
  EXPECT_EQ(a.Le, le);
}

store::Quota quotaFree(std::string state, uint64_t free, bool detail = false) {
  store::Quota q;
  q.Etat = std::move(state);
  q.Limit = uint64_t{1} << 40;
  q.AvecLibre = true;
  q.Libre = free;
  q.AvecDetail = detail;
  return q;
}

// --- The soft check, on a volume that needs no tree -------------------------------

// A volume without tree, its store and a quota observer.
struct spaceFixture {
  explicit spaceFixture(capabilityQueue file = {}) {
    Config cfg;
    cfg.Suite = &crypto::DefaultSuite();
    cfg.Store = &blockStore;
    cfg.Conteneur = kContainer;
    Options o;
    o.ClockSource = &clock;
    o.File = file;
    volume = Volume::build(std::move(cfg), o);
    volume->Observer(observer);
  }

  void readQuota(const store::Quota& q) {
    blockStore.SetQuota(q);
    ASSERT_FALSE(volume->RafraichirQuota(ctx));
  }
  base::Error check(uint64_t offset, int64_t length) {
    return internals(*volume).withWriteLock(
        [&](engine& e) { return e.verifierPlace(offset, length); });
  }
  fileEcriture& file() { return internals(*volume).fileBlocs(); }

  // Uploads n data blocks through the write queue; gives their addresses.
  std::vector<store::Address> sendOne(int n) {
    std::vector<store::Address> addresses;
    for (int i = 0; i < n; ++i) {
      store::Block b = testing::MakeBlock(static_cast<uint64_t>(100 + i));
      addresses.push_back(b.Addr);
      file().ajouterClasse(std::move(b), kNoClass);
      file().marquerDonnee(addresses.back());
    }
    EXPECT_FALSE(file().envoyerDonnees(ctx, blockStore));
    return addresses;
  }
  // Closes the volume, which waits for the deletion tasks.
  void close() { ASSERT_FALSE(volume->Close(ctx)); }
  size_t remaining(const std::vector<store::Address>& addresses) const {
    size_t n = 0;
    for (const store::Address& a : addresses) n += blockStore.Has(a) ? 1 : 0;
    return n;
  }

  base::ManualClock clock;
  base::Context ctx = base::Background(clock);
  MemStore blockStore;
  std::shared_ptr<quotaObserver> observer = std::make_shared<quotaObserver>();
  std::shared_ptr<Volume> volume;
};

class PlaceTest : public ::testing::Test, public spaceFixture {};

TEST_F(PlaceTest, SoftBoundary) {
  struct Case {
    const char* name;
    int64_t free;
    uint64_t offset;
    int64_t length;
    bool accepted;
  };
  const Case cases[] = {
      {"one byte, exactly enough", kBytesPerBlock, 0, 1, true},
      {"one byte, one byte short", kBytesPerBlock - 1, 0, 1, false},
      {"three blocks touched, exactly enough", 3 * kBytesPerBlock, 65'535, 65'538, true},
      {"three blocks touched, one byte short", 3 * kBytesPerBlock - 1, 65'535, 65'538, false},
      {"two blocks touched", 2 * kBytesPerBlock, 65'535, 65'537, true},
      {"a whole aligned block", kBytesPerBlock, 65'536, 65'536, true},
      {"nothing to write, no space", 0, 0, 0, true},
      {"negative length", 0, 0, -1, true},
      {"at the end of the address space", kBytesPerBlock, ~uint64_t{0} - 9, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readQuota(quotaFree("actif", static_cast<uint64_t>(c.free)));
    const base::Error err = check(c.offset, c.length);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, ErrSoftLimit));
      EXPECT_TRUE(base::Is(err, store::ErrQuotaExceeded));
      EXPECT_TRUE(EstRefusPlace(err));
    }
  }
}

TEST_F(PlaceTest, QueuedBlocksAndUploadsCount) {
  readQuota(quotaFree("actif", 3 * kBytesPerBlock));
  EXPECT_FALSE(check(0, 1));

  // Two structure blocks waiting count a full block each.
  file().ajouterClasse(testing::MakeBlock(1), kClassPage);
  file().ajouterClasse(testing::MakeBlock(2), kClassInode);
  EXPECT_FALSE(check(0, 1));
  // So does a queued data block, by its size.
  store::Block dataBlock = testing::MakeBlock(3);
  const store::Address a = dataBlock.Addr;
  file().ajouterClasse(std::move(dataBlock), kNoClass);
  file().marquerDonnee(a);
  EXPECT_TRUE(base::Is(check(0, 1), ErrSoftLimit));

  // And so do the uploads since the reading.
  readQuota(quotaFree("actif", 4 * kBytesPerBlock));
  EXPECT_FALSE(check(0, 1));
  file().noterEnvoi({}, 1);
  EXPECT_TRUE(base::Is(check(0, 1), ErrSoftLimit));

  // The refusal touched nothing waiting.
  EXPECT_EQ(file().structureEnFile(), 2u);
  EXPECT_EQ(file().nombreDonnees(), 1u);
  EXPECT_FALSE(file().prendreRefus());
}

TEST_F(PlaceTest, OverOrExpiredRefusesEveryWrite) {
  for (const char* state : {"depassement", "expire"}) {
    SCOPED_TRACE(state);
    readQuota(quotaFree(state, uint64_t{1} << 40));
    EXPECT_TRUE(base::Is(check(0, 1), ErrSoftLimit));
    EXPECT_FALSE(check(0, 0));
  }
}

TEST_F(PlaceTest, UnknownQuotaNeverRefuses) {
  EXPECT_FALSE(check(0, 1 << 30)) << "never read";
  store::Quota local;  // the local directory store's empty record
  readQuota(local);
  EXPECT_FALSE(volume->Espace().Connu);
  EXPECT_FALSE(check(0, 1 << 30));
  readQuota(quotaFree("illimite", 0));
  EXPECT_FALSE(check(0, 1 << 30));
  EXPECT_TRUE(observer->notices().empty());
}

TEST_F(PlaceTest, OneLimitNoticePer60SecondsAndAnEarlyReRead) {
  readQuota(quotaFree("actif", 0));
  base::LogCapture journal;
  const base::TimePoint t0 = clock.Now();
  EXPECT_TRUE(check(0, 1));
  clock.Advance(30s);
  EXPECT_TRUE(check(0, 1));
  clock.Advance(31s);
  EXPECT_TRUE(check(0, 1));

  const std::vector<AvisQuota> notices = observer->notices();
  ASSERT_EQ(notices.size(), 2u);
  waitNotice(notices[0], "limite-atteinte", "compte", 1, t0);
  waitNotice(notices[1], "limite-atteinte", "compte", 1, t0 + 61s);
  EXPECT_NE(journal.Text().find("[velmorfs] velmorfsd: avis quota motif=limite-atteinte "
                                "cause=compte nombre=1 le=1700000000\n"),
            std::string::npos);

  // The refusal asks for a reading 5 s after the last attempt.
  espaceQuota& e = internals(*volume).espace();
  EXPECT_TRUE(e.aRafraichir(clock.Now()));
  readQuota(quotaFree("actif", 0));
  EXPECT_FALSE(e.aRafraichir(clock.Now() + 4s));
  EXPECT_TRUE(check(0, 1));
  EXPECT_TRUE(e.aRafraichir(clock.Now() + 5s));
}

TEST_F(PlaceTest, NoticeWithoutObserverIsOnlyLogged) {
  volume->Observer(nullptr);
  readQuota(quotaFree("actif", 0));
  base::LogCapture journal;
  EXPECT_TRUE(check(0, 1));
  volume->Observer(observer);
  EXPECT_TRUE(observer->notices().empty()) << "quota notices are not held";
  EXPECT_NE(journal.Text().find("motif=limite-atteinte"), std::string::npos);
}

// --- Deletion of abandoned uploads ------------------------------------------------

using CleanupTest = PlaceTest;

TEST_F(CleanupTest, TheManagerDeletesAbandonedUploads) {
  readQuota(quotaFree("actif", uint64_t{1} << 30, true));
  EXPECT_TRUE(internals(*volume).estGestionnaireConnu());
  const std::vector<store::Address> blocks = sendOne(3);
  ASSERT_EQ(remaining(blocks), 3u);

  base::LogCapture journal;
  internals(*volume).withWriteLock([](engine& e) { e.apresAbandon(); });
  const std::string line = "[velmorfsd] blocs abandonnes supprimes : 3 sur 3\n";
  EXPECT_TRUE(wait([&] { return journal.Text().find(line) != std::string::npos; }));
  close();
  EXPECT_EQ(remaining(blocks), 0u);
  // The freed space brings the next reading forward.
  EXPECT_TRUE(internals(*volume).espace().aRafraichir(clock.Now() + 5s));
}

TEST_F(CleanupTest, NothingIsDeletedWhereAnotherCopyMayNameTheBlocks) {
  struct Case {
    const char* name;
    std::function<void(spaceFixture&)> prepare;
  };
  const Case cases[] = {
      {"never read", [](spaceFixture&) {}},
      {"answers without the account figures",
       [](spaceFixture& t) { t.readQuota(quotaFree("actif", 1 << 30, false)); }},
      {"a journal stored since the last publication",
       [](spaceFixture& t) {
         t.readQuota(quotaFree("actif", 1 << 30, true));
         internals(*t.volume).withWriteLock([](engine& e) { e.pub().walNonPublie() = true; });
       }},
      {"a publication attempt recorded",
       [](spaceFixture& t) {
         t.readQuota(quotaFree("actif", 1 << 30, true));
         internals(*t.volume).withWriteLock([](engine& e) {
           e.pub().journal().noterTentative(base::Bytes(48, 1), commit::Superblock{}, {});
         });
       }},
      {"orphan work closed",
       [](spaceFixture& t) {
         t.readQuota(quotaFree("actif", 1 << 30, true));
         t.close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spaceFixture t;
    const std::vector<store::Address> blocks = t.sendOne(2);
    c.prepare(t);
    internals(*t.volume).withWriteLock([](engine& e) { e.apresAbandon(); });
    t.close();
    EXPECT_EQ(t.remaining(blocks), 2u);
    EXPECT_EQ(t.blockStore.Calls(MemStore::Op::kDelete), 0u);
    // The tracking was taken all the same.
    EXPECT_TRUE(t.file().prendreEnvoyes().first.empty());
  }
}

class CleanupOverflowTest : public ::testing::Test, public spaceFixture {
 protected:
  CleanupOverflowTest() : spaceFixture(capabilityQueue{.envoyes = 2}) {}
};

TEST_F(CleanupOverflowTest, TooManyUploadsAreLeftToCompaction) {
  readQuota(quotaFree("actif", 1 << 30, true));
  const std::vector<store::Address> blocks = sendOne(3);
  base::LogCapture journal;
  internals(*volume).withWriteLock([](engine& e) { e.apresAbandon(); });
  close();
  EXPECT_EQ(remaining(blocks), 3u);
  EXPECT_NE(journal.Text().find("[velmorfsd] blocs abandonnes non supprimes : trop nombreux pour "
                                "etre suivis, le compactage s en chargera\n"),
            std::string::npos);
}

TEST_F(CleanupTest, MissingBlocksAreSkippedAndOtherErrorsStop) {
  const std::vector<store::Address> blocks = sendOne(3);
  std::vector<store::Address> list = {blocks[0], base::Bytes(48, 7), blocks[1]};
  {
    base::LogCapture journal;
    internals(*volume).supprimerAbandonnes(ctx, list);
    EXPECT_NE(journal.Text().find("[velmorfsd] blocs abandonnes supprimes : 2 sur 3\n"),
              std::string::npos);
  }

  readQuota(quotaFree("actif", 1 << 30, true));
  const std::vector<store::Address> others = sendOne(3);
  const uint64_t before = blockStore.Calls(MemStore::Op::kDelete);
  blockStore.FailCall(MemStore::Op::kDelete, before + 2, store::ErrRateCapped);
  base::LogCapture journal;
  internals(*volume).supprimerAbandonnes(ctx, others);
  EXPECT_NE(journal.Text().find("[velmorfsd] suppression des blocs abandonnes interrompue apres 1 "
                                "sur 3 : store: debit plafonne\n"),
            std::string::npos);
  EXPECT_EQ(remaining(others), 2u);
  EXPECT_EQ(blockStore.Calls(MemStore::Op::kDelete), before + 2);
  EXPECT_TRUE(internals(*volume).espace().aRafraichir(clock.Now() + 5s)) << "one block was freed";
}

TEST_F(CleanupTest, CloseCancelsARunningDeletionAndWaitsForIt) {
  readQuota(quotaFree("actif", 1 << 30, true));
  const std::vector<store::Address> blocks = sendOne(2);
  const base::Context orphans = internals(*volume).background().orphelinsCtx();
  std::atomic<bool> starts{false};
  // The first deletion waits until the orphan work is cancelled.
  blockStore.BeforeCall(MemStore::Op::kDelete, 1, [&] {
    starts = true;
    for (int i = 0; i < 5000 && !orphans.Done(); ++i) std::this_thread::sleep_for(1ms);
  });
  base::LogCapture journal;
  internals(*volume).withWriteLock([](engine& e) { e.apresAbandon(); });
  for (int i = 0; i < 5000 && !starts; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(starts);
  close();
  EXPECT_NE(journal.Text().find("[velmorfsd] suppression des blocs abandonnes interrompue apres 0 "
                                "sur 2 : context canceled\n"),
            std::string::npos);
  EXPECT_EQ(remaining(blocks), 2u);
}

// --- Abandonment on a mounted volume ----------------------------------------------

// Records the calls of the reload hook.
struct reloads {
  std::mutex mu;  // guards calls
  std::condition_variable cv;
  std::vector<std::pair<base::Bytes, base::Bytes>> calls VELMORFS_GUARDED_BY(mu);

  OnReloadFunc hook() {
    return [this](base::ByteView old, base::ByteView fresh) {
      std::scoped_lock lock(mu);
      calls.emplace_back(base::Bytes(old.begin(), old.end()),
                         base::Bytes(fresh.begin(), fresh.end()));
      cv.notify_all();
    };
  }
  std::vector<std::pair<base::Bytes, base::Bytes>> wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 2s, [&] { return calls.size() >= n; });
    return calls;
  }
};

class AbandonTest : public ::testing::Test {
 protected:
  AbandonTest() {
    Config c = fixture.Config();
    c.Conteneur = fixture.container;
    v = fixture.Mount(c);
    v->Observer(observer);
    v->SurRechargement(recharges.hook());
  }
  ~AbandonTest() override { (void)v->Close(fixture.ctx); }

  uint64_t create(std::string_view name) {
    auto n = v->Create(ctx, kRoot, name);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(0);
  }
  // A write of 32 whole blocks: its last block starts their upload beside
  // the writer; the store answers once the write is back, and the test
  // waits for that answer.
  IoCount writeLarge(uint64_t n) {
    const base::Bytes data(32 * 65'536, 0x5C);
    const std::shared_ptr<heldCall> send = holdNextCall(fixture.mem, MemStore::Op::kPutBatch);
    const IoCount c = v->WriteAt(ctx, n, data, 0);
    EXPECT_TRUE(send->WaitEntered());
    send->Resume();
    internals(*v).fileBlocs().waitSends();
    return c;
  }
  void refuseWith(base::Error refusal) {
    fixture.mem.RefuseBlocks([refusal](const store::Block&) { return refusal; });
  }
  void accept() { fixture.mem.RefuseBlocks({}); }
  base::Bytes publishedRoot() { return internals(*v).etat().first->InodeRoot; }

  testing::VolumeFixture fixture;
  const base::Context& ctx = fixture.ctx;
  std::shared_ptr<quotaObserver> observer = std::make_shared<quotaObserver>();
  reloads recharges;
  std::shared_ptr<Volume> v;
};

class AbandonCauseTest : public AbandonTest,
                         public ::testing::WithParamInterface<std::pair<const char*, int>> {};

// The store refuses an upload of the queue: the next mutation abandons what
// was pending, the served tree is the published one again, and a descriptor
// opened before can no longer write and learns the loss at its flush.
TEST_P(AbandonCauseTest, StoreRefusalAbandonsAtTheNextMutation) {
  const auto [expectedCause, caseIndex] = GetParam();
  const base::Error refusal = caseIndex == 0 ? store::ErrQuotaExceeded : store::ErrStoreFull;

  const uint64_t a = create("a.txt");
  ASSERT_FALSE(v->Flush(ctx));
  const base::Context d = AvecEpoque(ctx, a, v->EpoqueEcriture(a));
  const base::Bytes hello = {'b', 'o', 'n', 'j', 'o', 'u', 'r'};
  ASSERT_FALSE(v->WriteAt(d, a, hello, 0).Err);
  const uint64_t b = create("b.txt");
  ASSERT_TRUE(v->Mkdir(ctx, kRoot, "d").has_value());
  const base::Bytes published = publishedRoot();

  refuseWith(refusal);
  // The write returns before the store refuses its blocks.
  const IoCount large = writeLarge(b);
  EXPECT_FALSE(large.Err) << large.Err.Text();
  accept();
  EXPECT_TRUE(observer->notices().empty()) << "settled by the next mutation only";

  base::LogCapture journal;
  ASSERT_TRUE(v->Mkdir(ctx, kRoot, "apres").has_value()) << "goes on from the emptied state";
  const std::vector<AvisQuota> notices = observer->notices();
  ASSERT_EQ(notices.size(), 1u);
  // a.txt and b.txt; the directories are not counted.
  waitNotice(notices[0], "ecritures-abandonnees", expectedCause, 2, fixture.clock.Now());
  EXPECT_NE(journal.Text().find("[velmorfs] ecritures non publiees abandonnees (2 fichier(s)) : "
                                "refus du magasin faute de place\n"),
            std::string::npos);
  EXPECT_FALSE(v->LectureSeule().first);

  // The published tree, with the one change made since.
  EXPECT_TRUE(base::Is(v->Lookup(ctx, kRoot, "b.txt").error(), namespace_::ErrNameNotFound));
  EXPECT_TRUE(base::Is(v->Lookup(ctx, kRoot, "d").error(), namespace_::ErrNameNotFound));
  EXPECT_TRUE(v->Lookup(ctx, kRoot, "apres").has_value());
  EXPECT_EQ(v->InodeOf(ctx, a)->RealSize, 0u);

  // The reload hook ran in a task of its own, over the published root.
  const auto calls = recharges.wait(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, published);
  EXPECT_EQ(calls[0].second, published);

  // The old descriptor: its write is refused, its flush and close report
  // the loss, both found by identity through both causes.
  const IoCount w = v->WriteAt(d, a, hello, 0);
  EXPECT_EQ(w.N, 0u);
  EXPECT_TRUE(base::Is(w.Err, ErrAbandonNoSpace)) << w.Err.Text();
  EXPECT_TRUE(base::Is(w.Err, refusal));
  const base::Error flush = v->Flush(d);
  EXPECT_TRUE(base::Is(flush, ErrAbandonNoSpace));
  EXPECT_TRUE(base::Is(flush, refusal));
  EXPECT_TRUE(base::Is(v->Fermer(d), ErrAbandonNoSpace));
  EXPECT_TRUE(base::Is(v->VerifierDescripteur(d), refusal));

  // A descriptor opened now writes and flushes.
  const base::Context updated = AvecEpoque(ctx, a, v->EpoqueEcriture(a));
  EXPECT_FALSE(v->WriteAt(updated, a, hello, 0).Err);
  EXPECT_FALSE(v->Flush(updated));
  EXPECT_EQ(v->InodeOf(ctx, a)->RealSize, hello.size());
}

INSTANTIATE_TEST_SUITE_P(Causes, AbandonCauseTest,
                         ::testing::Values(std::pair<const char*, int>{"compte", 0},
                                           std::pair<const char*, int>{"magasin", 1}),
                         [](const auto& info) { return std::string(info.param.first); });

// With an intent journal stored and not published, the abandonment also
// makes the volume read-only so that the stored journal reaches the next
// mount untouched.
TEST_F(AbandonTest, AfterAStoredJournalTheVolumeGoesReadOnly) {
  const uint64_t a = create("a.txt");
  // Every swap of the root fails: the flush writes the journal instead.
  fixture.mem.FailCall(MemStore::Op::kCompareAndSwap, 0, base::NewError("test: echange refuse"));
  EXPECT_TRUE(v->Flush(ctx));
  ASSERT_TRUE(internals(*v).publicationState().walNonPublie);
  const std::optional<store::RefValue> storedJournal =
      fixture.mem.PeekWAL(fixture.container, fixture.pseudonym);
  ASSERT_TRUE(storedJournal.has_value());

  const uint64_t b = create("b.txt");
  refuseWith(store::ErrQuotaExceeded);
  EXPECT_FALSE(writeLarge(b).Err) << "the refusal comes after the write";
  accept();

  const base::Error err = v->Mkdir(ctx, kRoot, "apres").error();
  EXPECT_TRUE(base::Is(err, ErrReadOnly)) << err.Text();
  EXPECT_EQ(v->LectureSeule(), (std::pair<bool, std::string>{true, "quota-journal"}));
  const std::vector<AvisQuota> notices = observer->notices();
  ASSERT_EQ(notices.size(), 1u);
  waitNotice(notices[0], "remontage-requis", "compte", 2, fixture.clock.Now());

  EXPECT_TRUE(base::Is(v->Create(ctx, kRoot, "encore").error(), ErrReadOnly));
  EXPECT_TRUE(base::Is(v->WriteAt(ctx, a, base::Bytes{1}, 0).Err, ErrReadOnly));
  EXPECT_EQ(fixture.mem.PeekWAL(fixture.container, fixture.pseudonym), storedJournal)
      << "the stored journal is kept for the replay";
}

// The soft refusal stops a write before it queues anything and keeps what
// is pending.
TEST_F(AbandonTest, SoftRefusalOfAWriteKeepsThePendingChanges) {
  const uint64_t a = create("a.txt");
  const size_t queued = internals(*v).fileBlocs().structureEnFile();
  fixture.mem.SetQuota(quotaFree("depassement", uint64_t{1} << 34));
  ASSERT_FALSE(v->RafraichirQuota(ctx));

  const IoCount refuse = v->WriteAt(ctx, a, base::Bytes(10, 1), 0);
  EXPECT_EQ(refuse.N, 0u);
  EXPECT_TRUE(base::Is(refuse.Err, ErrSoftLimit));
  EXPECT_EQ(internals(*v).fileBlocs().structureEnFile(), queued);
  EXPECT_EQ(internals(*v).fileBlocs().nombreDonnees(), 0u);
  ASSERT_EQ(observer->notices().size(), 1u);
  EXPECT_EQ(observer->notices()[0].Motif, "limite-atteinte");
  // Nothing was abandoned: the next mutation keeps the file.
  ASSERT_TRUE(v->Mkdir(ctx, kRoot, "d").has_value());
  EXPECT_TRUE(v->Lookup(ctx, kRoot, "a.txt").has_value());
  EXPECT_EQ(observer->notices().size(), 1u);

  fixture.mem.SetQuota(quotaFree("actif", uint64_t{1} << 34));
  ASSERT_FALSE(v->RafraichirQuota(ctx));
  EXPECT_FALSE(v->WriteAt(ctx, a, base::Bytes(10, 1), 0).Err);
}

TEST_F(AbandonTest, ARefusalWithNothingPendingIsDropped) {
  internals(*v).fileBlocs().noterEnvoi(store::ErrQuotaExceeded, 0);
  EXPECT_FALSE(internals(*v).withWriteLock([&](engine& e) { return e.solderRefus(ctx); }));
  EXPECT_FALSE(internals(*v).fileBlocs().prendreRefus()) << "the slot was cleared";
  create("a.txt");
  EXPECT_TRUE(observer->notices().empty());
  EXPECT_TRUE(v->Lookup(ctx, kRoot, "a.txt").has_value());
}

TEST_F(AbandonTest, SettlingReturnsTheAbandonmentOverTheRefusal) {
  create("a.txt");
  internals(*v).fileBlocs().noterEnvoi(store::ErrStoreFull, 0);
  const base::Error err =
      internals(*v).withWriteLock([&](engine& e) { return e.solderRefus(ctx); });
  EXPECT_TRUE(base::Is(err, ErrAbandonNoSpace));
  EXPECT_TRUE(base::Is(err, store::ErrStoreFull));
  EXPECT_EQ(err.Text(),
            "volume: modifications non publiees abandonnees faute de place (store: magasin plein)");
  EXPECT_TRUE(internals(*v).fileBlocs().vide());
  EXPECT_EQ(internals(*v).publicationState().records, 0u);
  EXPECT_EQ(internals(*v).publicationState().racineConnue().first, base::Bytes{})
      << "the root is read afresh";
  // Published afresh on the emptied state.
  create("b.txt");
  EXPECT_FALSE(v->Flush(ctx));
  EXPECT_TRUE(v->Lookup(ctx, kRoot, "b.txt").has_value());
}

TEST_F(AbandonTest, RetryAfterARefusal) {
  int attempts = 0;
  const auto reessai = [&] {
    ++attempts;
    return base::Error();
  };
  const base::Error other = base::NewError("test: autre");
  const auto retry = [&](const base::Error& err) {
    return internals(*v).withWriteLock(
        [&](engine& e) { return e.reessayerApresRefus(ctx, err, reessai); });
  };

  EXPECT_FALSE(retry({}));
  EXPECT_EQ(retry(other).Text(), other.Text());
  EXPECT_TRUE(base::Is(retry(ErrSoftLimit), ErrSoftLimit));
  // A space refusal that nothing recorded: nothing abandoned, no retry.
  EXPECT_TRUE(base::Is(retry(store::ErrQuotaExceeded), store::ErrQuotaExceeded));
  EXPECT_EQ(attempts, 0);

  // Recorded with changes pending: they are abandoned and the retry runs.
  create("a.txt");
  internals(*v).fileBlocs().noterEnvoi(store::ErrQuotaExceeded, 0);
  EXPECT_FALSE(retry(base::Errorf("lot: {}", store::ErrQuotaExceeded)));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(observer->notices().size(), 1u);
}

// The data blocks that the abandoned changes had uploaded are deleted in the
// background by the container's manager.
TEST_F(AbandonTest, TheUploadsOfAbandonedChangesAreDeleted) {
  fixture.mem.SetQuota(quotaFree("actif", uint64_t{1} << 34, true));
  ASSERT_FALSE(v->RafraichirQuota(ctx));
  const uint64_t a = create("a.txt");
  ASSERT_FALSE(v->Flush(ctx));
  const size_t before = fixture.mem.BlockCount();
  ASSERT_FALSE(writeLarge(a).Err);
  EXPECT_EQ(fixture.mem.BlockCount(), before + 32);

  refuseWith(store::ErrQuotaExceeded);
  EXPECT_FALSE(writeLarge(a).Err) << "the refusal comes after the write";
  accept();
  base::LogCapture journal;
  create("b.txt");
  const std::string line = "[velmorfsd] blocs abandonnes supprimes : 32 sur 32\n";
  EXPECT_TRUE(wait([&] { return journal.Text().find(line) != std::string::npos; }));
  EXPECT_EQ(fixture.mem.BlockCount(), before);
}

// While the store refuses every upload, a client retries its 1 MiB write:
// each refused write takes back the blocks it queued, so the queue does not
// grow with the retries (with a refusal that abandons nothing, it grew by
// every block the failed writes had queued, all uploaded as garbage once
// the store accepted again). The writes whose batches went beside the
// writer before a refusal was seen succeed; from the first refused write
// on, every write is refused.
TEST_F(AbandonTest, ARefusedWriteLeavesTheQueueAsItFoundIt) {
  struct Case {
    const char* name;
    base::Error refusal;
  } testCase[] = {
      {"store full", store::ErrStoreFull},
      {"disk failure", base::NewError("magasin local: ecriture: No space left on device")},
  };
  const base::Bytes mebi(16 * 65'536, 0x3A);
  fileEcriture& file = internals(*v).fileBlocs();
  const auto length = [&] { return file.nombreDonnees() + file.structureEnFile(); };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    const uint64_t a = create(c.name);
    ASSERT_FALSE(v->Flush(ctx));
    refuseWith(c.refusal);
    int refused = 0;
    // A space refusal is settled at the next write, which abandons what was
    // pending and goes on; any other failure fails every write from the
    // first one it fails.
    const bool abandoned = EstRefusPlace(c.refusal);
    for (int i = 0; i < 40; ++i) {
      const size_t before = length();
      // Beyond the twelve direct blocks too, so that indirect blocks are
      // queued with the data.
      const IoCount written = v->WriteAt(ctx, a, mebi, uint64_t(i % 4) * mebi.size());
      // The batches that may be under way and one threshold's worth.
      EXPECT_LT(length(), (kBatchesInProgress + 2) * kDataThreshold) << "write " << i;
      if (!written.Err) {
        if (!abandoned) {
          EXPECT_EQ(refused, 0) << "write " << i << " succeeded after a refused one";
        }
        continue;
      }
      ++refused;
      EXPECT_LE(length(), before) << "write " << i;
    }
    if (!abandoned) {
      EXPECT_GE(refused, 40 - 2 * static_cast<int>(kBatchesInProgress + 1));
    }
    accept();
    (void)v->Flush(ctx);
    create(std::string(c.name) + " apres");
    ASSERT_FALSE(v->Flush(ctx));
  }
}

}  // namespace
}  // namespace velmorfs::volume
