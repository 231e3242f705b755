// SET_INFO: rename, delete at close, end of file and allocation size of an
// open. Basic information is accepted and changes nothing: the volume keeps
// its own times.

#include <algorithm>

#include "base/endian.h"
#include "smb/ntlm/utf16.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "volume/write_epochs.h"

namespace velmorfs::smb {
namespace {

using base::ByteView;
using LE = base::LittleEndian;

constexpr uint8_t kFileRenameInformation = 10;
constexpr uint8_t kFileDispositionInformation = 13;
constexpr uint8_t kFileAllocationInformation = 19;
constexpr uint8_t kFileEndOfFileInformation = 20;
constexpr size_t kRenameHead = 20;

// What the checks of a change read of an open, copied under the lock.
struct Snapshot {
  uint64_t nodeID;
  bool directory;
  std::string name;
  uint64_t parent;
  volume::Epoque epoch;
};

}  // namespace

Reply Service::setInfo(const base::Context& ctx, ByteView body) {
  if (body.size() < 32) return failure(kInvalidParameter);
  const uint8_t infoType = body[2];
  const uint8_t infoClass = body[3];
  const uint32_t length = LE::U32(body, 4);
  const uint16_t offset = LE::U16(body, 8);
  if (offset < kHeaderSize || size_t{offset} - kHeaderSize + length > body.size()) {
    return failure(kInvalidParameter);
  }
  std::shared_ptr<OpenRecord> o = resoudreFileId(ctx, fileIdA(body, 16));
  if (!o) return failure(kFileClosed);
  if (infoType != kFileInfo) return failure(kNotSupported);

  const ByteView buffer = body.subspan(offset - kHeaderSize, length);
  uint32_t status;
  switch (infoClass) {
    case kFileBasicInformation:
      status = kSuccess;
      break;
    case kFileRenameInformation:
      status = o->flux.empty() ? renommer(ctx, *o, buffer) : kNotSupported;
      break;
    case kFileDispositionInformation:
      status = marquerSuppression(ctx, *o, buffer);
      break;
    case kFileAllocationInformation:
      status = tronquer(ctx, *o, buffer, true);
      break;
    case kFileEndOfFileInformation:
      status = tronquer(ctx, *o, buffer, false);
      break;
    default:
      status = kNotSupported;
  }
  if (status != kSuccess) return failure(status);
  return {{2, 0}, kSuccess};
}

uint32_t Service::marquerSuppression(const base::Context& ctx, OpenRecord& o, ByteView buffer) {
  if (buffer.empty()) return kInvalidParameter;
  const bool pending = buffer[0] != 0;
  // A stream goes at close with no other check.
  if (!o.flux.empty()) {
    std::scoped_lock lock(mu_);
    o.supprimerALaFermeture = pending;
    return kSuccess;
  }
  Snapshot s;
  {
    std::scoped_lock lock(mu_);
    s = {o.nodeID, o.repertoire, o.nom, o.parent, o.epoque};
  }
  if (s.name.empty()) return kAccessDenied;
  if (pending) {
    // A stale open must not delete what its name now designates.
    if (coord_.EpoquePassee(s.nodeID, s.epoch)) return kSharingViolation;
    auto found = vol_->Lookup(ctx, s.parent, s.name);
    if (!found || *found != s.nodeID) return kSharingViolation;
  }
  std::scoped_lock lock(mu_);
  o.supprimerALaFermeture = pending;
  return kSuccess;
}

uint32_t Service::renommer(const base::Context& ctx, OpenRecord& o, ByteView buffer) {
  // 1. The buffer and the new path.
  if (buffer.size() < kRenameHead) return kInvalidParameter;
  const bool replace = buffer[0] != 0;
  const uint32_t nameLength = LE::U32(buffer, 16);
  if (nameLength > buffer.size() - kRenameHead) return kInvalidParameter;
  const std::string target = ntlm::depuisUTF16(buffer.subspan(kRenameHead, nameLength));
  Snapshot s;
  {
    std::scoped_lock lock(mu_);
    s = {o.nodeID, o.repertoire, o.nom, o.parent, o.epoque};
  }
  // 2-3. Never the share root; the destination directory and name.
  if (s.name.empty()) return kAccessDenied;
  std::vector<uint64_t> traversed;
  const Descent d = descendre(ctx, target, &traversed);
  if (d.status != 0) return d.status;

  // 4. The source still is this open's node, and not set aside.
  auto source = vol_->Lookup(ctx, s.parent, s.name);
  if (!source) return traduireErreur(source.error());
  if (*source != s.nodeID || coord_.EpoquePassee(s.nodeID, s.epoch)) return kSharingViolation;
  // Every check that can refuse the move comes before a destination is
  // removed. A directory cannot move into its own subtree: the walk passed
  // through every directory above the destination. The volume's refusal of
  // such a move wraps no fixed error, so it maps to the default status.
  if (s.directory && std::ranges::find(traversed, s.nodeID) != traversed.end()) {
    return kInvalidDeviceRequest;
  }

  // 5. A destination name already taken.
  if (auto taken = vol_->Lookup(ctx, d.repertoire, d.component)) {
    if (!replace) return kObjectNameCollision;
    // The node itself (only the case of its letters changes): nothing to remove.
    if (*taken != s.nodeID) {
      auto ino = vol_->InodeOf(ctx, *taken);
      if (!ino) return traduireErreur(ino.error());
      base::Error err;
      if (ino->Type == inode::Type::Directory) {
        err = vol_->Rmdir(ctx, d.repertoire, d.component);
      } else {
        err = coord_.VerifierLibre(ctx, *taken);
        if (!err) err = vol_->Unlink(ctx, d.repertoire, d.component);
      }
      if (err) return traduireErreur(err);
    }
  }

  // 6. The move itself, refused by the volume if the source name no longer
  // designates the open's node.
  if (base::Error err = vol_->Rename(volume::AvecEpoque(ctx, s.nodeID, s.epoch), s.parent, s.name,
                                     d.repertoire, d.component)) {
    return traduireErreur(err);
  }

  // 7. This open and every other open of the node under the old name follow.
  {
    std::scoped_lock lock(mu_);
    for (auto& [id, other] : ouvertures_) {
      if (other.get() == &o || other->nodeID != s.nodeID || other->parent != s.parent ||
          other->nom != s.name) {
        continue;
      }
      other->parent = d.repertoire;
      other->nom = d.component;
      other->renomme = true;
    }
    o.parent = d.repertoire;
    o.nom = d.component;
    o.renomme = true;
  }
  // 8-9. A folder's new place, and both folders changed.
  if (s.directory) parents_.noter(s.nodeID, d.repertoire);
  signaler({s.parent, d.repertoire});
  return kSuccess;
}

uint32_t Service::tronquer(const base::Context& ctx, OpenRecord& o, ByteView buffer,
                           bool allocation) {
  if (buffer.size() < 8) return kInvalidParameter;
  if (o.repertoire && o.flux.empty()) return kFileIsADirectory;
  const uint64_t size = LE::U64(buffer, 0);
  const base::Context dctx = volume::AvecEpoque(ctx, o.nodeID, o.epoque);
  if (!o.flux.empty()) {
    // Signalled even when the stream kept its size.
    const uint32_t status = tronquerFlux(dctx, o, size, allocation);
    if (status == kSuccess) reportParent(o);
    return status;
  }
  if (allocation) {
    // An allocation never grows a file, and changes nothing to report.
    auto ino = vol_->InodeOf(dctx, o.nodeID);
    if (!ino) return traduireErreur(ino.error());
    if (size >= ino->RealSize) return kSuccess;
  }
  if (base::Error err = vol_->Truncate(dctx, o.nodeID, size)) return traduireErreur(err);
  reportParent(o);
  return kSuccess;
}

void Service::reportParent(const OpenRecord& o) {
  uint64_t parent;
  {
    std::scoped_lock lock(mu_);
    parent = o.parent;
  }
  signaler({parent});
}

}  // namespace velmorfs::smb
