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
constexpr size_t kStructureThreshold = 512;
// Compared with the count of nodes whose lease waits for a publication before it can go.
constexpr int32_t kTakenThreshold = 32;
// Longest wait since the last successful publication: past it, recorded changes go out even while
// writes keep coming.
constexpr base::Duration kCapFlux = 10s;
// A pause needs both this long without a write and kPauseSinceCommit since the last publication,
// so short gaps between writes do not each cause one.
constexpr base::Duration kPause = 1s;
constexpr base::Duration kPauseSinceCommit = 2s;
// How far the daemon's tick looks ahead: its own period.
constexpr base::Duration kAdvanceTick = 500ms;

// Without tracing the context comes back as it is and no string is built; the cause only labels
// the trace written by notePublished and decides nothing.
base::Context avecCause(const base::Context& ctx, std::string_view cause) {
  if (!ActivePerf()) return ctx;
  return AvecCause(ctx, std::string(cause));
}

}  // namespace

// --- When to publish ------------------------------------------------------------------

std::string publisher::raisonPublication(base::Duration advance) const {
  // An empty result means that nothing calls for a publication now. The tests run in order and the
  // first that holds gives the reason, so size thresholds are named before the clock is even read.
  if (journal_.IsEmpty()) return {};
  if (commit::ShouldCommit(journal_, base::Duration::zero(), false, false).Publish) {
    return "seuil-journal";
  }
  if (e_.fileBlocs().structureEnFile() >= kStructureThreshold) return "seuil-structure";
  if (nombreARendre_.load() >= kTakenThreshold) return "prises-en-attente";
  const base::TimePoint maintenant = e_.horloge().Now();
  // The look-ahead counts as time already elapsed, so a deadline falling before the next tick is
  // met at this one. With an advance of 500 ms, a commit 9.5 s old counts as 10 s and gives
  // "plafond-flux".
  const base::Duration sinceCommit = advance + (maintenant - dernierCommit_);
  if (sinceCommit >= kCapFlux) return "plafond-flux";
  // With an advance of 500 ms, a last write 0.5 s ago and a last commit 1.5 s ago count as 1 s and
  // 2 s, which is just enough for both limits.
  if (advance + (maintenant - derniereEcriture_) >= kPause && sinceCommit >= kPauseSinceCommit) {
    return "pause";
  }
  return {};
}

// --- Publish, or keep the changes durable in the journal ---------------------------------

base::Error publisher::publierOuJournaliser(const base::Context& ctx, formatter& f) {
  // Publishing is tried first; the journal is written only as a fallback, when the publication
  // fails for a reason other than a refusal for space.
  const base::Error err = commiter(ctx, f);
  if (!err) return {};
  if (EstRefusPlace(err)) {
    (void)e_.fileBlocs().prendreRefus();
    e_.traiterRefus(ctx, err);
    return err;
  }
  // With no recorded change there is nothing for a journal to keep, so the error goes back as it
  // is.
  if (journal_.IsEmpty()) return err;
  if (base::Error errJournal = ecrireJournal(ctx, f, journal_)) {
    // Writing the journal uploads the queued blocks too, so it can meet the same refusal for
    // space, which then replaces the publication's error.
    if (EstRefusPlace(errJournal)) {
      (void)e_.fileBlocs().prendreRefus();
      e_.traiterRefus(ctx, errJournal);
      return errJournal;
    }
    return base::Errorf("{} (journal d intention non ecrit: {})", err, errJournal.Text());
  }
  marquerJournalAJour();
  // The changes are durable, yet the caller learns that they were not
  // published.
  return err;
}

void publisher::marquerJournalAJour() {
  journalAJour_ = true;
  nonDurables_.clear();
}

// --- One publication ---------------------------------------------------------------------

