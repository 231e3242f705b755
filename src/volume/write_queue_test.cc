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

constexpr int64_t kTaille = static_cast<int64_t>(block::kSealedSize);

// Block i: one drawn block with i written over its first bytes, and its
// address. Cheaper than drawing each; every test shares them.
const store::Block& bloc(uint64_t i) {
  static const store::Block modele = testing::MakeBlock(1);
  static std::vector<store::Block> faits;
  while (faits.size() <= i) {
    base::Bytes raw = modele.Raw.copy();
    base::BigEndian::PutU64(raw, 0, faits.size());
    auto a = block::Address(raw);
    if (!a) base::Fatal(a.error().Text());
    faits.push_back(store::Block{std::move(*a), std::move(raw)});
  }
  return faits[i];
}

class FileTest : public ::testing::Test {
 protected:
  FileTest()
      : file(
            &structure,
            [this](const base::Error& err, int64_t octets) {
              // Batches sent beside the writer report from their own tasks.
              std::scoped_lock lock(envoisMu);
              envois.push_back({err, octets});
            },
            CapacitesFile{.recents = 4, .cimetiere = 2, .envoyes = 3}) {}

  // Queues block i as the given class (data with kGenreDonnee's mark).
  void ajouter(uint64_t i, uint8_t classe) { file.ajouterClasse(bloc(i), classe); }
  void ajouterDonnee(uint64_t i) {
    file.ajouterClasse(bloc(i), kClasseAucune);
    file.marquerDonnee(bloc(i).Addr);
  }

  // Addresses in queue order.
  std::vector<store::Address> ordre() const {
    std::vector<store::Address> out;
    for (const blocFile& b : file.lot().blocs) out.push_back(b.addr);
    return out;
  }
  static std::vector<store::Address> adresses(std::initializer_list<uint64_t> is) {
    std::vector<store::Address> out;
    for (uint64_t i : is) out.push_back(bloc(i).Addr);
    return out;
  }

  struct envoi {
    base::Error err;
    int64_t octets;
  };

  base::Context ctx = base::Background();
  MemStore magasin;
  cacheStructure structure{8};
  std::mutex envoisMu;
  std::vector<envoi> envois;
  fileEcriture file;
};

TEST_F(FileTest, SendingAnEmptyQueueCallsNoStore) {
  EXPECT_FALSE(file.envoyerFile(ctx, magasin));
  EXPECT_FALSE(file.envoyerDonnees(ctx, magasin));
  EXPECT_FALSE(file.appliquerSeuils(ctx, magasin));
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 0u);
  EXPECT_TRUE(envois.empty());
}

TEST_F(FileTest, ThirtySecondDataBlockSendsTheDataOnly) {
  ajouter(100, kClasseInode);
  for (uint64_t i = 0; i < 31; ++i) {
    ajouterDonnee(i);
    if (i == 10) ajouter(101, kClasseRepertoire);
    ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  }
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 0u);
  EXPECT_EQ(file.nombreDonnees(), 31u);

  ajouterDonnee(31);
  ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  file.attendreEnvois();
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 1u);
  EXPECT_EQ(magasin.BlockCount(), 32u);
  for (uint64_t i = 0; i < 32; ++i) EXPECT_TRUE(magasin.Has(bloc(i).Addr)) << i;
  EXPECT_EQ(ordre(), adresses({100, 101}));
  EXPECT_EQ(file.nombreDonnees(), 0u);
  EXPECT_EQ(file.lot().octets, 2 * kTaille);
  ASSERT_EQ(envois.size(), 1u);
  EXPECT_FALSE(envois[0].err);
  EXPECT_EQ(envois[0].octets, 32 * kTaille);
}

TEST_F(FileTest, ThousandTwentyFourthStructureBlockSendsEverything) {
  ajouterDonnee(2000);
  for (uint64_t i = 0; i < 1023; ++i) {
    ajouter(i, static_cast<uint8_t>(1 + i % 4));
    ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  }
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 0u);

  base::LogCapture capture;
  ajouter(1023, kClasseInode);
  ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 1u);
  EXPECT_EQ(magasin.BlockCount(), 1025u);
  EXPECT_TRUE(file.vide());
  EXPECT_EQ(file.lot().octets, 0);
  EXPECT_EQ(file.structureEnFile(), 0u);
  EXPECT_EQ(lignes(capture),
            std::vector<std::string>{"[velmorfs] file : 1024 blocs de structure en attente, envoi "
                                     "de toute la file (plafond)"});
}

