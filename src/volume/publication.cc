// Publication driving: when the recorded changes are published, how one
// publication is run through the publication protocol, what follows its
// success, and the intent journal written to the store when it fails.

#include <chrono>

#include "base/log.h"
#include "commit/errors.h"
#include "store/errors.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

using namespace std::chrono_literals;

// Thresholds of the publication reasons.
constexpr size_t kSeuilStructure = 512;
constexpr int32_t kSeuilPrises = 32;
constexpr base::Duration kPlafondFlux = 10s;
constexpr base::Duration kPause = 1s;
constexpr base::Duration kPauseDepuisCommit = 2s;
// How far the daemon's tick looks ahead: its own period.
constexpr base::Duration kAvanceTick = 500ms;

base::Context avecCause(const base::Context& ctx, std::string_view cause) {
  if (!PerfActif()) return ctx;
  return AvecCause(ctx, std::string(cause));
}

}  // namespace

// --- When to publish ------------------------------------------------------------------

std::string engine::raisonPublication(base::Duration avance) const {
  if (journal.IsEmpty()) return {};
  if (commit::ShouldCommit(journal, base::Duration::zero(), false, false).Publier) {
    return "seuil-journal";
  }
  if (fileBlocs().structureEnFile() >= kSeuilStructure) return "seuil-structure";
  if (nombreARendre.load() >= kSeuilPrises) return "prises-en-attente";
  const base::TimePoint maintenant = horloge().Now();
  const base::Duration depuisCommit = avance + (maintenant - dernierCommit);
  if (depuisCommit >= kPlafondFlux) return "plafond-flux";
  if (avance + (maintenant - derniereEcriture) >= kPause && depuisCommit >= kPauseDepuisCommit) {
    return "pause";
  }
  return {};
}

// --- Publish, or keep the changes durable in the journal ---------------------------------

base::Error engine::publierOuJournaliser(const base::Context& ctx, formatter& f) {
  const base::Error err = commiter(ctx, f);
  if (!err) return {};
  if (EstRefusPlace(err)) {
    (void)fileBlocs().prendreRefus();
    traiterRefus(ctx, err);
    return err;
  }
  if (journal.IsEmpty()) return err;
  if (base::Error errJournal = ecrireJournal(ctx, f, journal)) {
    if (EstRefusPlace(errJournal)) {
      (void)fileBlocs().prendreRefus();
      traiterRefus(ctx, errJournal);
      return errJournal;
    }
    return base::Errorf("{} (journal d intention non ecrit: {})", err, errJournal.Text());
  }
  marquerJournalAJour();
  // The changes are durable, yet the caller learns that they were not
  // published.
  return err;
}

void engine::marquerJournalAJour() {
  journalAJour = true;
  nonDurables.clear();
}

// --- One publication ---------------------------------------------------------------------