base::Error publisher::commiter(const base::Context& ctx, formatter& f) {
  if (journal_.IsEmpty()) return {};
  // What still waits in memory is sealed before the state is read and the attempt starts, since
  // the commit works from the journal and from blocks that have an address.
  VELMORFS_TRY(e_.sealDeferred(ctx));
  VELMORFS_TRY(e_.sealWaitingPages(ctx));
  auto [sb, addr] = e_.etat();
  if (sb == nullptr) return ErrNotMounted;
  // Copied now because installPublished replaces the current state and still has to give the
  // reload callback the root from before.
  const base::Bytes old = sb->InodeRoot;

  // One attempt, and a second only if the rebase ran out of reserved NodeIDs for its conflict
  // copies. The second uses a new session, and if it runs out as well, that is an ordinary
  // failure.
  outcomeTentative u = commiterUneFois(ctx, f);
  if (!u.res && base::Is(u.res.error(), ErrRebaseBatchExhausted)) {
    if (base::Error err = reserverLot(ctx)) {
      return base::Errorf("volume: reservation de NodeID pour une copie de conflit: {}", err);
    }
    u = commiterUneFois(ctx, f);
  }

  if (!u.res) {
    const base::Error err = u.res.error();
    // The next publication reads the root reference afresh.
    racineSeqConnue_.clear();
    if (base::Is(err, commit::ErrInodeConflict)) traceCommitRefuse(err);
    // A failed attempt can still have produced a rebase onto the other device's state. Adopting it
    // lets the next attempt start from there. The session is null when no volume was mounted.
    if (u.session != nullptr && u.session->proposition.has_value()) adopter(*u.session, f);
    return err;
  }

  const commit::Result& r = *u.res;
  notePublished(ctx, r, addr);
  installPublished(ctx, r, *u.session, old);
  return {};
}

// Runs while `previous` still names the superblock this device started from; the ranges to analyse
// are measured from it.
void publisher::notePublished(const base::Context& ctx, const commit::Result& r,
                              const base::Bytes& previous) {
  if (ActivePerf()) {
    tracerCommit(CommitMeasures{
        .ref = r.Timings.RefRead,
        .ascend = r.Timings.Ascend,
        .superbloc = r.Timings.Superblock,
        .compareAndSwap = r.Timings.CAS,
        .reread = base::Duration::zero(),
        .pages = r.Stats.PagesRewritten,
        .levels = r.Stats.LevelsTraversed,
        .shared = r.Stats.PagesShared,
        .rejeux = r.Retries,
    });
    // A periodic flush caused by a pause that found nothing to publish is traced as
    // "fond/pause/rien".
    traces_.tracerPublication(CauseOf(ctx) + (r.RienAPublier ? "/rien" : ""));
  }
  if (r.Reconnue) traceRecognisedPublication(r.SuperblockAddr);
  if (!r.RienAPublier) e_.sync().noterMaPublication(r.SuperblockAddr);
  // The addresses tried on the way are noted as this device's own too, whether or not the commit
  // ended with something to publish.
  for (const base::Bytes& a : r.Tentatives) e_.sync().noterMaPublication(a);

  // Plans the analysis of what others published in between. If this device knew A, another
  // published B and ours is C with PrevBlock B, the range is A to B and leaves out our own C. With
  // nothing to publish, the range ends at the superblock found.
  if (r.RienAPublier) {
    if (r.SuperblockAddr != previous) e_.sync().planifierAnalyse(previous, r.SuperblockAddr);
  } else if (r.Superblock.PrevBlock != previous) {
    e_.sync().planifierAnalyse(previous, r.Superblock.PrevBlock);
  }
}

void publisher::installPublished(const base::Context& ctx, const commit::Result& r,
                                 sessionRebasage& s, base::ByteView old) {
  // The new state goes in before the pending inodes are dropped: in the other order, a read in
  // between could see the old tree without this device's changes.
  e_.poserEtat(std::make_shared<const commit::Superblock>(r.Superblock), r.SuperblockAddr);
  // Root address and sequence are kept as a pair for the next commit, which can then start from a
  // known reference; commiter clears the address after a failure.
  racineSeqConnue_ = r.SuperblockAddr;
  seqConnue_ = r.Sequence;
  e_.superblockReads().cache().poser(r.SuperblockAddr, r.Superblock, r.Superblock.TreeGeneration);
  e_.enAttente().vider();
  e_.deferred().clear();
  e_.keptInodes().clear();
  journal_.Clear(r.SuperblockAddr);
  racineEnAttente_.clear();
  waitingPages_.clear();
  dernierCommit_ = e_.horloge().Now();
  nonDurables_.clear();
  walNonPublie_ = false;
  // Leases kept only until their node's changes were published can now go, without waiting for
  // their timer.
  e_.sync().rendrePrisesPubliees();
  e_.fileBlocs().oublierEnvoyes();
  // Notices from failed attempts whose rebase was adopted were held back in avisAdoptes_; they are
  // added to this session's counts and emitted once, now that the changes are published.
  for (const auto& [caseWord, n] : avisAdoptes_) s.avis[caseWord] += n;
  avisAdoptes_.clear();
  e_.ecartes().marquerEcartes(s.ecartes);
  e_.notices().emettreAvis(s.avis, s.le);
  if (r.Rebase && e_.sync().surRechargement())
    e_.sync().surRechargement()(old, r.Superblock.InodeRoot);
  regarnirLot(ctx);
  if (!r.RienAPublier) e_.sync().signalerCommit(ctx);
  // Everything the stored journal held is published: its reference goes.
  // A failure leaves journalSeq for the next journal write to swap from.
  if (e_.cfg().JournalRef != nullptr && journalSeq_ != 0) {
    if (!e_.cfg().JournalRef->Delete()) journalSeq_ = 0;
  }
}

