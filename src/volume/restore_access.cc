// The restores' changes to the volume: the publication of a whole version
// over the head, and the inode put back or re-inserted by a path restore.

#include "volume/restore_access.h"

#include <algorithm>
#include <chrono>

#include "commit/errors.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

RestoreAccess::RestoreAccess(Volume& v) : v_(&internals(v)) {}

namespace {

base::Context avecCauseRestauration(const base::Context& ctx) {
  return PerfActif() ? AvecCause(ctx, "restauration") : ctx;
}

// The superblock that publishes `version` over the head `tete` (at
// `teteAddr`), dated `maintenant`: the next commit of the head's tree
// generation, the version's inode root, marked as a restoration.
commit::Superblock restoredSuperblock(engine& v, const commit::Superblock& tete,
                                      base::ByteView teteAddr, const VersionRestauree& version,
                                      base::TimePoint maintenant) VELMORFS_REQUIRES(v.writeLock()) {
  commit::Superblock sb;
  sb.TreeGeneration = tete.TreeGeneration;
  sb.CommitCounter = tete.CommitCounter + 1;
  // No NodeID handed out since the version may be handed out again.
  sb.NextNodeID = std::max(tete.NextNodeID, v.allocator() != nullptr ? v.allocator()->Peek() : 0);
  const auto depuisEpoque = maintenant.time_since_epoch();
  const auto secondes = std::chrono::floor<std::chrono::seconds>(depuisEpoque);
  sb.TimestampSec = secondes.count();
  sb.TimestampNsec = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(depuisEpoque - secondes).count());
  sb.InodeRoot = base::CopyOf(version.InodeRoot);
  sb.PrevBlock = base::CopyOf(teteAddr);
  sb.PrevGeneration = tete.TreeGeneration;
  sb.Salt = v.cfg().Salt;
  sb.Features.Compat =
      (tete.Features.Compat & ~commit::kCompatReservation) | commit::kCompatRestauration;
  sb.Features.Incompat = tete.Features.Incompat;
  sb.Features.RoCompat = tete.Features.RoCompat;
  return sb;
}

// The restored superblock encoded and signed.
base::Result<base::Bytes> signRestored(engine& v, const commit::Superblock& sb)
    VELMORFS_REQUIRES(v.writeLock()) {
  base::Error errSignature;
  base::Result<base::Bytes> clair =
      commit::MarshalSigned(sb, *v.cfg().Suite, [&](base::ByteView signe) {
        base::Result<base::Bytes> s = v.pub().signerSuperbloc(signe);
        if (!s) errSignature = s.error();
        return s;
      });
  if (errSignature) {
    return base::Fail(base::Errorf("volume: signature du superbloc restaure: {}", errSignature));
  }
  return clair;
}

// After the restored superblock `sb` was published at `adresse` with
// store sequence `seq`: it becomes the current state, nothing pending
// stays, and the other devices and the reload hook are told.
void installRestored(const base::Context& ctx, engine& v, const commit::Superblock& sb,
                     const store::Address& adresse, uint64_t seq, base::ByteView ancienne,
                     base::TimePoint maintenant) VELMORFS_REQUIRES(v.writeLock()) {
  v.pub().racineSeqConnue() = adresse;
  v.pub().seqConnue() = seq;
  v.poserEtat(std::make_shared<const commit::Superblock>(sb), adresse);
  v.superblockReads().cache().poser(adresse, sb, sb.TreeGeneration);
  v.sync().noterMaPublication(adresse);
  v.fileBlocs().oublierEnvoyes();
  v.enAttente().vider();
  v.deferred().clear();
  v.keptInodes().clear();
  v.pub().journal().Clear(adresse);
  v.pub().racineEnAttente().clear();
  v.pub().waitingPages().clear();
  v.pub().dernierCommit() = maintenant;
  v.sync().signalerCommit(ctx);
  if (v.sync().surRechargement()) v.sync().surRechargement()(ancienne, sb.InodeRoot);
  engine* const vol = &v;
  v.background().lancerTache([vol](std::stop_token) { vol->sync().verifierTemoins(); });
}

}  // namespace

