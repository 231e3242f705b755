// READ and WRITE of the main data of an open.

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/endian.h"
#include "base/log.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "temoin/temoin.h"
#include "volume/errors.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

// The largest READ the engine advertises.
constexpr uint64_t kReadMax = 65536;
constexpr size_t kReadHead = 16;
// The most bytes of adjacent WRITEs handed to the volume as one write.
constexpr size_t kJoinedWriteMax = size_t{1} << 20;

Bytes writeReply(uint32_t count) {
  Bytes b(16, 0);
  LE::PutU16(b, 0, 17);
  LE::PutU32(b, 4, count);
  return b;
}

}  // namespace

Reply Service::read(const base::Context& ctx, ByteView body) {
  if (body.size() < 48) return failure(kInvalidParameter);
  const uint32_t longueur = LE::U32(body, 4);
  const uint64_t offset = LE::U64(body, 8);
  const uint32_t minimum = LE::U32(body, 32);
  // Beyond the largest read negotiated: refused, as the protocol asks, not
  // answered short, which a client takes for the end of the file.
  if (longueur > kReadMax) return failure(kInvalidParameter);
  std::shared_ptr<OpenRecord> o = resoudreFileId(ctx, fileIdA(body, 16));
  if (!o) return failure(kFileClosed);
  if (o->repertoire && o->flux.empty()) return failure(kInvalidDeviceRequest);
  if (!o->flux.empty()) {
    auto [lu, status] = lireFlux(ctx, o->nodeID, o->flux, offset, longueur);
    if (status != kSuccess) return failure(status);
    Bytes b(kReadHead, 0);
    LE::PutU16(b, 0, 17);
    b[2] = 0x50;
    LE::PutU32(b, 4, static_cast<uint32_t>(lu.size()));
    b.insert(b.end(), lu.begin(), lu.end());
    return {std::move(b), kSuccess};
  }

  auto ino = vol_->InodeOf(ctx, o->nodeID);
  if (!ino) return failure(traduireErreur(ino.error()));
  if (offset >= ino->RealSize) return failure(kEndOfFile);
  const uint64_t n = std::min(uint64_t{longueur}, ino->RealSize - offset);
  // The data is read in place, after the answer's 16 bytes.
  Bytes b(kReadHead + n, 0);
  const volume::IoCount c = vol_->ReadAt(ctx, o->nodeID, std::span(b).subspan(kReadHead), offset);
  if (c.Err && !(c.N > 0 && base::Is(c.Err, volume::ErrEndOfFile)))
    return failure(traduireErreur(c.Err));
  if (minimum != 0 && c.N < minimum) return failure(kEndOfFile);
  b.resize(kReadHead + c.N);
  LE::PutU16(b, 0, 17);
  b[2] = 0x50;
  LE::PutU32(b, 4, static_cast<uint32_t>(c.N));
  return {std::move(b), kSuccess};
}