publisher::outcomeTentative publisher::commiterUneFois(const base::Context& ctx, formatter& f) {
  auto [sb, addr] = e_.etat();
  if (sb == nullptr) return outcomeTentative{base::Fail(ErrNotMounted), nullptr};
  // After adopter, the tree to start from is the rebased root, which no superblock names yet;
  // otherwise it is the published one.
  const base::Bytes root = racineEnAttente_.empty() ? sb->InodeRoot : racineEnAttente_;

  // The commit context takes its rebase hooks from this session, so it must live through Commit.
  // It is returned with the result because commiter still needs its proposition and notices.
  std::unique_ptr<sessionRebasage> s = e_.sync().nouvelleSession(ctx, f);
  commit::Context cc = contexteCommit(ctx, f, &journal_);
  cc.Rebaser = s->bracket();
  cc.SurProposition = s->surProposition();
  base::Result<commit::Result> res = commit::Commit(cc, *sb, addr, root);

  // End of the pruning: what the successful attempt set aside goes to the
  // graveyard; after a failure it goes back into the queue.
  if (res) {
    e_.fileBlocs().oublierRetenus();
  } else {
    e_.fileBlocs().remettre();
  }
  return outcomeTentative{std::move(res), std::move(s)};
}

// Makes the rebased proposition of a failed publication the new starting point: the other device's
// superblock becomes the current state, with this device's changes pending on top of it.
void publisher::adopter(sessionRebasage& s, const formatter& f) {
  const commit::Proposition& p = *s.proposition;
  // First, because it can fail: at this point nothing else has changed, so returning keeps the
  // original journal and state consistent with each other.
  if (base::Error err = journal_.Reprendre(p.AutreAddr, p.Inodes)) {
    base::Log("volume: proposition de rebasage non adoptee, journal d origine garde: {}", err);
    return;
  }
  // The rebased pending inodes go in before the other device's state, in
  // one step: a read in between sees either the old state or the new one
  // with this device's changes, never a tree without them.
  std::unordered_map<uint64_t, entreeCache> rebases;
  for (const auto& [nodeID, a] : p.Inodes) rebases.emplace(nodeID, entreeCache{a, f.generation});
  e_.enAttente().replace(std::move(rebases));
  // These in-memory versions date from before the rebase and would otherwise hide the rebased
  // inodes.
  e_.deferred().clear();
  e_.keptInodes().clear();
  e_.poserEtat(std::make_shared<const commit::Superblock>(p.Autre), p.AutreAddr);
  e_.superblockReads().cache().poser(p.AutreAddr, p.Autre, p.Autre.TreeGeneration);
  racineEnAttente_ = p.Racine;
  waitingPages_.clear();
  // The journal last stored describes the changes as they were before the rebase, so it no longer
  // counts as up to date.
  journalAJour_ = false;
  // The session ends with this attempt, so its notices are saved here until installPublished can
  // emit them.
  for (const auto& [caseWord, n] : s.avis) avisAdoptes_[caseWord] += n;
  e_.ecartes().marquerEcartes(s.ecartes);
  s.ecartes.clear();
}