base::Error engine::commiter(const base::Context& ctx, formatter& f) {
  if (journal.IsEmpty()) return {};
  VELMORFS_TRY(sealDeferred(ctx));
  VELMORFS_TRY(sealWaitingPages(ctx));
  auto [sb, addr] = etat();
  if (sb == nullptr) return ErrNonMonte;
  const base::Bytes ancienne = sb->InodeRoot;

  issueTentative u = commiterUneFois(ctx, f);
  if (!u.res && base::Is(u.res.error(), ErrLotEpuiseRebasage)) {
    if (base::Error err = reserverLot(ctx)) {
      return base::Errorf("volume: reservation de NodeID pour une copie de conflit: {}", err);
    }
    u = commiterUneFois(ctx, f);
  }

  if (!u.res) {
    const base::Error err = u.res.error();
    // The next publication reads the root reference afresh.
    racineSeqConnue.clear();
    if (base::Is(err, commit::ErrConflitInode)) tracerCommitRefuse(err);
    if (u.session != nullptr && u.session->proposition.has_value()) adopter(*u.session, f);
    return err;
  }

  const commit::Result& r = *u.res;
  sessionRebasage& s = *u.session;
  if (PerfActif()) {
    tracerCommit(MesuresCommit{
        .ref = r.Timings.RefRead,
        .ascend = r.Timings.Ascend,
        .superbloc = r.Timings.Superblock,
        .cas = r.Timings.CAS,
        .relecture = base::Duration::zero(),
        .pages = r.Stats.PagesRewritten,
        .niveaux = r.Stats.LevelsTraversed,
        .partagees = r.Stats.PagesShared,
        .rejeux = r.Retries,
    });
    traces.tracerPublication(CauseDe(ctx) + (r.RienAPublier ? "/rien" : ""));
  }
  if (r.Reconnue) tracerPublicationReconnue(r.SuperblockAddr);
  if (!r.RienAPublier) sync().noterMaPublication(r.SuperblockAddr);
  for (const base::Bytes& a : r.Tentatives) sync().noterMaPublication(a);

  if (r.RienAPublier) {
    if (r.SuperblockAddr != addr) sync().planifierAnalyse(addr, r.SuperblockAddr);
  } else if (r.Superblock.PrevBlock != addr) {
    sync().planifierAnalyse(addr, r.Superblock.PrevBlock);
  }

  poserEtat(std::make_shared<const commit::Superblock>(r.Superblock), r.SuperblockAddr);
  racineSeqConnue = r.SuperblockAddr;
  seqConnue = r.Sequence;
  superblockReads().cache().poser(r.SuperblockAddr, r.Superblock, r.Superblock.TreeGeneration);
  enAttente().vider();
  deferred().clear();
  keptInodes().clear();
  journal.Clear(r.SuperblockAddr);
  racineEnAttente.clear();
  waitingPages.clear();
  dernierCommit = horloge().Now();
  nonDurables.clear();
  walNonPublie = false;
  sync().rendrePrisesPubliees();
  fileBlocs().oublierEnvoyes();
  for (const auto& [cas, n] : avisAdoptes) s.avis[cas] += n;
  avisAdoptes.clear();
  ecartes().marquerEcartes(s.ecartes);
  notices().emettreAvis(s.avis, s.le);
  if (r.Rebase && surRechargement) surRechargement(ancienne, r.Superblock.InodeRoot);
  regarnirLot(ctx);
  if (!r.RienAPublier) sync().signalerCommit(ctx);
  // Everything the stored journal held is published: its reference goes.
  // A failure leaves journalSeq for the next journal write to swap from.
  if (cfg().JournalRef != nullptr && journalSeq != 0) {
    if (!cfg().JournalRef->Delete()) journalSeq = 0;
  }
  return {};
}

engine::issueTentative engine::commiterUneFois(const base::Context& ctx, formatter& f) {
  auto [sb, addr] = etat();
  if (sb == nullptr) return issueTentative{base::Fail(ErrNonMonte), nullptr};
  const base::Bytes racine = racineEnAttente.empty() ? sb->InodeRoot : racineEnAttente;

  std::unique_ptr<sessionRebasage> s = sync().nouvelleSession(ctx, f);
  commit::Context cc = contexteCommit(ctx, f, &journal);
  cc.Rebaser = s->crochet();
  cc.SurProposition = s->surProposition();
  base::Result<commit::Result> res = commit::Commit(cc, *sb, addr, racine);

  // End of the pruning: what the successful attempt set aside goes to the
  // graveyard; after a failure it goes back into the queue.
  if (res) {
    fileBlocs().oublierRetenus();
  } else {
    fileBlocs().remettre();
  }
  return issueTentative{std::move(res), std::move(s)};
}