std::pair<base::Context, std::function<void()>> RestoreAccess::debutRestauration(
    const base::Context& ctx) const {
  return v_->notices().debutRestauration(ctx);
}

base::Error RestoreAccess::verifierEcriture() const { return v_->notices().verifierEcriture(); }

// --- The whole volume -----------------------------------------------------------------

base::Result<base::Bytes> RestoreAccess::publierVersion(const base::Context& ctx,
                                                        const VersionRestauree& version) {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());

  // Pending changes go first: they are published marked as a restoration
  // and end up in the version the restore puts aside.
  if (base::Error err = v.pub().flushVerrouille(avecCauseRestauration(ctx))) {
    return base::Fail(base::Errorf("volume: publication avant restauration: {}", err));
  }
  // Another device's newer publication becomes the head the restore
  // replaces, kept below it in the chain.
  VELMORFS_TRY(v.sync().rechargerVerrouille(ctx));

  auto [tete, teteAddr] = v.etat();
  if (tete == nullptr) return base::Fail(ErrNonMonte);
  if (!v.pub().racineEnAttente().empty() || !v.pub().journal().IsEmpty()) {
    return base::Fail(ErrVolumeChangeRestauration);
  }
  if (std::ranges::equal(teteAddr, version.Adresse) ||
      std::ranges::equal(tete->InodeRoot, version.InodeRoot)) {
    return base::Fail(ErrVersionActuelle);
  }
  if (version.TreeGeneration != tete->TreeGeneration) {
    return base::Fail(ErrVersionAutreGeneration);
  }

  base::Result<commit::RootValue> lue = v.cfg().Ref->Read();
  if (!lue) return base::Fail(base::Errorf("volume: relecture de la racine: {}", lue.error()));
  if (lue->Addr != teteAddr) return base::Fail(ErrVolumeChangeRestauration);

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, v.cfg().Keys->TreeKey(tete->TreeGeneration));
  formatter f(v.cfg(), std::move(kTree), tete->TreeGeneration, &v.fileBlocs());

  const base::TimePoint maintenant = v.horloge().Now();
  const commit::Superblock sb = restoredSuperblock(v, *tete, teteAddr, version, maintenant);
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes clair, signRestored(v, sb));

  VELMORFS_TRY(f.viderVers(ctx));
  base::Result<store::Address> adresse = f.writeBlockSync(ctx, clair, f.kTree.View());
  if (!adresse) {
    return base::Fail(base::Errorf("volume: ecriture du superbloc restaure: {}", adresse.error()));
  }

  base::Result<uint64_t> seq = v.cfg().Ref->CompareAndSwap(lue->Sequence, *adresse);
  if (!seq) {
    // What was written stays in the store, unreferenced.
    if (base::Is(seq.error(), store::ErrSequenceDepassee) ||
        base::Is(seq.error(), commit::ErrRacineModifiee)) {
      return base::Fail(ErrVolumeChangeRestauration);
    }
    return base::Fail(base::Errorf("volume: publication de la racine restauree: {}", seq.error()));
  }
  installRestored(ctx, v, sb, *adresse, *seq, tete->InodeRoot, maintenant);
  return std::move(*adresse);
}

// --- One inode of a path restore ---------------------------------------------------------

struct RestoreAccess::etatBase {
  engine::etatMutation m;  // m.racine: the pending root, else the head's
};

base::Result<RestoreAccess::etatBase> RestoreAccess::preambule(const base::Context& ctx,
                                                               uint64_t generation) const {
  engine& v = *v_;
  VELMORFS_TRY(v.solderRefus(ctx));
  VELMORFS_TRY(v.notices().verifierEcriture());
  VELMORFS_TRY(v.sealDeferred(ctx));
  VELMORFS_ASSIGN_OR_RETURN(engine::etatMutation m, v.lireEtatMutation());
  if (generation != m.generation) return base::Fail(ErrVersionAutreGeneration);
  return etatBase{std::move(m)};
}

