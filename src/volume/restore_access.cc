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

// Applies a restore's changes to a mounted volume, by one of two routes. A whole-version restore
// publishes what is pending, reloads the head, then writes a signed superblock that reuses the old
// version's inode root and swaps the root reference to it. A path restore goes through preamble
// and commits only the inode entries it alters over the current base root, without replacing the
// rest of the tree. Both routes hold the write lock from their first check to their last change,
// so the state they checked is the state they change. Failures come back as errors, with separate
// ones for a volume that moved meanwhile and for a version of another generation.
RestoreAccess::RestoreAccess(Volume& v) : v_(&internals(v)) {}

namespace {

// The cause is attached only while performance tracing is active; otherwise the context passes
// through unchanged.
base::Context withCauseRestore(const base::Context& ctx) {
  return ActivePerf() ? AvecCause(ctx, "restauration") : ctx;
}

// The superblock that publishes `version` over the head `tete` (at
// `headAddr`), dated `maintenant`: the next commit of the head's tree
// generation, the version's inode root, marked as a restoration.
commit::Superblock restoredSuperblock(engine& v, const commit::Superblock& tete,
                                      base::ByteView headAddr, const VersionRestored& version,
                                      base::TimePoint maintenant) VELMORFS_REQUIRES(v.writeLock()) {
  commit::Superblock sb;
  sb.TreeGeneration = tete.TreeGeneration;
  // Counted from the head and not from the version, so the counter keeps rising while the content
  // goes back: restoring version 12 over head 41 gives 42.
  sb.CommitCounter = tete.CommitCounter + 1;
  // No NodeID handed out since the version may be handed out again.
  sb.NextNodeID = std::max(tete.NextNodeID, v.allocator() != nullptr ? v.allocator()->Peek() : 0);
  const auto sinceEpoch = maintenant.time_since_epoch();
  // floor rounds toward the past, so the remainder is at least 0 and under one second even before
  // the epoch: -0.25 s becomes -1 s plus 750,000,000 ns, which fits the unsigned field.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  sb.TimestampSec = seconds.count();
  sb.TimestampNsec = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  // The version only lends views of its bytes, so the superblock takes its own copies.
  sb.InodeRoot = base::CopyOf(version.InodeRoot);
  // The chain continues from the replaced head, not from the restored version, so the versions
  // published in between stay reachable.
  sb.PrevBlock = base::CopyOf(headAddr);
  sb.PrevGeneration = tete.TreeGeneration;
  sb.Salt = v.cfg().Salt;
  // The head's other compatible bits carry over; the reservation bit is dropped and the
  // restoration bit is set whether or not the head had it.
  sb.Features.Compat =
      (tete.Features.Compat & ~commit::kCompatReservation) | commit::kRestoreCompat;
  sb.Features.Incompat = tete.Features.Incompat;
  sb.Features.RoCompat = tete.Features.RoCompat;
  return sb;
}

// The restored superblock encoded and signed.
base::Result<base::Bytes> signRestored(engine& v, const commit::Superblock& sb)
    VELMORFS_REQUIRES(v.writeLock()) {
  // Filled from inside the signing callback, so that a signing failure gets its own message while
  // an encoding failure is returned as it came.
  base::Error errSignature;
  base::Result<base::Bytes> plain =
      commit::MarshalSigned(sb, *v.cfg().Suite, [&](base::ByteView signedBytes) {
        base::Result<base::Bytes> s = v.pub().signerSuperbloc(signedBytes);
        if (!s) errSignature = s.error();
        return s;
      });
  if (errSignature) {
    return base::Fail(base::Errorf("volume: signature du superbloc restaure: {}", errSignature));
  }
  return plain;
}

// After the restored superblock `sb` was published at `adresse` with
// store sequence `seq`: it becomes the current state, nothing pending
// stays, and the other devices and the reload hook are told.
void installRestored(const base::Context& ctx, engine& v, const commit::Superblock& sb,
                     const store::Address& adresse, uint64_t seq, base::ByteView old,
                     base::TimePoint maintenant) VELMORFS_REQUIRES(v.writeLock()) {
  // Runs only once the swap has succeeded, so no step here reports an error. Address and sequence
  // are set together because they describe the same root value.
  v.pub().racineSeqConnue() = adresse;
  v.pub().seqConnue() = seq;
  v.poserEtat(std::make_shared<const commit::Superblock>(sb), adresse);
  v.superblockReads().cache().poser(adresse, sb, sb.TreeGeneration);
  v.sync().noterMaPublication(adresse);
  v.fileBlocs().oublierEnvoyes();
  // From here to the waiting pages, what belonged to the replaced tree is dropped. A pending entry
  // left behind would hide the restored inode, since reposerInode looks at pending entries before
  // the tree.
  v.enAttente().vider();
  v.deferred().clear();
  v.keptInodes().clear();
  v.pub().journal().Clear(adresse);
  v.pub().racineEnAttente().clear();
  v.pub().waitingPages().clear();
  v.pub().dernierCommit() = maintenant;
  v.sync().signalerCommit(ctx);
  if (v.sync().surRechargement()) v.sync().surRechargement()(old, sb.InodeRoot);
  // The task captures a plain pointer by value, as it may run after this frame is gone.
  engine* const vol = &v;
  v.background().launchTask([vol](std::stop_token) { vol->sync().verifierTemoins(); });
}

}  // namespace