TEST_F(FileTest, BlocksQueuedDuringASendStay) {
  ajouter(0, kClasseInode);
  ajouter(1, kClassePage);
  magasin.BeforeCall(MemStore::Op::kPutBatch, 1, [this] { ajouter(2, kClasseInode); });
  ASSERT_FALSE(file.envoyerFile(ctx, magasin));
  EXPECT_EQ(ordre(), adresses({2}));
  EXPECT_FALSE(magasin.Has(bloc(2).Addr));
}

// A batch of 10 where some blocks fail: which error is reported.
TEST_F(FileTest, FailedBatchReportsTheFirstSpaceRefusalElseTheFirstError) {
  const base::Error transport = base::NewError("transport: connexion perdue");
  const base::Error autre = base::NewError("transport: delai depasse");
  struct Case {
    const char* nom;
    std::map<uint64_t, base::Error> echecs;  // position from 1 -> error
    std::string texte;
    base::Error cause;  // the reported block's error
    base::Error refus;  // what the refusal slot holds afterwards
  };
  const Case cases[] = {
      {"transport then quota",
       {{3, transport}, {7, store::ErrQuotaDepasse}},
       "volume: bloc 7 sur 10 du lot: store: quota depasse",
       store::ErrQuotaDepasse,
       store::ErrQuotaDepasse},
      {"two transport errors",
       {{3, transport}, {7, autre}},
       "volume: bloc 3 sur 10 du lot: transport: connexion perdue",
       transport,
       {}},
      {"store full before quota",
       {{2, store::ErrMagasinPlein}, {5, store::ErrQuotaDepasse}},
       "volume: bloc 2 sur 10 du lot: store: magasin plein",
       store::ErrMagasinPlein,
       store::ErrMagasinPlein},
  };
  uint64_t premier = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nom);
    MemStore m;
    std::map<std::string, base::Error> refuses;
    std::vector<blocFile> attendus;
    fileEcriture f(nullptr, nullptr);
    for (uint64_t pos = 1; pos <= 10; ++pos) {
      const store::Block& b = bloc(premier + pos);
      f.ajouterClasse(b, kClasseAucune);
      f.marquerDonnee(b.Addr);
      if (auto it = c.echecs.find(pos); it != c.echecs.end()) {
        refuses[std::string(base::AsText(b.Addr))] = it->second;
      }
    }
    premier += 10;
    const std::vector<blocFile> avant = f.lot().blocs;
    m.RefuseBlocks([&](const store::Block& b) {
      auto it = refuses.find(std::string(base::AsText(b.Addr)));
      return it == refuses.end() ? base::Error() : it->second;
    });

    const base::Error err = f.envoyerDonnees(ctx, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.texte);
    EXPECT_TRUE(base::Is(err, c.cause));
    const base::Error refus = f.prendreRefus();
    if (c.refus) {
      EXPECT_TRUE(base::Is(refus, c.refus));
    } else {
      EXPECT_FALSE(refus);
    }
    // Nothing leaves the queue, not even the blocks the store took.
    const lotFile apres = f.lot();
    ASSERT_EQ(apres.blocs.size(), avant.size());
    for (size_t i = 0; i < avant.size(); ++i) EXPECT_EQ(apres.blocs[i].addr, avant[i].addr);
    EXPECT_EQ(apres.octets, 10 * kTaille);
    EXPECT_EQ(f.nombreDonnees(), 10u);
    // The data blocks the store did take count as uploaded.
    auto [envoyes, deborde] = f.prendreEnvoyes();
    EXPECT_FALSE(deborde);
    EXPECT_EQ(envoyes.size(), 8u);
  }
}

TEST_F(FileTest, WholeBatchFailureRecordsTheRefusal) {
  ajouterDonnee(0);
  magasin.FailCall(MemStore::Op::kPutBatch, 1, store::ErrQuotaDepasse);
  const base::Error err = file.envoyerFile(ctx, magasin);
  EXPECT_EQ(err.Text(), "volume: envoi du lot: store: quota depasse");
  EXPECT_TRUE(EstRefusPlace(err));
  ASSERT_EQ(envois.size(), 1u);
  EXPECT_TRUE(base::Is(envois[0].err, store::ErrQuotaDepasse));
  EXPECT_EQ(envois[0].octets, 0);
  EXPECT_EQ(ordre(), adresses({0}));
  EXPECT_TRUE(base::Is(file.prendreRefus(), store::ErrQuotaDepasse));
  EXPECT_FALSE(file.prendreRefus());  // the slot was cleared
  auto [envoyes, deborde] = file.prendreEnvoyes();
  EXPECT_TRUE(envoyes.empty());
}

