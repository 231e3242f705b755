// This device's intent journal left by an earlier run, found at mount.
//
// A journal that is missing from the store, unreadable, empty or already in
// the published tree is settled here. One whose changes still wait cannot
// be published by this volume (it has no rebase onto what was published
// since): dropping it would lose those changes, and publishing over it
// would delete its reference. The volume therefore serves read-only and
// keeps the journal and its reference untouched, for a mount that can
// replay it.

#include <algorithm>

#include "block/block.h"
#include "store/errors.h"
#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

// Empty and the deleted marker both mean "no live inode".
base::ByteView nilSiSupprime(base::ByteView addr) {
  if (std::ranges::equal(addr, MarqueurSupprime())) return {};
  return addr;
}

}  // namespace

base::Error engine::reprendreJournal(const base::Context& ctx) {
  if (cfg.JournalRef == nullptr) return {};
  base::Result<store::RefValue> ref = cfg.JournalRef->Read();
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
    passerEnLectureSeule(kMotifJournalIllisible, lu.err);
    return {};
  }
  if (lu.err) return base::Errorf("volume: lecture du journal d intention: {}", lu.err);

  bool regle = lu.journal.IsEmpty();
  if (!regle && lu.journal.BaseRoot != etat().second) {
    VELMORFS_ASSIGN_OR_RETURN(regle, journalIntegre(ctx, lu.journal));
  }
  std::scoped_lock lock(muWrite);
  if (regle) {
    // Nothing left to publish: the reference goes (a failure only leaves
    // it for the next mount to settle again).
    if (!cfg.JournalRef->Delete()) journalSeq = 0;
    return {};
  }
  passerEnLectureSeule(
      kMotifJournalIllisible,
      base::Errorf("{}: {} entrees conservees", ErrRepriseIndisponible, lu.journal.Entries.size()));
  return {};
}

engine::journalLu engine::lireJournalPersiste(const base::Context& ctx, base::ByteView addr) {
  journalLu out;
  base::Result<base::Bytes> scelle = lireBlocMagasin(ctx, addr);
  if (!scelle) {
    out.err = scelle.error();
    // A block the store lacks, or gave under another address, is unreadable;
    // any other store failure fails the mount.
    out.illisible =
        base::Is(out.err, store::ErrBlocIntrouvable) || base::Is(out.err, ErrBlocNonConforme);
    return out;
  }
  const uint64_t courante = cfg.Keys->CurrentGeneration();
  for (const uint64_t g : cfg.Keys->KnownGenerations()) {
    if (g > courante) continue;
    base::Result<base::Secret> cle = cfg.Keys->TreeKey(g);
    if (!cle) continue;
    base::Result<base::Bytes> clair = block::Open(*scelle, cle->View());
    if (!clair) continue;
    base::Result<commit::Journal> j = commit::UnmarshalJournal(*cfg.Suite, *clair);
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
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes ici,
                              adresseDansArbre(ctx, sb->InodeRoot, sb->TreeGeneration, nodeID));
    if (!std::ranges::equal(nilSiSupprime(addr), ici)) return false;
  }
  return true;
}

}  // namespace velmorfs::volume