base::Result<ReponseRestauration> RestoreAccess::reposerInode(const base::Context& ctx,
                                                              uint64_t generation, uint64_t n,
                                                              base::ByteView adresse) {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());
  VELMORFS_ASSIGN_OR_RETURN(const etatBase b, preambule(ctx, generation));
  const engine::etatMutation& m = b.m;

  base::Bytes courante;
  if (std::optional<entreeCache> e = v.enAttente().lire(n)) {
    if (e->addr != MarqueurSupprime()) courante = e->addr;
  } else {
    VELMORFS_ASSIGN_OR_RETURN(courante, v.tree().adresseDansArbre(ctx, m.racine, m.generation, n));
  }
  if (courante.empty()) {
    return base::Fail(base::Errorf("inode {} disparu pendant la restauration", n));
  }
  if (std::ranges::equal(courante, adresse)) return DejaEnPlace;

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, v.cfg().Keys->TreeKey(m.generation));
  formatter f(v.cfg(), std::move(kTree), m.generation, &v.fileBlocs());
  VELMORFS_TRY(v.commitFrom(ctx, f, m.racine, commit::Writes{{n, base::CopyOf(adresse)}}));
  return Repose;
}

base::Result<ReponseRestauration> RestoreAccess::reinsererInode(const base::Context& ctx,
                                                                uint64_t generation,
                                                                uint64_t parent,
                                                                std::string_view nom, uint64_t n,
                                                                base::ByteView adresse) {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());
  VELMORFS_ASSIGN_OR_RETURN(const etatBase b, preambule(ctx, generation));
  const engine::etatMutation& m = b.m;

  if (v.enAttente().lire(n).has_value()) return base::Fail(ErrNodeIDVivantAilleurs);
  VELMORFS_ASSIGN_OR_RETURN(const EtatInode etat,
                            v.tree().EtatDansArbre(ctx, m.racine, m.generation, n));
  if (etat == EtatPresent) return base::Fail(ErrNodeIDVivantAilleurs);

  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode dir,
                            v.tree().inodeOf(ctx, m.racine, m.generation, parent));
  if (dir.Type != inode::Type::Directory) {
    return base::Fail(base::Errorf("NodeID {} n est pas un repertoire", parent));
  }
  base::Result<uint64_t> trouve = v.tree().lookup(ctx, m.racine, m.generation, parent, nom);
  if (trouve) {
    return base::Fail(base::Errorf("{} a ete cree pendant la restauration", base::Quote(nom)));
  }
  if (!base::Is(trouve.error(), namespace_::ErrNomIntrouvable)) return base::Fail(trouve.error());

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, v.cfg().Keys->TreeKey(m.generation));
  formatter f(v.cfg(), std::move(kTree), m.generation, &v.fileBlocs());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aParent,
                            v.names().insertExisting(ctx, f, dir, n, nom, namespace_::kTypeFile));
  if (etat == EtatAbsent) {
    VELMORFS_TRY(v.names().commitCreate(ctx, f, m.racine, n, parent, adresse, aParent));
  } else {
    VELMORFS_TRY(v.commitFrom(ctx, f, m.racine,
                              commit::Writes{{parent, aParent}, {n, base::CopyOf(adresse)}}));
  }
  return Reinsere;
}

// --- Copies and views ----------------------------------------------------------------------

base::Result<uint64_t> RestoreAccess::creerFichier(const base::Context& ctx, uint64_t parent,
                                                   std::string_view nom) const {
  return v_->names().creerFichier(ctx, parent, nom);
}

base::Error RestoreAccess::fixerModification(const base::Context& ctx, uint64_t nodeID,
                                             inode::Timestamp modification) const {
  return v_->files().mutateInode(ctx, nodeID, [&](formatter&, inode::Inode& ino) -> base::Error {
    ino.Modified = modification;
    return {};
  });
}

void RestoreAccess::prevenirVues(base::ByteView racineNotee) const {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());
  auto [sb, addr] = v.etat();
  if (sb == nullptr || racineNotee.empty()) return;
  if (std::ranges::equal(sb->InodeRoot, racineNotee)) return;
  if (v.sync().surRechargement()) v.sync().surRechargement()(racineNotee, sb->InodeRoot);
}

}  // namespace velmorfs::volume