// A store whose batch answer lacks one entry (and that serves nothing else).
class MagasinIncomplet final : public store::Store {
 public:
  store::PutBatchResult PutBatch(const base::Context&,
                                 std::span<const store::Block> blocs) override {
    ++appels;
    store::PutBatchResult r;
    r.Entries.resize(blocs.size() - 1);
    return r;
  }
  int appels = 0;

  base::Error Close() override { return {}; }
  base::Result<uint64_t> CompareAndSwap(const base::Context&, base::ByteView, uint64_t,
                                        base::ByteView) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Result<uint64_t> CompareAndSwapWAL(const base::Context&, base::ByteView, base::ByteView,
                                           uint64_t, base::ByteView) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Error Delete(const base::Context&, base::ByteView) override {
    return store::ErrNonPrisEnCharge;
  }
  base::Error DeleteWAL(const base::Context&, base::ByteView, base::ByteView) override {
    return store::ErrNonPrisEnCharge;
  }
  base::Result<size_t> Get(const base::Context&, base::ByteView, std::span<uint8_t>) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Result<std::vector<base::Bytes>> GetBatch(const base::Context&,
                                                  std::span<const store::Address>) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Error Put(const base::Context&, const store::Block&) override {
    return store::ErrNonPrisEnCharge;
  }
  base::Result<store::RefValue> Read(const base::Context&, base::ByteView) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Result<store::RefValue> ReadWAL(const base::Context&, base::ByteView,
                                        base::ByteView) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Result<store::Quota> ReadQuota(const base::Context&, base::ByteView) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Result<store::Lease> AcquireLease(const base::Context&, base::ByteView,
                                          std::string_view) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Error ReleaseLease(const base::Context&, std::string_view) override {
    return store::ErrNonPrisEnCharge;
  }
  base::Result<store::Lease> RenewLease(const base::Context&, std::string_view) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Result<std::unique_ptr<store::WakeStream>> Subscribe(const base::Context&,
                                                             base::ByteView) override {
    return base::Fail(store::ErrNonPrisEnCharge);
  }
  base::Error Wake(const base::Context&, base::ByteView, uint64_t) override {
    return store::ErrNonPrisEnCharge;
  }
};

// An answer without one result per block cannot say what was stored:
// the whole batch failed and nothing leaves the queue.
TEST_F(FileTest, BatchAnswerMissingAnEntryFailsTheBatch) {
  MagasinIncomplet incomplet;
  ajouterDonnee(0);
  ajouterDonnee(1);
  const base::Error err = file.envoyerFile(ctx, incomplet);
  EXPECT_EQ(incomplet.appels, 1);
  EXPECT_TRUE(base::Is(err, ErrReponseLot));
  EXPECT_EQ(err.Text(),
            "volume: envoi du lot: volume: reponse du magasin au lot incomplete: 1 reponses pour 2 "
            "blocs");
  EXPECT_EQ(ordre(), adresses({0, 1}));
  auto [envoyes, deborde] = file.prendreEnvoyes();
  EXPECT_TRUE(envoyes.empty());
  ASSERT_EQ(envois.size(), 1u);
  EXPECT_EQ(envois[0].octets, 0);
}

TEST_F(FileTest, SlotKeepsTheLastRefusalSeen) {
  file.noterEnvoi(store::ErrQuotaDepasse, 0);
  file.noterEnvoi(base::NewError("transport: coupure"), 0);
  file.noterEnvoi(store::ErrMagasinPlein, 0);
  file.noterEnvoi({}, 10);
  EXPECT_TRUE(base::Is(file.prendreRefus(), store::ErrMagasinPlein));
  EXPECT_EQ(envois.size(), 4u);
}

