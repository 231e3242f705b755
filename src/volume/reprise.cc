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
  if (std::ranges::equal(addr, RemovedMarker())) return {};
  return addr;
}

// Whether a failed publication of the journal would fail the same way at
// every later mount: a refusal of the rebase's merge or fallback, or a block
// of a tree that is missing, does not open, or does not parse.
bool finalFailure(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
      base::Is(err, commit::ErrAttemptsExhausted)) {
    return false;
  }
  if (base::As<errFusion>(err) != nullptr) return true;
  for (const base::Error& e : {ErrCopyNotFile,
                               ErrFullIndex,
                               ErrNoGeneration,
                               ErrBlockNonconforming,
                               ErrTableTooDeep,
                               ErrIndexTooDeep,
                               ErrDirectoryWithoutIndex,
                               commit::ErrShortBuffer,
                               commit::ErrReservedZone,
                               commit::ErrTreeTooDeep,
                               store::ErrBlockNotFound,
                               block::ErrDecryption,
                               block::ErrTypeStructure,
                               block::ErrReservedZone,
                               block::ErrAddress,
                               inode::ErrShortBuffer,
                               inode::ErrReservedZone,
                               inode::ErrNodeInvalidID,
                               inode::ErrInvalidType,
                               inode::ErrZoneVariable,
                               namespace_::ErrShortBuffer,
                               namespace_::ErrReservedZone,
                               namespace_::ErrEntryType,
                               namespace_::ErrNodeInvalidID,
                               extent::ErrShortBuffer}) {
    if (base::Is(err, e)) return true;
  }
  return false;
}

}  // namespace

base::Error deviceSync::reprendreJournal(const base::Context& ctx) {
  if (e_.cfg().JournalRef == nullptr) return {};
  base::Result<store::RefValue> ref = e_.cfg().JournalRef->Read();
  if (!ref && !base::Is(ref.error(), store::ErrReferenceNotFound)) {
    return base::Errorf("volume: lecture de la reference de journal: {}", ref.error());
  }
  {
    std::scoped_lock lock(e_.writeLock());
    e_.pub().journalSeq() = ref ? ref->Sequence : 0;
  }
  if (!ref || ref->Value.empty()) return {};

  journalRead lu = lireJournalPersiste(ctx, ref->Value);
  if (lu.unreadable) {
    std::scoped_lock lock(e_.writeLock());
    e_.notices().passerEnLectureSeule(kReasonUnreadableJournal, lu.err);
    return {};
  }
  if (lu.err) return base::Errorf("volume: lecture du journal d intention: {}", lu.err);

  std::optional<etatReprise> analyse;
  bool rule = lu.journal.IsEmpty();
  if (!rule && lu.journal.BaseRoot != e_.etat().second) {
    VELMORFS_ASSIGN_OR_RETURN(rule, journalIntegre(ctx, lu.journal));
    if (!rule) analyse = analyserChaine(repriseReads(ctx), lu.journal, e_.etat().second);
  }
  if (rule) {
    // Nothing left to publish: the reference goes (a failure only leaves
    // it for the next mount to settle again).
    std::scoped_lock lock(e_.writeLock());
    if (!e_.cfg().JournalRef->Delete()) e_.pub().journalSeq() = 0;
    return {};
  }

  base::Log("volume: reprise du journal d intention, {} entrees", lu.journal.Entries.size());
  VELMORFS_ASSIGN_OR_RETURN(formatter f, e_.currentFormatter());

  std::scoped_lock lock(e_.writeLock());
  e_.pub().journal() = std::move(lu.journal);
  e_.pub().journalAJour() = true;
  e_.pub().walNonPublie() = true;
  reprise_ = std::move(analyse);
  const base::Bytes baseBefore = e_.pub().journal().BaseRoot;
  const base::Error err = e_.pub().commiter(ActivePerf() ? AvecCause(ctx, "reprise") : ctx, f);
  reprise_.reset();
  if (!err) return {};

  if (EstRefusPlace(err)) {
    (void)e_.fileBlocs().prendreRefus();
    backToPublished();
    e_.notices().passerEnLectureSeule(kJournalQuotaReason, err);
    return {};
  }
  if (!e_.pub().journal().IsEmpty() && e_.pub().journal().BaseRoot != baseBefore) {
    // An adopted rebase moved the changes onto a newer head: the stored
    // journal must say so, or a later mount would replay them on the old
    // base.
    if (base::Error ecrit = e_.pub().ecrireJournal(ctx, f, e_.pub().journal())) {
      return base::Errorf("volume: reprise du journal: {} (journal adopte non ecrit: {})", err,
                          ecrit.Text());
    }
    e_.pub().marquerJournalAJour();
  }
  const base::Error failure = base::Errorf("volume: reprise du journal: {}", err);
  if (!finalFailure(err)) return failure;
  backToPublished();
  e_.notices().passerEnLectureSeule(kReasonUnreadableJournal, failure);
  return {};
}