// The callbacks hold `ctx` and `f` by reference, so the returned context must not outlive either;
// commiterUneFois uses it only within its own call.
commit::Context publisher::contexteCommit(const base::Context& ctx, formatter& f,
                                          commit::Journal* j) {
  commit::Context cc;
  cc.Suite = e_.cfg().Suite;
  cc.MarquerRestauration = e_.notices().restoreInProgress();
  cc.Journal = j;
  cc.Allocator = e_.allocator();
  cc.Salt = e_.cfg().Salt;
  const uint64_t g = f.generation;
  cc.ReadPage = [this, &ctx, g](base::ByteView a) { return e_.tree().readPage(ctx, a, g); };
  cc.ReadSuperblock = [this, &ctx](base::ByteView a) {
    return e_.superblockReads().readSuperblock(ctx, a);
  };
  cc.WritePage = [this, &ctx, &f](inode::Page page) -> base::Result<base::Bytes> {
    // Stamped before serialising, so that the written page carries the generation of the formatter
    // that seals it, not the one it was read with.
    page.TreeGeneration = f.generation;
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plain, page.Marshal(*e_.cfg().Suite));
    return f.writePageEnCache(ctx, plain);
  };
  cc.WriteBlock = [&ctx, &f](base::ByteView plain) {
    return f.writeBlock(ctx, plain, f.kTree.View());
  };
  cc.Sign = [this](base::ByteView signedBytes) { return signerSuperbloc(signedBytes); };
  cc.Ref = e_.cfg().Ref;
  cc.Now = [this] { return e_.horloge().Now(); };
  // An empty address, as left by a failed publication, makes the commit read the root reference
  // afresh.
  cc.RacineConnue = racineSeqConnue_;
  cc.SequenceConnue = seqConnue_;
  cc.SuperblocConnu = superblocConnu();
  // Queued blocks have to reach the store before a superblock naming them is published; otherwise
  // another reader could follow the root to blocks that are not there.
  cc.AvantPublication = [&ctx, &f] { return f.viderVers(ctx); };
  cc.Elaguer = [this, &ctx, &f](base::ByteView root) { elaguerFile(ctx, f, root); };
  // Only this error is declared a certain refusal. After another one, such as a cut connection,
  // the swap may have landed although no answer came back.
  cc.RefusCertain = [](const base::Error& err) {
    return base::Is(err, store::ErrSequenceExceeded);
  };
  return cc;
}

base::Result<base::Bytes> publisher::signerSuperbloc(base::ByteView signedBytes) {
  const auto expected = static_cast<size_t>(e_.cfg().Suite->SignatureLen);
  // With no signer configured the result is a zero-filled field of the suite's signature length,
  // not an error.
  if (!e_.cfg().SignerSuperbloc) return base::Bytes(expected, 0);
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes signature, e_.cfg().SignerSuperbloc(signedBytes));
  if (signature.size() != expected) {
    return base::Fail(
        base::Errorf("volume: signature de {} octets, attendu {}", signature.size(), expected));
  }
  return signature;
}

std::optional<commit::Superblock> publisher::superblocConnu() const {
  auto [sb, addr] = e_.etat();
  // The held superblock is offered only if it is the very one the known reference points at; after
  // a failed publication or an adopted rebase the two differ and nothing is offered.
  if (sb == nullptr || racineSeqConnue_.empty() || addr != racineSeqConnue_) return std::nullopt;
  return *sb;
}

// --- The intent journal in the store -------------------------------------------------------

base::Error publisher::ecrireJournal(const base::Context& ctx, formatter& f, commit::Journal& j) {
  // A volume without a journal reference reports success here without writing anything.
  if (e_.cfg().JournalRef == nullptr) return {};
  // Sealing comes before Marshal so that the serialised entries include the changes that were
  // still waiting in memory.
  VELMORFS_TRY(e_.sealDeferred(ctx));
  j.TreeGeneration = f.generation;
  // Serialised first: nothing is uploaded for a journal that cannot be.
  base::Result<base::Bytes> plain = j.Marshal(*e_.cfg().Suite);
  if (!plain) return base::Errorf("volume: serialisation du journal: {}", plain.error());
  // The journal names blocks by address, so the queued ones are uploaded before it; a stored
  // journal must not point at blocks held only in memory.
  VELMORFS_TRY(f.viderVers(ctx));
  return poserJournal(ctx, f, *plain);
}

base::Error publisher::poserJournal(const base::Context& ctx, formatter& f,
                                    base::ByteView serialised) {
  // Written synchronously: the block has to be in the store before the reference is swapped to it.
  base::Result<store::Address> a = f.writeBlockSync(ctx, serialised, f.kTree.View());
  if (!a) return base::Errorf("volume: ecriture du journal: {}", a.error());
  // Set before the swap, because a swap that reports an error may still have landed.
  walNonPublie_ = true;
  base::Result<uint64_t> seq = e_.cfg().JournalRef->CompareAndSwap(journalSeq_, *a);
  if (!seq) {
    // The error is returned even if the swap turns out to have landed; the resynchronisation only
    // corrects the sequence for the next write.
    resynchroniserJournal(*a);
    return base::Errorf("volume: publication du journal: {}", seq.error());
  }
  journalSeq_ = *seq;
  return {};
}

