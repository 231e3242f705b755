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
  for (const base::Error& e : {
           ErrCopieNonFichier, ErrIndexPlein, ErrAucuneGeneration, ErrBlocNonConforme,
           ErrTableTropProfonde, ErrIndexTropProfond, ErrRepertoireSansIndex,
           commit::ErrTamponCourt, commit::ErrZoneReservee, commit::ErrArbreTropProfond,
           store::ErrBlocIntrouvable, block::ErrDechiffrement, block::ErrTypeStructure,
           block::ErrZoneReservee, block::ErrAdresse, inode::ErrTamponCourt,
           inode::ErrZoneReservee, inode::ErrNodeIDInvalide, inode::ErrTypeInvalide,
           inode::ErrZoneVariable, namespace_::ErrTamponCourt, namespace_::ErrZoneReservee,
           namespace_::ErrTypeEntree, namespace_::ErrNodeIDInvalide, extent::ErrTamponCourt}) {
    if (base::Is(err, e)) return true;
  }
  return false;
}

}  // namespace

base::Error engine::reprendreJournal(const base::Context& ctx) {
  if (cfg().JournalRef == nullptr) return {};
  base::Result<store::RefValue> ref = cfg().JournalRef->Read();
  if (!ref && !base::Is(ref.error(), store::ErrReferenceIntrouvable)) {
    return base::Errorf("volume: lecture de la reference de journal: {}", ref.error());
  }
  {
    std::scoped_lock lock(muWrite);
    journalSeq = ref ? ref->Sequence : 0;
  }
  if (!ref || ref->Value.empty()) return {};

  journalLu lu = lireJournalPersiste(ctx, ref->Value);
  if (lu.illisible) {
    std::scoped_lock lock(muWrite);
    notices().passerEnLectureSeule(kMotifJournalIllisible, lu.err);
    return {};
  }
  if (lu.err) return base::Errorf("volume: lecture du journal d intention: {}", lu.err);

  std::optional<etatReprise> analyse;
  bool regle = lu.journal.IsEmpty();
  if (!regle && lu.journal.BaseRoot != etat().second) {
    VELMORFS_ASSIGN_OR_RETURN(regle, journalIntegre(ctx, lu.journal));
    if (!regle) analyse = analyserChaine(lecturesReprise(ctx), lu.journal, etat().second);
  }
  if (regle) {
    // Nothing left to publish: the reference goes (a failure only leaves
    // it for the next mount to settle again).
    std::scoped_lock lock(muWrite);
    if (!cfg().JournalRef->Delete()) journalSeq = 0;
    return {};
  }

  base::Log("volume: reprise du journal d intention, {} entrees", lu.journal.Entries.size());
  VELMORFS_ASSIGN_OR_RETURN(formatter f, formatterCourant());

  std::scoped_lock lock(muWrite);
  journal = std::move(lu.journal);
  journalAJour = true;
  walNonPublie = true;
  reprise = std::move(analyse);
  const base::Bytes baseAvant = journal.BaseRoot;
  const base::Error err =
      commiter(PerfActif() ? AvecCause(ctx, "reprise") : ctx, f);
  reprise.reset();
  if (!err) return {};

  if (EstRefusPlace(err)) {
    (void)fileBlocs().prendreRefus();
    revenirAuPublie();
    notices().passerEnLectureSeule(kMotifQuotaJournal, err);
    return {};
  }
  if (!journal.IsEmpty() && journal.BaseRoot != baseAvant) {
    // An adopted rebase moved the changes onto a newer head: the stored
    // journal must say so, or a later mount would replay them on the old
    // base.
    if (base::Error ecrit = ecrireJournal(ctx, f, journal)) {
      return base::Errorf("volume: reprise du journal: {} (journal adopte non ecrit: {})", err,
                          ecrit.Text());
    }
    marquerJournalAJour();
  }
  const base::Error echec = base::Errorf("volume: reprise du journal: {}", err);
  if (!echecDefinitif(err)) return echec;
  revenirAuPublie();
  notices().passerEnLectureSeule(kMotifJournalIllisible, echec);
  return {};
}

void engine::revenirAuPublie() {
  fileBlocs().abandonner();
  enAttente().vider();
  deferred().clear();
  keptInodes().clear();
  journal.Clear(etat().second);
  racineEnAttente.clear();
  waitingPages.clear();
}

lecturesChaine engine::lecturesReprise(const base::Context& ctx) {
  lecturesChaine l;
  l.lireSuperblocAuteur = [this, &ctx](base::ByteView addr) -> base::Result<maillonChaine> {
    // From the store, not the cache: a cached record has lost its signature.
    base::Result<base::Bytes> scelle = superblockReads().lireBlocMagasin(ctx, addr);
    if (!scelle) {
      return base::Fail(base::Errorf("volume: lecture du superbloc: {}", scelle.error()));
    }
    VELMORFS_ASSIGN_OR_RETURN(superblockReader::superblocOuvert o,
                              superblockReads().ouvrirSuperblocClair(*scelle));
    maillonChaine m;
    m.parMoi = cfg().VerifierSuperbloc &&
               commit::VerifySignature(cfg().VerifierSuperbloc, o.plaintext, o.sb);
    m.sb = std::move(o.sb);
    return m;
  };
  l.adresseDansArbre = [this, &ctx](base::ByteView racine, uint64_t generation, uint64_t nodeID) {
    return tree().adresseDansArbre(ctx, racine, generation, nodeID);
  };
  return l;
}

engine::journalLu engine::lireJournalPersiste(const base::Context& ctx, base::ByteView addr) {
  journalLu out;
  base::Result<base::Bytes> scelle = superblockReads().lireBlocMagasin(ctx, addr);
  if (!scelle) {
    out.err = scelle.error();
    // A block the store lacks, or gave under another address, is unreadable;
    // any other store failure fails the mount.
    out.illisible =
        base::Is(out.err, store::ErrBlocIntrouvable) || base::Is(out.err, ErrBlocNonConforme);
    return out;
  }
  const uint64_t courante = cfg().Keys->CurrentGeneration();
  for (const uint64_t g : cfg().Keys->KnownGenerations()) {
    if (g > courante) continue;
    base::Result<base::Secret> cle = cfg().Keys->TreeKey(g);
    if (!cle) continue;
    base::Result<base::Bytes> clair = block::Open(*scelle, cle->View());
    if (!clair) continue;
    base::Result<commit::Journal> j = commit::UnmarshalJournal(*cfg().Suite, *clair);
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

base::Result<bool> engine::journalIntegre(const base::Context& ctx, const commit::Journal& j) {
  auto [sb, tete] = etat();
  if (sb == nullptr) return base::Fail(ErrNonMonte);
  for (const auto& [nodeID, addr] : j.PendingInodes()) {
    VELMORFS_ASSIGN_OR_RETURN(
        const base::Bytes ici,
        tree().adresseDansArbre(ctx, sb->InodeRoot, sb->TreeGeneration, nodeID));
    if (!std::ranges::equal(nilSiSupprime(addr), ici)) return false;
  }
  return true;
}

}  // namespace velmorfs::volume