void deviceSync::backToPublished() {
  e_.fileBlocs().abandonner();
  e_.enAttente().vider();
  e_.deferred().clear();
  e_.keptInodes().clear();
  e_.pub().journal().Clear(e_.etat().second);
  e_.pub().racineEnAttente().clear();
  e_.pub().waitingPages().clear();
}

chainReads deviceSync::repriseReads(const base::Context& ctx) {
  chainReads l;
  l.lireSuperblocAuteur = [this, &ctx](base::ByteView addr) -> base::Result<maillonChaine> {
    // From the store, not the cache: a cached record has lost its signature.
    base::Result<base::Bytes> sealed = e_.superblockReads().readStoreBlock(ctx, addr);
    if (!sealed) {
      return base::Fail(base::Errorf("volume: lecture du superbloc: {}", sealed.error()));
    }
    VELMORFS_ASSIGN_OR_RETURN(superblockReader::superblocOpen o,
                              e_.superblockReads().ouvrirSuperblocClair(*sealed));
    maillonChaine m;
    m.parMoi = e_.cfg().VerifierSuperbloc &&
               commit::VerifySignature(e_.cfg().VerifierSuperbloc, o.plaintext, o.sb);
    m.sb = std::move(o.sb);
    return m;
  };
  l.adresseDansArbre = [this, &ctx](base::ByteView root, uint64_t generation, uint64_t nodeID) {
    return e_.tree().adresseDansArbre(ctx, root, generation, nodeID);
  };
  return l;
}

deviceSync::journalRead deviceSync::lireJournalPersiste(const base::Context& ctx,
                                                        base::ByteView addr) {
  journalRead out;
  base::Result<base::Bytes> sealed = e_.superblockReads().readStoreBlock(ctx, addr);
  if (!sealed) {
    out.err = sealed.error();
    // A block the store lacks, or gave under another address, is unreadable;
    // any other store failure fails the mount.
    out.unreadable =
        base::Is(out.err, store::ErrBlockNotFound) || base::Is(out.err, ErrBlockNonconforming);
    return out;
  }
  const uint64_t courante = e_.cfg().Keys->CurrentGeneration();
  for (const uint64_t g : e_.cfg().Keys->KnownGenerations()) {
    if (g > courante) continue;
    base::Result<base::Secret> cle = e_.cfg().Keys->TreeKey(g);
    if (!cle) continue;
    base::Result<base::Bytes> plain = block::Open(*sealed, cle->View());
    if (!plain) continue;
    base::Result<commit::Journal> j = commit::UnmarshalJournal(*e_.cfg().Suite, *plain);
    if (!j) {
      out.err = j.error();
      out.unreadable = true;
    } else {
      out.journal = std::move(*j);
    }
    return out;
  }
  out.err = ErrNoGeneration;
  out.unreadable = true;
  return out;
}

base::Result<bool> deviceSync::journalIntegre(const base::Context& ctx, const commit::Journal& j) {
  auto [sb, tete] = e_.etat();
  if (sb == nullptr) return base::Fail(ErrNotMounted);
  for (const auto& [nodeID, addr] : j.PendingInodes()) {
    VELMORFS_ASSIGN_OR_RETURN(
        const base::Bytes ici,
        e_.tree().adresseDansArbre(ctx, sb->InodeRoot, sb->TreeGeneration, nodeID));
    if (!std::ranges::equal(nilSiSupprime(addr), ici)) return false;
  }
  return true;
}

}  // namespace velmorfs::volume