void publisher::resynchroniserJournal(base::ByteView adresse) {
  if (e_.cfg().JournalRef == nullptr) return;
  base::Result<store::RefValue> lu = e_.cfg().JournalRef->Read();
  if (!lu) return;
  // If journalSeq_ was 4 and the swap made it 5 but the answer was lost, the reference holds our
  // address at sequence 5. Keeping 4 would have every later swap refused.
  if (std::ranges::equal(lu->Value, adresse)) {
    // Our swap landed; only its answer was lost.
    journalSeq_ = lu->Sequence;
    return;
  }
  // journalSeq_ is left alone, so later swaps keep failing instead of replacing the other
  // process's journal.
  base::Log(
      "[velmorfsd] reference du journal d intention ecrite par un autre processus (sequence {}) : "
      "conflit laisse visible",
      lu->Sequence);
}

// --- Entry points ----------------------------------------------------------------------------

base::Error publisher::flushVerrouille(const base::Context& ctx) {
  // The caller holds the write lock. An outstanding refusal is settled first, and if that fails
  // nothing is published.
  VELMORFS_TRY(e_.solderRefus(ctx));
  if (journal_.IsEmpty()) return {};
  VELMORFS_ASSIGN_OR_RETURN(formatter f, e_.currentFormatter());
  return publierOuJournaliser(ctx, f);
}

base::Error publisher::Flush(const base::Context& ctx) {
  std::scoped_lock lock(e_.writeLock());
  VELMORFS_TRY(flushVerrouille(ctx));
  return e_.ecartes().verifierAbandon(ctx);
}

base::Error publisher::FlushPeriodique(const base::Context& ctx) {
  std::scoped_lock lock(e_.writeLock());
  VELMORFS_TRY(e_.solderRefus(ctx));
  base::Context c = ctx;
  if (e_.cfg().JournalRef != nullptr) {
    // An empty journal skips the reason test and goes on to the abandon check, since
    // flushVerrouille then has nothing to do.
    if (!journal_.IsEmpty()) {
      const std::string reason = raisonPublication(kAdvanceTick);
      // No reason yet: the changes stay recorded and a later tick asks again.
      if (reason.empty()) return {};
      c = avecCause(ctx, "fond/" + reason);
    }
  } else {
    // With no stored journal to fall back on, changes are not held for a threshold: each tick that
    // finds some tries to publish them.
    c = avecCause(ctx, "fond/sans-journal");
  }
  VELMORFS_TRY(flushVerrouille(c));
  return e_.ecartes().verifierAbandon(ctx);
}

base::Error publisher::Fermer(const base::Context& ctx) {
  std::optional<fileEcriture::closingBatch> lot;
  {
    // The lock covers only settling refusals and taking the data blocks out of the queue. No
    // publication happens here; the recorded changes stay in the journal.
    std::scoped_lock lock(e_.writeLock());
    VELMORFS_TRY(e_.solderRefus(ctx));
    lot = e_.fileBlocs().takeData();
  }
  // The data blocks are sent as a batch without the write lock, so that
  // other writers go on while the store writes them. After a failure the
  // close sends them under the lock, as the threshold's writer does, and
  // reports what that send meets.
  if (!lot.has_value() || !e_.fileBlocs().sendClosing(ctx, *e_.cfg().Store, *lot)) {
    std::scoped_lock lock(e_.writeLock());
    // Settled again because other writers may have met a refusal while the lock was free.
    VELMORFS_TRY(e_.solderRefus(ctx));
    if (base::Error err = e_.fileBlocs().envoyerDonnees(ctx, *e_.cfg().Store)) {
      // If the failed send left a refusal to settle, an error from settling it is returned in
      // place of the send's own.
      VELMORFS_TRY(e_.solderRefus(ctx));
      return err;
    }
  }
  return e_.ecartes().verifierAbandon(ctx);
}

Unpublished publisher::UnpublishedState() {
  std::scoped_lock lock(e_.writeLock());
  Unpublished n;
  n.Nodes = journal_.PendingInodes().size();
  // A journal counts only if the volume has a reference for one and a journal block was written
  // since the last successful publication.
  n.StoredJournal = e_.cfg().JournalRef != nullptr && walNonPublie_;
  n.AllAtJournal = n.StoredJournal && journalAJour_;
  return n;
}

bool publisher::EnAttente(const std::vector<uint64_t>& nodeIDs) {
  // A change is either still waiting in memory or recorded in the journal. Holding the lock over
  // both searches keeps one from moving between them unseen. An empty list gives false.
  std::scoped_lock lock(e_.writeLock());
  for (const uint64_t n : nodeIDs) {
    if (e_.deferred().waiting(n)) return true;
  }
  for (const commit::JournalEntry& e : journal_.Entries) {
    for (const uint64_t n : nodeIDs) {
      if (e.Inodes.contains(n)) return true;
    }
  }
  return false;
}

}  // namespace velmorfs::volume