std::pair<base::Context, std::function<void()>> RestoreAccess::debutRestauration(
    const base::Context& ctx) const {
  return v_->notices().debutRestauration(ctx);
}

base::Error RestoreAccess::verifierEcriture() const { return v_->notices().verifierEcriture(); }

// --- The whole volume -----------------------------------------------------------------

base::Result<base::Bytes> RestoreAccess::publierVersion(const base::Context& ctx,
                                                        const VersionRestored& version) {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());

  // Pending changes go first: they are published marked as a restoration
  // and end up in the version the restore puts aside.
  if (base::Error err = v.pub().flushVerrouille(withCauseRestore(ctx))) {
    return base::Fail(base::Errorf("volume: publication avant restauration: {}", err));
  }
  // Another device's newer publication becomes the head the restore
  // replaces, kept below it in the chain.
  VELMORFS_TRY(v.sync().rechargerVerrouille(ctx));

  // Read only after the flush and the reload, since both can change the head.
  auto [tete, headAddr] = v.etat();
  if (tete == nullptr) return base::Fail(ErrNotMounted);
  // Anything still pending at this point would be wiped by installRestored, so the restore stops
  // instead of losing it.
  if (!v.pub().racineEnAttente().empty() || !v.pub().journal().IsEmpty()) {
    return base::Fail(ErrVolumeChangeRestore);
  }
  // The address alone is not enough: once version A has been restored, the head is a new
  // superblock with its own address but A's inode root, and asking for A again must still be
  // refused.
  if (std::ranges::equal(headAddr, version.Adresse) ||
      std::ranges::equal(tete->InodeRoot, version.InodeRoot)) {
    return base::Fail(ErrCurrentVersion);
  }
  // The new superblock carries a single generation, the head's, and the tree key follows it, so a
  // tree from another generation cannot be put under it.
  if (version.TreeGeneration != tete->TreeGeneration) {
    return base::Fail(ErrVersionOfOtherGeneration);
  }

  // Gives the sequence the swap will compare, and shows whether the reference moved since the
  // reload.
  base::Result<commit::RootValue> lue = v.cfg().Ref->Read();
  if (!lue) return base::Fail(base::Errorf("volume: relecture de la racine: {}", lue.error()));
  if (lue->Addr != headAddr) return base::Fail(ErrVolumeChangeRestore);

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, v.cfg().Keys->TreeKey(tete->TreeGeneration));
  formatter f(v.cfg(), std::move(kTree), tete->TreeGeneration, &v.fileBlocs());

  const base::TimePoint maintenant = v.horloge().Now();
  const commit::Superblock sb = restoredSuperblock(v, *tete, headAddr, version, maintenant);
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plain, signRestored(v, sb));

  // The formatter is emptied to the store first, then the superblock is written, and the reference
  // moves last. A failure at either write leaves the old root in place.
  VELMORFS_TRY(f.viderVers(ctx));
  base::Result<store::Address> adresse = f.writeBlockSync(ctx, plain, f.kTree.View());
  if (!adresse) {
    return base::Fail(base::Errorf("volume: ecriture du superbloc restaure: {}", adresse.error()));
  }

  // If the root was read at sequence 7 and another device publishes first, the swap expecting 7 is
  // refused and the volume's current state is left untouched.
  base::Result<uint64_t> seq = v.cfg().Ref->CompareAndSwap(lue->Sequence, *adresse);
  if (!seq) {
    // What was written stays in the store, unreferenced.
    if (base::Is(seq.error(), store::ErrSequenceExceeded) ||
        base::Is(seq.error(), commit::ErrModifiedRoot)) {
      return base::Fail(ErrVolumeChangeRestore);
    }
    return base::Fail(base::Errorf("volume: publication de la racine restauree: {}", seq.error()));
  }
  installRestored(ctx, v, sb, *adresse, *seq, tete->InodeRoot, maintenant);
  return std::move(*adresse);
}

// --- One inode of a path restore ---------------------------------------------------------

struct RestoreAccess::baseState {
  engine::mutationState m;  // m.root: the pending root, else the head's
};

