// This device's intent journal left by an earlier run, found at mount and
// published, rebased onto whatever was published since it was written.
//
// A journal that is missing from the store, unreadable, empty or already in
// the published tree is settled without publishing. One whose publication
// the store refuses for lack of space, or whose publication fails for a
// reason no retry can change (a merge or a conflict copy refused, a block of
// the tree that does not open or parse), leaves the volume read-only with
// the journal and its reference untouched: the daemon still serves what is
// published, and a later mount can try again. Any other failure (the store,
// the transport, a time limit, retries used up) fails the mount.

#include <algorithm>

#include "base/log.h"
#include "block/block.h"
#include "block/errors.h"
#include "commit/errors.h"
#include "extent/errors.h"
#include "inode/errors.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "volume/directory_merge.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

// Empty and the deleted marker both mean "no live inode".
base::ByteView nilSiSupprime(base::ByteView addr) {
  if (std::ranges::equal(addr, MarqueurSupprime())) return {};
  return addr;
}

// Whether a failed publication of the journal would fail the same way at
// every later mount: a refusal of the rebase's merge or fallback, or a block
// of a tree that is missing, does not open, or does not parse.
bool echecDefinitif(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
      base::Is(err, commit::ErrTentativesEpuisees)) {
    return false;
  }
  if (base::As<errFusion>(err) != nullptr) return true;
  for (const base::Error& e : {ErrCopieNonFichier,         ErrIndexPlein,
                               ErrAucuneGeneration,        ErrBlocNonConforme,
                               ErrTableTropProfonde,       ErrIndexTropProfond,
                               ErrRepertoireSansIndex,     commit::ErrTamponCourt,
                               commit::ErrZoneReservee,    commit::ErrArbreTropProfond,
                               store::ErrBlocIntrouvable,  block::ErrDechiffrement,
                               block::ErrTypeStructure,    block::ErrZoneReservee,
                               block::ErrAdresse,          inode::ErrTamponCourt,
                               inode::ErrZoneReservee,     inode::ErrNodeIDInvalide,
                               inode::ErrTypeInvalide,     inode::ErrZoneVariable,
                               namespace_::ErrTamponCourt, namespace_::ErrZoneReservee,
                               namespace_::ErrTypeEntree,  namespace_::ErrNodeIDInvalide,
                               extent::ErrTamponCourt}) {
    if (base::Is(err, e)) return true;
  }
  return false;
}

}  // namespace

base::Error deviceSync::reprendreJournal(const base::Context& ctx) {
  if (e_.cfg().JournalRef == nullptr) return {};
  base::Result<store::RefValue> ref = e_.cfg().JournalRef->Read();
  if (!ref && !base::Is(ref.error(), store::ErrReferenceIntrouvable)) {
    return base::Errorf("volume: lecture de la reference de journal: {}", ref.error());
  }
  {
    std::scoped_lock lock(e_.writeLock());
    e_.pub().journalSeq() = ref ? ref->Sequence : 0;
  }
  if (!ref || ref->Value.empty()) return {};

  journalLu lu = lireJournalPersiste(ctx, ref->Value);
  if (lu.illisible) {
    std::scoped_lock lock(e_.writeLock());
    e_.notices().passerEnLectureSeule(kMotifJournalIllisible, lu.err);
    return {};
  }
  if (lu.err) return base::Errorf("volume: lecture du journal d intention: {}", lu.err);

  std::optional<etatReprise> analyse;
  bool regle = lu.journal.IsEmpty();
  if (!regle && lu.journal.BaseRoot != e_.etat().second) {
    VELMORFS_ASSIGN_OR_RETURN(regle, journalIntegre(ctx, lu.journal));
    if (!regle) analyse = analyserChaine(lecturesReprise(ctx), lu.journal, e_.etat().second);
  }
  if (regle) {
    // Nothing left to publish: the reference goes (a failure only leaves
    // it for the next mount to settle again).
    std::scoped_lock lock(e_.writeLock());
    if (!e_.cfg().JournalRef->Delete()) e_.pub().journalSeq() = 0;
    return {};
  }

  base::Log("volume: reprise du journal d intention, {} entrees", lu.journal.Entries.size());
  VELMORFS_ASSIGN_OR_RETURN(formatter f, e_.formatterCourant());

  std::scoped_lock lock(e_.writeLock());
  e_.pub().journal() = std::move(lu.journal);
  e_.pub().journalAJour() = true;
  e_.pub().walNonPublie() = true;
  reprise_ = std::move(analyse);
  const base::Bytes baseAvant = e_.pub().journal().BaseRoot;
  const base::Error err = e_.pub().commiter(PerfActif() ? AvecCause(ctx, "reprise") : ctx, f);
  reprise_.reset();
  if (!err) return {};

  if (EstRefusPlace(err)) {
    (void)e_.fileBlocs().prendreRefus();
    revenirAuPublie();
    e_.notices().passerEnLectureSeule(kMotifQuotaJournal, err);
    return {};
  }
  if (!e_.pub().journal().IsEmpty() && e_.pub().journal().BaseRoot != baseAvant) {
    // An adopted rebase moved the changes onto a newer head: the stored
    // journal must say so, or a later mount would replay them on the old
    // base.
    if (base::Error ecrit = e_.pub().ecrireJournal(ctx, f, e_.pub().journal())) {
      return base::Errorf("volume: reprise du journal: {} (journal adopte non ecrit: {})", err,
                          ecrit.Text());
    }
    e_.pub().marquerJournalAJour();
  }
  const base::Error echec = base::Errorf("volume: reprise du journal: {}", err);
  if (!echecDefinitif(err)) return echec;
  revenirAuPublie();
  e_.notices().passerEnLectureSeule(kMotifJournalIllisible, echec);
  return {};
}