TEST_F(FileTest, FindsBlocksQueuedSetAsideAndInTheGraveyard) {
  ajouter(0, kClasseInode);
  ajouter(1, kClasseInode);
  ajouter(2, kClassePage);
  ajouterDonnee(3);
  const int64_t octetsAvant = file.lot().octets;

  // Keep only block 2: the inodes go aside, the data block is never a
  // candidate.
  auto [n, taille] =
      file.mettreDeCote([](base::ByteView a) { return std::ranges::equal(a, bloc(2).Addr); });
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(taille, 2 * kTaille);
  EXPECT_EQ(ordre(), adresses({2, 3}));
  EXPECT_EQ(file.lot().octets, octetsAvant - 2 * kTaille);
  for (uint64_t i : {0, 1, 2, 3}) EXPECT_TRUE(file.chercher(bloc(i).Addr).has_value()) << i;

  // The publication succeeded: 0 and 1 drop into the graveyard.
  file.oublierRetenus();
  EXPECT_EQ(*file.chercher(bloc(0).Addr), bloc(0).Raw);
  EXPECT_EQ(file.candidats().size(), 1u);  // only block 2 is still classed

  // Abandoning the queue keeps the graveyard.
  file.abandonner();
  EXPECT_TRUE(file.vide());
  EXPECT_FALSE(file.chercher(bloc(2).Addr).has_value());
  EXPECT_TRUE(file.chercher(bloc(1).Addr).has_value());

  // Two more successful publications and the blocks are gone.
  file.oublierRetenus();
  EXPECT_TRUE(file.chercher(bloc(0).Addr).has_value());
  file.oublierRetenus();
  EXPECT_FALSE(file.chercher(bloc(0).Addr).has_value());
  EXPECT_FALSE(file.chercher(bloc(1).Addr).has_value());
}

TEST_F(FileTest, GraveyardKeepsTheFirstOfWhatWasSetAside) {
  for (uint64_t i = 0; i < 3; ++i) ajouter(i, kClasseIndirect);
  file.mettreDeCote([](base::ByteView) { return false; });
  file.oublierRetenus();  // room for 2 per generation here
  EXPECT_TRUE(file.chercher(bloc(0).Addr).has_value());
  EXPECT_TRUE(file.chercher(bloc(1).Addr).has_value());
  EXPECT_FALSE(file.chercher(bloc(2).Addr).has_value());
}

TEST_F(FileTest, PuttingBackRestoresTailClassesAndSize) {
  ajouter(0, kClasseInode);
  ajouter(1, kClasseRepertoire);
  ajouter(2, kClasseAucune);
  const int64_t octets = file.lot().octets;
  file.mettreDeCote([](base::ByteView a) { return std::ranges::equal(a, bloc(1).Addr); });
  EXPECT_EQ(ordre(), adresses({1, 2}));
  file.remettre();
  EXPECT_EQ(ordre(), adresses({1, 2, 0}));
  EXPECT_EQ(file.lot().octets, octets);
  const auto c = file.candidats();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at(std::string(base::AsText(bloc(0).Addr))), kClasseInode);

  // candidats also puts back what an earlier attempt set aside.
  file.mettreDeCote([](base::ByteView) { return false; });
  EXPECT_EQ(ordre(), adresses({2}));
  EXPECT_EQ(file.candidats().size(), 2u);
  EXPECT_EQ(ordre(), adresses({2, 1, 0}));
}

TEST_F(FileTest, UploadedDataOverflowStopsRecording) {
  for (uint64_t i = 0; i < 4; ++i) ajouterDonnee(i);
  ajouter(9, kClasseInode);  // structure blocks are never recorded
  ASSERT_FALSE(file.envoyerFile(ctx, magasin));
  auto [envoyes, deborde] = file.prendreEnvoyes();
  EXPECT_TRUE(envoyes.empty());
  EXPECT_TRUE(deborde);

  // Taken over: recording starts again.
  ajouterDonnee(4);
  ASSERT_FALSE(file.envoyerDonnees(ctx, magasin));
  auto [encore, deborde2] = file.prendreEnvoyes();
  EXPECT_EQ(encore, adresses({4}));
  EXPECT_FALSE(deborde2);
}

TEST_F(FileTest, OverflowHoldsUntilForgotten) {
  for (uint64_t i = 0; i < 4; ++i) ajouterDonnee(i);
  ASSERT_FALSE(file.envoyerDonnees(ctx, magasin));
  ajouterDonnee(4);
  ASSERT_FALSE(file.envoyerDonnees(ctx, magasin));
  file.oublierEnvoyes();  // a publication succeeded
  ajouterDonnee(5);
  ASSERT_FALSE(file.envoyerDonnees(ctx, magasin));
  auto [envoyes, deborde] = file.prendreEnvoyes();
  EXPECT_EQ(envoyes, adresses({5}));
  EXPECT_FALSE(deborde);
}