base::Result<RestoreAccess::baseState> RestoreAccess::preamble(const base::Context& ctx,
                                                               uint64_t generation) const {
  engine& v = *v_;
  VELMORFS_TRY(v.solderRefus(ctx));
  VELMORFS_TRY(v.notices().verifierEcriture());
  VELMORFS_TRY(v.sealDeferred(ctx));
  // Read last, so that the base root reflects whatever the calls above changed.
  VELMORFS_ASSIGN_OR_RETURN(engine::mutationState m, v.readMutationState());
  if (generation != m.generation) return base::Fail(ErrVersionOfOtherGeneration);
  return baseState{std::move(m)};
}

base::Result<ReponseRestauration> RestoreAccess::reposerInode(const base::Context& ctx,
                                                              uint64_t generation, uint64_t n,
                                                              base::ByteView adresse) {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());
  VELMORFS_ASSIGN_OR_RETURN(const baseState b, preamble(ctx, generation));
  const engine::mutationState& m = b.m;

  base::Bytes courante;
  // A pending entry wins over the tree. If it marks a removal, courante stays empty and the inode
  // counts as gone, even when the base tree still holds it.
  if (std::optional<entreeCache> e = v.enAttente().lire(n)) {
    if (e->addr != RemovedMarker()) courante = e->addr;
  } else {
    VELMORFS_ASSIGN_OR_RETURN(courante, v.tree().adresseDansArbre(ctx, m.root, m.generation, n));
  }
  if (courante.empty()) {
    return base::Fail(base::Errorf("inode {} disparu pendant la restauration", n));
  }
  // Nothing is committed here, so repeating a restore that already succeeded is harmless.
  if (std::ranges::equal(courante, adresse)) return AlreadyInPlace;

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, v.cfg().Keys->TreeKey(m.generation));
  formatter f(v.cfg(), std::move(kTree), m.generation, &v.fileBlocs());
  // Only n's entry changes: the directory keeps naming the same NodeID, so the parent needs no
  // write.
  VELMORFS_TRY(v.commitFrom(ctx, f, m.root, commit::Writes{{n, base::CopyOf(adresse)}}));
  return Repose;
}

base::Result<ReponseRestauration> RestoreAccess::reinsererInode(const base::Context& ctx,
                                                                uint64_t generation,
                                                                uint64_t parent,
                                                                std::string_view nom, uint64_t n,
                                                                base::ByteView adresse) {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());
  VELMORFS_ASSIGN_OR_RETURN(const baseState b, preamble(ctx, generation));
  const engine::mutationState& m = b.m;

  if (v.enAttente().lire(n).has_value()) return base::Fail(ErrNodeIDLiveElsewhere);
  VELMORFS_ASSIGN_OR_RETURN(const EtatInode etat,
                            v.tree().EtatDansArbre(ctx, m.root, m.generation, n));
  if (etat == EtatPresent) return base::Fail(ErrNodeIDLiveElsewhere);

  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode dir,
                            v.tree().inodeOf(ctx, m.root, m.generation, parent));
  if (dir.Type != inode::Type::Directory) {
    return base::Fail(base::Errorf("NodeID {} n est pas un repertoire", parent));
  }
  base::Result<uint64_t> found = v.tree().lookup(ctx, m.root, m.generation, parent, nom);
  if (found) {
    return base::Fail(base::Errorf("{} a ete cree pendant la restauration", base::Quote(nom)));
  }
  // Only a missing name lets the insertion go on. A failed read of the directory is passed up and
  // not taken for a free name.
  if (!base::Is(found.error(), namespace_::ErrNameNotFound)) return base::Fail(found.error());

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, v.cfg().Keys->TreeKey(m.generation));
  formatter f(v.cfg(), std::move(kTree), m.generation, &v.fileBlocs());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aParent,
                            v.names().insertExisting(ctx, f, dir, n, nom, namespace_::kTypeFile));
  // Present was refused above, so two cases remain. A NodeID with no trace in the table goes
  // through the creation path; otherwise its existing entry is overwritten, in the same commit as
  // the parent, so the name and its inode appear together.
  if (etat == EtatAbsent) {
    VELMORFS_TRY(v.names().commitCreate(ctx, f, m.root, n, parent, adresse, aParent));
  } else {
    VELMORFS_TRY(v.commitFrom(ctx, f, m.root,
                              commit::Writes{{parent, aParent}, {n, base::CopyOf(adresse)}}));
  }
  return Reinserted;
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

void RestoreAccess::prevenirVues(base::ByteView notedRoot) const {
  engine& v = *v_;
  std::scoped_lock lock(v.writeLock());
  auto [sb, addr] = v.etat();
  if (sb == nullptr || notedRoot.empty()) return;
  if (std::ranges::equal(sb->InodeRoot, notedRoot)) return;
  // The hook gets the old root, then the current one, as in installRestored. It runs with the
  // write lock held, so it must not call back into a method here that takes it.
  if (v.sync().surRechargement()) v.sync().surRechargement()(notedRoot, sb->InodeRoot);
}

}  // namespace velmorfs::volume
