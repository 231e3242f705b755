// NodeID batches: new files and directories take their NodeIDs from a
// range this device reserved by publishing a reservation superblock, so
// that no other device of the container hands out the same ones.

#include "base/log.h"
#include "commit/commit.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

constexpr uint64_t kBatchSize = 1024;
// Below this many NodeIDs left, a publication reserves a new batch.
constexpr uint64_t kRefillThreshold = 128;

}  // namespace

base::Result<uint64_t> publisher::allouerNodeID(const base::Context& ctx) {
  if (lotProchain_ >= lotFin_) {
    if (!racineEnAttente_.empty() || !journal_.IsEmpty()) {
      const base::Context c = ActivePerf() ? AvecCause(ctx, "avant-reservation") : ctx;
      if (base::Error err = flushVerrouille(c)) {
        return base::Fail(base::Errorf("volume: publication avant reservation: {}", err));
      }
    }
    // The publication's own refill may have reserved one already.
    if (lotProchain_ >= lotFin_) {
      if (base::Error err = reserverLot(ctx)) {
        return base::Fail(base::Errorf("volume: reservation de NodeID: {}", err));
      }
    }
  }
  return lotProchain_++;
}

base::Result<uint64_t> publisher::prendreNodeIDReserve() {
  if (lotProchain_ >= lotFin_) return base::Fail(ErrRebaseBatchExhausted);
  return lotProchain_++;
}

void publisher::regarnirLot(const base::Context& ctx) {
  if (lotFin_ == 0 || lotFin_ - lotProchain_ >= kRefillThreshold) return;
  // Over quota, a reservation would only be refused; the next creation
  // that needs one reserves again.
  const availability d = e_.espace().disponible();
  if (d.connu && (d.etat == "depassement" || d.etat == "expire")) return;
  if (base::Error err = reserverLot(ctx)) {
    base::Log("volume: regarnissage du lot de NodeID: {}", err);
  }
}

base::Error publisher::reserverLot(const base::Context& ctx) {
  auto [sb, addr] = e_.etat();
  if (sb == nullptr) return ErrNotMounted;
  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(sb->TreeGeneration));
  formatter f(e_.cfg(), std::move(kTree), sb->TreeGeneration, &e_.fileBlocs());
  const commit::Context cc = contexteCommit(ctx, f, &journal_);
  base::Result<commit::Reservation> r = commit::Reserver(cc, kBatchSize);
  if (!r) {
    racineSeqConnue_.clear();
    return r.error();
  }

  const commit::Result& res = r->Result;
  e_.sync().noterMaPublication(res.SuperblockAddr);
  e_.superblockReads().cache().poser(res.SuperblockAddr, res.Superblock,
                                     res.Superblock.TreeGeneration);
  traces_.tracerPublication("reservation-lot");

  // Made directly on the current state with nothing pending, the
  // reservation becomes the current state. Otherwise the next publication
  // meets it as a head that moved.
  if (res.PrevAddr == addr && racineEnAttente_.empty() && journal_.IsEmpty()) {
    e_.poserEtat(std::make_shared<const commit::Superblock>(res.Superblock), res.SuperblockAddr);
    racineSeqConnue_ = res.SuperblockAddr;
    seqConnue_ = res.Sequence;
    journal_.Clear(res.SuperblockAddr);
  }
  lotProchain_ = r->First;
  lotFin_ = r->First + kBatchSize;
  return {};
}

}  // namespace velmorfs::volume