void deviceSync::revenirAuPublie() {
  e_.fileBlocs().abandonner();
  e_.enAttente().vider();
  e_.deferred().clear();
  e_.keptInodes().clear();
  e_.pub().journal().Clear(e_.etat().second);
  e_.pub().racineEnAttente().clear();
  e_.pub().waitingPages().clear();
}

lecturesChaine deviceSync::lecturesReprise(const base::Context& ctx) {
  lecturesChaine l;
  l.lireSuperblocAuteur = [this, &ctx](base::ByteView addr) -> base::Result<maillonChaine> {
    // From the store, not the cache: a cached record has lost its signature.
    base::Result<base::Bytes> scelle = e_.superblockReads().lireBlocMagasin(ctx, addr);
    if (!scelle) {
      return base::Fail(base::Errorf("volume: lecture du superbloc: {}", scelle.error()));
    }
    VELMORFS_ASSIGN_OR_RETURN(superblockReader::superblocOuvert o,
                              e_.superblockReads().ouvrirSuperblocClair(*scelle));
    maillonChaine m;
    m.parMoi = e_.cfg().VerifierSuperbloc &&
               commit::VerifySignature(e_.cfg().VerifierSuperbloc, o.plaintext, o.sb);
    m.sb = std::move(o.sb);
    return m;
  };
  l.adresseDansArbre = [this, &ctx](base::ByteView racine, uint64_t generation, uint64_t nodeID) {
    return e_.tree().adresseDansArbre(ctx, racine, generation, nodeID);
  };
  return l;
}

deviceSync::journalLu deviceSync::lireJournalPersiste(const base::Context& ctx,
                                                      base::ByteView addr) {
  journalLu out;
  base::Result<base::Bytes> scelle = e_.superblockReads().lireBlocMagasin(ctx, addr);
  if (!scelle) {
    out.err = scelle.error();
    // A block the store lacks, or gave under another address, is unreadable;
    // any other store failure fails the mount.
    out.illisible =
        base::Is(out.err, store::ErrBlocIntrouvable) || base::Is(out.err, ErrBlocNonConforme);
    return out;
  }
  const uint64_t courante = e_.cfg().Keys->CurrentGeneration();
  for (const uint64_t g : e_.cfg().Keys->KnownGenerations()) {
    if (g > courante) continue;
    base::Result<base::Secret> cle = e_.cfg().Keys->TreeKey(g);
    if (!cle) continue;
    base::Result<base::Bytes> clair = block::Open(*scelle, cle->View());
    if (!clair) continue;
    base::Result<commit::Journal> j = commit::UnmarshalJournal(*e_.cfg().Suite, *clair);
    if (!j) {
      out.err = j.error();
      out.illisible = true;
    } else {
      out.journal = std::move(*j);
    }
    return out;
  }
  out.err = ErrAucuneGeneration;
  out.illisible = true;
  return out;
}

base::Result<bool> deviceSync::journalIntegre(const base::Context& ctx, const commit::Journal& j) {
  auto [sb, tete] = e_.etat();
  if (sb == nullptr) return base::Fail(ErrNonMonte);
  for (const auto& [nodeID, addr] : j.PendingInodes()) {
    VELMORFS_ASSIGN_OR_RETURN(
        const base::Bytes ici,
        e_.tree().adresseDansArbre(ctx, sb->InodeRoot, sb->TreeGeneration, nodeID));
    if (!std::ranges::equal(nilSiSupprime(addr), ici)) return false;
  }
  return true;
}

}  // namespace velmorfs::volume