TEST_F(FileTest, PendingBytesCountAtMostSixteenStructureBlocks) {
  for (uint64_t i = 0; i < 20; ++i) ajouter(i, kClasseInode);
  ajouterDonnee(20);
  ajouterDonnee(21);
  EXPECT_EQ(file.octetsEnAttente(), (16 + 2) * kTaille);
  EXPECT_EQ(file.structureEnFile(), 20u);
  EXPECT_EQ(file.nombreDonnees(), 2u);
}

TEST_F(FileTest, SnapshotsAndRemovalsKeepOrder) {
  ajouter(0, kClasseInode);
  ajouterDonnee(1);
  ajouter(2, kClassePage);
  ajouterDonnee(3);
  EXPECT_EQ(file.lotDonnees().octets, 2 * kTaille);
  const lotFile choisis = file.lotSelectif([](base::ByteView a) {
    return std::ranges::equal(a, bloc(0).Addr) || std::ranges::equal(a, bloc(3).Addr);
  });
  ASSERT_EQ(choisis.blocs.size(), 2u);
  EXPECT_EQ(choisis.blocs[1].addr, bloc(3).Addr);
  file.retirerBlocs(choisis.blocs);
  EXPECT_EQ(ordre(), adresses({1, 2}));
  EXPECT_EQ(file.nombreDonnees(), 1u);
  file.retirer(5);
  EXPECT_TRUE(file.vide());
  EXPECT_EQ(file.lot().octets, 0);
  EXPECT_FALSE(file.chercher(bloc(1).Addr).has_value());
}

// Readers look blocks up without the write lock while the writer queues and
// sends: a block once queued is always in the queue or already stored.
TEST_F(FileTest, QueuedBlocksStayVisibleDuringUploads) {
  constexpr uint64_t kBlocs = 100;
  for (uint64_t i = 0; i < kBlocs; ++i) bloc(i);  // made before the threads start
  std::atomic<uint64_t> ajoutes = 0;
  std::atomic<bool> perdu = false;
  std::vector<std::jthread> lecteurs;
  for (int r = 0; r < 3; ++r) {
    lecteurs.emplace_back([&] {
      while (ajoutes.load() < kBlocs) {
        const uint64_t n = ajoutes.load();
        for (uint64_t i = 0; i < n; ++i) {
          if (!file.chercher(bloc(i).Addr) && !magasin.Has(bloc(i).Addr)) perdu = true;
        }
      }
    });
  }
  for (uint64_t i = 0; i < kBlocs; ++i) {
    if (i % 3 == 0) {
      ajouter(i, kClasseInode);
    } else {
      ajouterDonnee(i);
    }
    ajoutes = i + 1;
    ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  }
  file.attendreEnvois();
  lecteurs.clear();
  EXPECT_FALSE(perdu);
  EXPECT_GE(magasin.Calls(MemStore::Op::kPutBatch), 2u);
}

TEST_F(FileTest, BatchTraceWhenTracing) {
  PerfPourTests perf(true);
  base::LogCapture capture;
  ajouterDonnee(0);
  ajouter(1, kClasseInode);
  ASSERT_FALSE(file.envoyerFile(ctx, magasin));
  EXPECT_EQ(lignes(capture), std::vector<std::string>{"[perf] lot — 2 blocs, 128 Kio"});
}

TEST_F(FileTest, NoBatchTraceWithoutTracing) {
  PerfPourTests perf(false);
  base::LogCapture capture;
  ajouterDonnee(0);
  ASSERT_FALSE(file.envoyerFile(ctx, magasin));
  EXPECT_EQ(capture.Text(), "");
}

// --- Batches sent beside the writer ------------------------------------------------