void engine::adopter(sessionRebasage& s, const formatter& f) {
  const commit::Proposition& p = *s.proposition;
  if (base::Error err = journal.Reprendre(p.AutreAddr, p.Inodes)) {
    base::Log("volume: proposition de rebasage non adoptee, journal d origine garde: {}", err);
    return;
  }
  // The rebased pending inodes go in before the other device's state, in
  // one step: a read in between sees either the old state or the new one
  // with this device's changes, never a tree without them.
  std::unordered_map<uint64_t, entreeCache> rebases;
  for (const auto& [nodeID, a] : p.Inodes) rebases.emplace(nodeID, entreeCache{a, f.generation});
  enAttente().remplacer(std::move(rebases));
  deferred().clear();
  keptInodes().clear();
  poserEtat(std::make_shared<const commit::Superblock>(p.Autre), p.AutreAddr);
  superblockReads().cache().poser(p.AutreAddr, p.Autre, p.Autre.TreeGeneration);
  racineEnAttente = p.Racine;
  waitingPages.clear();
  journalAJour = false;
  for (const auto& [cas, n] : s.avis) avisAdoptes[cas] += n;
  ecartes().marquerEcartes(s.ecartes);
  s.ecartes.clear();
}

commit::Context engine::contexteCommit(const base::Context& ctx, formatter& f, commit::Journal* j) {
  commit::Context cc;
  cc.Suite = cfg().Suite;
  cc.MarquerRestauration = notices().restaurationEnCours();
  cc.Journal = j;
  cc.Allocator = allocator_.get();
  cc.Salt = cfg().Salt;
  const uint64_t g = f.generation;
  cc.ReadPage = [this, &ctx, g](base::ByteView a) { return tree().readPage(ctx, a, g); };
  cc.ReadSuperblock = [this, &ctx](base::ByteView a) {
    return superblockReads().readSuperblock(ctx, a);
  };
  cc.WritePage = [this, &ctx, &f](inode::Page page) -> base::Result<base::Bytes> {
    page.TreeGeneration = f.generation;
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes clair, page.Marshal(*cfg().Suite));
    return f.writePageEnCache(ctx, clair);
  };
  cc.WriteBlock = [&ctx, &f](base::ByteView clair) {
    return f.writeBlock(ctx, clair, f.kTree.View());
  };
  cc.Sign = [this](base::ByteView signe) { return signerSuperbloc(signe); };
  cc.Ref = cfg().Ref;
  cc.Now = [this] { return horloge().Now(); };
  cc.RacineConnue = racineSeqConnue;
  cc.SequenceConnue = seqConnue;
  cc.SuperblocConnu = superblocConnu();
  cc.AvantPublication = [&ctx, &f] { return f.viderVers(ctx); };
  cc.Elaguer = [this, &ctx, &f](base::ByteView racine) { elaguerFile(ctx, f, racine); };
  cc.RefusCertain = [](const base::Error& err) {
    return base::Is(err, store::ErrSequenceDepassee);
  };
  return cc;
}

base::Result<base::Bytes> engine::signerSuperbloc(base::ByteView signe) {
  const auto attendu = static_cast<size_t>(cfg().Suite->SignatureLen);
  if (!cfg().SignerSuperbloc) return base::Bytes(attendu, 0);
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes signature, cfg().SignerSuperbloc(signe));
  if (signature.size() != attendu) {
    return base::Fail(
        base::Errorf("volume: signature de {} octets, attendu {}", signature.size(), attendu));
  }
  return signature;
}

std::optional<commit::Superblock> engine::superblocConnu() const {
  auto [sb, addr] = etat();
  if (sb == nullptr || racineSeqConnue.empty() || addr != racineSeqConnue) return std::nullopt;
  return *sb;
}

// --- The intent journal in the store -------------------------------------------------------

base::Error engine::ecrireJournal(const base::Context& ctx, formatter& f, commit::Journal& j) {
  if (cfg().JournalRef == nullptr) return {};
  VELMORFS_TRY(sealDeferred(ctx));
  j.TreeGeneration = f.generation;
  // Serialised first: nothing is uploaded for a journal that cannot be.
  base::Result<base::Bytes> clair = j.Marshal(*cfg().Suite);
  if (!clair) return base::Errorf("volume: serialisation du journal: {}", clair.error());
  VELMORFS_TRY(f.viderVers(ctx));
  return poserJournal(ctx, f, *clair);
}

