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

constexpr uint64_t kTailleLot = 1024;
// Below this many NodeIDs left, a publication reserves a new batch.
constexpr uint64_t kSeuilRegarnissage = 128;

}  // namespace

base::Result<uint64_t> publisher::allouerNodeID(const base::Context& ctx) {
  if (e_.lotProchain() >= e_.lotFin()) {
    if (!e_.racineEnAttente().empty() || !e_.journal().IsEmpty()) {
      const base::Context c = PerfActif() ? AvecCause(ctx, "avant-reservation") : ctx;
      if (base::Error err = flushVerrouille(c)) {
        return base::Fail(base::Errorf("volume: publication avant reservation: {}", err));
      }
    }
    // The publication's own refill may have reserved one already.
    if (e_.lotProchain() >= e_.lotFin()) {
      if (base::Error err = reserverLot(ctx)) {
        return base::Fail(base::Errorf("volume: reservation de NodeID: {}", err));
      }
    }
  }
  return e_.lotProchain()++;
}

base::Result<uint64_t> publisher::prendreNodeIDReserve() {
  if (e_.lotProchain() >= e_.lotFin()) return base::Fail(ErrLotEpuiseRebasage);
  return e_.lotProchain()++;
}

void publisher::regarnirLot(const base::Context& ctx) {
  if (e_.lotFin() == 0 || e_.lotFin() - e_.lotProchain() >= kSeuilRegarnissage) return;
  // Over quota, a reservation would only be refused; the next creation
  // that needs one reserves again.
  const disponibilite d = e_.espace().disponible();
  if (d.connu && (d.etat == "depassement" || d.etat == "expire")) return;
  if (base::Error err = reserverLot(ctx)) {
    base::Log("volume: regarnissage du lot de NodeID: {}", err);
  }
}

base::Error publisher::reserverLot(const base::Context& ctx) {
  auto [sb, addr] = e_.etat();
  if (sb == nullptr) return ErrNonMonte;
  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(sb->TreeGeneration));
  formatter f(e_.cfg(), std::move(kTree), sb->TreeGeneration, &e_.fileBlocs());
  const commit::Context cc = contexteCommit(ctx, f, &e_.journal());
  base::Result<commit::Reservation> r = commit::Reserver(cc, kTailleLot);
  if (!r) {
    e_.racineSeqConnue().clear();
    return r.error();
  }

  const commit::Result& res = r->Result;
  e_.sync().noterMaPublication(res.SuperblockAddr);
  e_.superblockReads().cache().poser(res.SuperblockAddr, res.Superblock,
                                     res.Superblock.TreeGeneration);
  e_.traces().tracerPublication("reservation-lot");

  // Made directly on the current state with nothing pending, the
  // reservation becomes the current state. Otherwise the next publication
  // meets it as a head that moved.
  if (res.PrevAddr == addr && e_.racineEnAttente().empty() && e_.journal().IsEmpty()) {
    e_.poserEtat(std::make_shared<const commit::Superblock>(res.Superblock), res.SuperblockAddr);
    e_.racineSeqConnue() = res.SuperblockAddr;
    e_.seqConnue() = res.Sequence;
    e_.journal().Clear(res.SuperblockAddr);
  }
  e_.lotProchain() = r->First;
  e_.lotFin() = r->First + kTailleLot;
  return {};
}

}  // namespace velmorfs::volume