std::variant<Reply, Service::PreparedWrite> Service::prepareWrite(const base::Context& ctx,
                                                                  ByteView body) {
  if (body.size() < 48) return failure(kInvalidParameter);
  const uint16_t dataOffset = LE::U16(body, 2);
  const uint32_t longueur = LE::U32(body, 4);
  const uint64_t offset = LE::U64(body, 8);
  if (dataOffset < kHeaderSize || size_t{dataOffset} - kHeaderSize + longueur > body.size()) {
    return failure(kInvalidParameter);
  }
  const ByteView donnees = body.subspan(dataOffset - kHeaderSize, longueur);
  std::shared_ptr<OpenRecord> o = resoudreFileId(ctx, fileIdA(body, 16));
  if (!o) return failure(kFileClosed);
  if (o->repertoire && o->flux.empty()) return failure(kInvalidDeviceRequest);
  const uint64_t nodeID = o->nodeID;
  base::Context dctx = volume::AvecEpoque(ctx, nodeID, o->epoque);
  if (!o->flux.empty()) {
    // Streams never take the document.
    if (const uint32_t status = ecrireFlux(dctx, nodeID, o->flux, donnees, offset);
        status != kSuccess) {
      return failure(status);
    }
    std::scoped_lock lock(mu_);
    o->modifie = true;
    return Reply{writeReply(longueur), kSuccess};
  }

  // Whether this write takes the document: the first one through an open
  // that took nothing, unless it is a lock-file witness. Writes through the
  // same open that come meanwhile wait for the outcome: none of them may
  // reach the volume before the document is held, nor once it is refused.
  bool take, prise, priseVerrou, refusee;
  {
    std::unique_lock lock(mu_);
    takeDecided_.wait(lock, [&] { return !o->takenInProgress; });
    take = !o->prise && !o->priseEssayee && !temoin::EstTemoin(o->nom);
    if (take) o->priseEssayee = o->takenInProgress = true;
    prise = o->prise;
    priseVerrou = o->priseVerrou;
    refusee = o->refusee;
  }
  if (refusee) return failure(kSharingViolation);
  // Hands the decision back to the writes waiting on this one's take.
  const auto decide = [&](auto&& outcome) {
    {
      std::scoped_lock lock(mu_);
      o->takenInProgress = false;
      outcome();
    }
    takeDecided_.notify_all();
  };
  if ((priseVerrou && !coord_.BailDetenu(nodeID)) || (prise && !coord_.PriseValide(nodeID))) {
    if (take) decide([] {});
    base::Log(
        "[smb] ecriture refusee sur le noeud {}: le verrou est pose mais le bail entre postes n "
        "est plus "
        "detenu",
        nodeID);
    return failure(kFileLockConflict);
  }
  if (take) {
    auto p = coord_.OuvrirEnEcriture(dctx, nodeID);
    decide([&] {
      if (!p) {
        // Another device holding it is final for this open; anything else is
        // tried again at the next write.
        if (base::Is(p.error(), volume::ErrDocumentOpenElsewhere)) {
          o->refusee = true;
        } else {
          o->priseEssayee = false;
        }
      } else if (*p) {
        o->prise = true;
      }
    });
    if (!p) return failure(kSharingViolation);
  }
  return PreparedWrite{std::move(o), std::move(dctx), donnees, offset};
}

Reply Service::finishWrite(OpenRecord& o, const volume::IoCount& c) {
  if (c.Err) return failure(traduireErreur(c.Err));
  {
    std::scoped_lock lock(mu_);
    o.modifie = true;
  }
  return {writeReply(static_cast<uint32_t>(c.N)), kSuccess};
}

Reply Service::write(const base::Context& ctx, ByteView body) {
  auto prepared = prepareWrite(ctx, body);
  if (Reply* done = std::get_if<Reply>(&prepared)) return std::move(*done);
  PreparedWrite& w = std::get<PreparedWrite>(prepared);
  return finishWrite(*w.open, vol_->WriteAt(w.dctx, w.open->nodeID, w.data, w.offset));
}

std::vector<Reply> Service::WriteAll(const base::Context& ctx, std::span<const ByteView> bodies) {
  std::vector<Reply> replies(bodies.size());
  // The writes prepared and not yet handed to the volume: one run of one
  // open, each starting where the one before it ends.
  std::vector<std::pair<size_t, PreparedWrite>> run;
  size_t runBytes = 0;
  const auto flush = [&] {
    if (run.size() > 1) {
      PreparedWrite& first = run.front().second;
      Bytes joined;
      joined.reserve(runBytes);
      for (const auto& [_, w] : run) joined.insert(joined.end(), w.data.begin(), w.data.end());
      const volume::IoCount c = vol_->WriteAt(first.dctx, first.open->nodeID, joined, first.offset);
      if (!c.Err && c.N == runBytes) {
        for (auto& [i, w] : run) {
          replies[i] = finishWrite(*w.open, volume::IoCount{w.data.size(), {}});
        }
        run.clear();
      }
      // Otherwise each is written alone below, so that each gets the count
      // and status it would have had served alone.
    }
    for (auto& [i, w] : run) {
      replies[i] = finishWrite(*w.open, vol_->WriteAt(w.dctx, w.open->nodeID, w.data, w.offset));
    }
    run.clear();
    runBytes = 0;
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto prepared = prepareWrite(ctx, bodies[i]);
    if (Reply* done = std::get_if<Reply>(&prepared)) {
      replies[i] = std::move(*done);
      continue;
    }
    PreparedWrite& w = std::get<PreparedWrite>(prepared);
    const bool continues = !run.empty() && run.back().second.open == w.open && !w.data.empty() &&
                           run.back().second.offset + run.back().second.data.size() == w.offset &&
                           runBytes + w.data.size() <= kJoinedWriteMax;
    if (!continues) flush();
    runBytes += w.data.size();
    run.emplace_back(i, std::move(w));
  }
  flush();
  return replies;
}

}  // namespace velmorfs::smb