base::Error engine::poserJournal(const base::Context& ctx, formatter& f, base::ByteView serialise) {
  base::Result<store::Address> a = f.writeBlockSync(ctx, serialise, f.kTree.View());
  if (!a) return base::Errorf("volume: ecriture du journal: {}", a.error());
  walNonPublie = true;
  base::Result<uint64_t> seq = cfg().JournalRef->CompareAndSwap(journalSeq, *a);
  if (!seq) {
    resynchroniserJournal(*a);
    return base::Errorf("volume: publication du journal: {}", seq.error());
  }
  journalSeq = *seq;
  return {};
}

void engine::resynchroniserJournal(base::ByteView adresse) {
  if (cfg().JournalRef == nullptr) return;
  base::Result<store::RefValue> lu = cfg().JournalRef->Read();
  if (!lu) return;
  if (std::ranges::equal(lu->Value, adresse)) {
    // Our swap landed; only its answer was lost.
    journalSeq = lu->Sequence;
    return;
  }
  base::Log(
      "[velmorfsd] reference du journal d intention ecrite par un autre processus (sequence {}) : "
      "conflit laisse visible",
      lu->Sequence);
}

// --- Entry points ----------------------------------------------------------------------------

base::Error engine::flushVerrouille(const base::Context& ctx) {
  VELMORFS_TRY(solderRefus(ctx));
  if (journal.IsEmpty()) return {};
  VELMORFS_ASSIGN_OR_RETURN(formatter f, formatterCourant());
  return publierOuJournaliser(ctx, f);
}

base::Error engine::Flush(const base::Context& ctx) {
  std::scoped_lock lock(muWrite);
  VELMORFS_TRY(flushVerrouille(ctx));
  return ecartes().verifierAbandon(ctx);
}

base::Error engine::FlushPeriodique(const base::Context& ctx) {
  std::scoped_lock lock(muWrite);
  VELMORFS_TRY(solderRefus(ctx));
  base::Context c = ctx;
  if (cfg().JournalRef != nullptr) {
    if (!journal.IsEmpty()) {
      const std::string raison = raisonPublication(kAvanceTick);
      if (raison.empty()) return {};
      c = avecCause(ctx, "fond/" + raison);
    }
  } else {
    c = avecCause(ctx, "fond/sans-journal");
  }
  VELMORFS_TRY(flushVerrouille(c));
  return ecartes().verifierAbandon(ctx);
}

base::Error engine::Fermer(const base::Context& ctx) {
  std::optional<fileEcriture::lotFermeture> lot;
  {
    std::scoped_lock lock(muWrite);
    VELMORFS_TRY(solderRefus(ctx));
    lot = fileBlocs().prendreDonnees();
  }
  // The data blocks are sent as a batch without the write lock, so that
  // other writers go on while the store writes them. After a failure the
  // close sends them under the lock, as the threshold's writer does, and
  // reports what that send meets.
  if (!lot.has_value() || !fileBlocs().envoyerFermeture(ctx, *cfg().Store, *lot)) {
    std::scoped_lock lock(muWrite);
    VELMORFS_TRY(solderRefus(ctx));
    if (base::Error err = fileBlocs().envoyerDonnees(ctx, *cfg().Store)) {
      VELMORFS_TRY(solderRefus(ctx));
      return err;
    }
  }
  return ecartes().verifierAbandon(ctx);
}

bool engine::EnAttente(const std::vector<uint64_t>& nodeIDs) {
  std::scoped_lock lock(muWrite);
  for (const uint64_t n : nodeIDs) {
    if (deferred().waiting(n)) return true;
  }
  for (const commit::JournalEntry& e : journal.Entries) {
    for (const uint64_t n : nodeIDs) {
      if (e.Inodes.contains(n)) return true;
    }
  }
  return false;
}

}  // namespace velmorfs::volume