// The threshold's batch goes to the store on a task of its own: the writer
// is back while the store still holds it, its blocks stay queued and
// readable meanwhile, and a block queued after it is not sent with it.
TEST_F(FileTest, ThresholdBatchIsSentBesideTheWriter) {
  const std::shared_ptr<heldCall> lot = holdNextCall(magasin, MemStore::Op::kPutBatch);
  for (uint64_t i = 0; i < 32; ++i) {
    ajouterDonnee(i);
    ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  }
  ASSERT_TRUE(lot->WaitEntered());
  EXPECT_EQ(file.lotsEnCours(), 1u);
  EXPECT_EQ(magasin.BlockCount(), 0u);
  EXPECT_EQ(file.nombreDonnees(), 32u);
  for (uint64_t i = 0; i < 32; ++i) EXPECT_TRUE(file.chercher(bloc(i).Addr).has_value()) << i;
  EXPECT_EQ(file.octetsEnAttente(), 32 * kTaille) << "not stored yet";

  ajouterDonnee(32);
  ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  EXPECT_EQ(file.lotsEnCours(), 1u);

  lot->Resume();
  file.attendreEnvois();
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 1u);
  EXPECT_EQ(magasin.BlockCount(), 32u);
  EXPECT_EQ(ordre(), adresses({32}));
  EXPECT_EQ(file.nombreDonnees(), 1u);
  auto [envoyes, deborde] = file.prendreEnvoyes();
  EXPECT_TRUE(deborde) << "the 32 stored data blocks were recorded (room for 3 here)";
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
  const Case cases[] = {
      {"threshold", [&](fileEcriture& f, MemStore& m) { ASSERT_FALSE(f.appliquerSeuils(ctx, m)); },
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
    MemStore magasin;
    const std::shared_ptr<heldCall> lot = holdNextCall(magasin, MemStore::Op::kPutBatch);
    fileEcriture file(nullptr, nullptr, CapacitesFile{.lotsEnCours = 1});
    for (uint64_t i = 0; i < 64; ++i) {
      file.ajouterClasse(bloc(1000 + i), kClasseAucune);
      file.marquerDonnee(bloc(1000 + i).Addr);
      if (i == 31) {
        ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
      }
    }
    file.ajouterClasse(bloc(1100), kClasseInode);
    ASSERT_TRUE(lot->WaitEntered());
    ASSERT_EQ(file.lotsEnCours(), 1u);

    std::atomic<bool> back = false;
    std::jthread caller([&] {
      c.act(file, magasin);
      back = true;
    });
    // The caller is asleep: one that does not wait would be back.
    ASSERT_TRUE(testing::OtherThreadsAsleep());
    EXPECT_FALSE(back.load());
    EXPECT_EQ(magasin.BlockCount(), 0u);
    lot->Resume();
    caller.join();
    file.attendreEnvois();
    EXPECT_EQ(magasin.BlockCount(), c.stored);
  }
}

// A batch that fails leaves its blocks queued; the writer at the next
// threshold then sends in its own task, and fails, until the store takes
// the blocks again; after that, batches go beside the writer again.
TEST_F(FileTest, AfterAFailedBatchTheWriterSendsItselfUntilTheStoreTakesThem) {
  const base::Error coupure = base::NewError("transport: coupure");
  magasin.FailCall(MemStore::Op::kPutBatch, 1, coupure);
  magasin.FailCall(MemStore::Op::kPutBatch, 2, coupure);
  for (uint64_t i = 0; i < 32; ++i) {
    ajouterDonnee(i);
    ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  }
  file.attendreEnvois();
  EXPECT_EQ(file.nombreDonnees(), 32u);
  EXPECT_EQ(magasin.BlockCount(), 0u);

  ajouterDonnee(32);
  const base::Error err = file.appliquerSeuils(ctx, magasin);
  EXPECT_EQ(err.Text(), "volume: envoi du lot: transport: coupure");
  EXPECT_EQ(file.lotsEnCours(), 0u) << "sent by the writer";
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 2u);
  EXPECT_EQ(file.nombreDonnees(), 33u);

  ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  EXPECT_EQ(magasin.Calls(MemStore::Op::kPutBatch), 3u);
  EXPECT_EQ(magasin.BlockCount(), 33u);
  EXPECT_EQ(file.nombreDonnees(), 0u);

  const std::shared_ptr<heldCall> lot = holdNextCall(magasin, MemStore::Op::kPutBatch);
  for (uint64_t i = 40; i < 72; ++i) {
    ajouterDonnee(i);
    ASSERT_FALSE(file.appliquerSeuils(ctx, magasin));
  }
  ASSERT_TRUE(lot->WaitEntered());
  EXPECT_EQ(file.lotsEnCours(), 1u);
  lot->Resume();
  file.attendreEnvois();
  EXPECT_EQ(magasin.BlockCount(), 65u);
}

// The store is handed the queue's own bytes, not a copy of them.
TEST_F(FileTest, TheStoreIsGivenTheQueuedBytesThemselves) {
  ajouterDonnee(0);
  const uint8_t* queued = file.chercher(bloc(0).Addr)->data();
  const uint8_t* received = nullptr;
  magasin.RefuseBlocks([&](const store::Block& b) {
    received = b.Raw.data();
    return base::Error();
  });
  ASSERT_FALSE(file.envoyerFile(ctx, magasin));
  EXPECT_EQ(received, queued);
}

}  // namespace
}  // namespace velmorfs::volume
