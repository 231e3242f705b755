// LOCK: byte-range locks kept by the file service, never waited for. An
// open that may write holds a take of its node's lease while it holds
// locks, so that other devices keep off the document.

#include <algorithm>
#include <limits>

#include "base/endian.h"
#include "base/log.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "store/errors.h"

namespace velmorfs::smb {
namespace {

using base::ByteView;
using LE = base::LittleEndian;

constexpr size_t kLockHead = 24;
constexpr size_t kElementSize = 24;
constexpr uint16_t kMaxElements = 64;
constexpr uint32_t kExclusive = 0x2;
constexpr uint32_t kUnlock = 0x4;

struct Element {
  uint64_t start;
  uint64_t length;
  uint32_t flags;
};

// The end of a range; the last byte when the sum overflows.
uint64_t finPlage(uint64_t start, uint64_t length) {
  const uint64_t end = start + length;
  return end < start ? std::numeric_limits<uint64_t>::max() : end;
}

// Each begins before the other ends: a zero-length range overlaps a range
// that strictly contains its offset.
bool chevauche(uint64_t s1, uint64_t l1, uint64_t s2, uint64_t l2) {
  return s1 < finPlage(s2, l2) && s2 < finPlage(s1, l1);
}

}  // namespace

bool Service::conflit(uint64_t nodeID, uint64_t debut, uint64_t longueur, bool exclusif,
                      const FileID& owner) const {
  return std::ranges::any_of(verrous_, [&](const verrouSMB& v) {
    return v.nodeID == nodeID && v.proprietaire != owner &&
           chevauche(v.debut, v.longueur, debut, longueur) && (v.exclusif || exclusif);
  });
}

bool Service::nodeVerrouille(uint64_t nodeID) const {
  return std::ranges::any_of(verrous_, [&](const verrouSMB& v) { return v.nodeID == nodeID; });
}

bool Service::ouvertureVerrouille(const FileID& id) const {
  return std::ranges::any_of(verrous_, [&](const verrouSMB& v) { return v.proprietaire == id; });
}

void Service::relacherOuverture(const base::Context& ctx, const OpenRecord& o, const FileID& id) {
  bool remaining;
  {
    std::scoped_lock lock(mu_);
    std::erase_if(verrous_, [&](const verrouSMB& v) { return v.proprietaire == id; });
    remaining = nodeVerrouille(o.nodeID);
  }
  if (remaining) return;
  if (base::Error err = coord_.RelacherBail(ctx, o.nodeID)) {
    base::Log("[smb] bail du noeud {} non relache: {} — il expirera de lui-meme", o.nodeID, err);
  }
}

Reply Service::lock(const base::Context& ctx, ByteView body) {
  // 1. The elements inside the body.
  if (body.size() < kLockHead) return failure(kInvalidParameter);
  const uint16_t count = LE::U16(body, 2);
  if (count < 1 || count > kMaxElements || body.size() < kLockHead + kElementSize * count) {
    return failure(kInvalidParameter);
  }
  // 2. A file open, stream or not.
  const FileID id = cleDe(ctx, fileIdA(body, 8));
  std::shared_ptr<OpenRecord> o = resoudreFileId(ctx, id);
  if (!o) return failure(kFileClosed);
  if (o->repertoire) return failure(kInvalidDeviceRequest);
  // 3.
  std::vector<Element> elements;
  elements.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kLockHead + kElementSize * i;
    elements.push_back({LE::U64(body, at), LE::U64(body, at + 8), LE::U32(body, at + 16)});
  }
  const bool asksLocks =
      std::ranges::any_of(elements, [](const Element& e) { return !(e.flags & kUnlock); });

  // 4. An open that may write holds the document while it holds locks; a
  // store without leases offers no exclusion and the request goes on.
  bool mayWrite, lockTake;
  {
    std::scoped_lock lock(mu_);
    mayWrite = o->ecriture || o->prise;
    lockTake = o->priseVerrou;
  }
  bool took = false;
  if (asksLocks && mayWrite) {
    const base::Error err =
        lockTake ? coord_.AcquerirBail(ctx, o->nodeID) : coord_.Prendre(ctx, o->nodeID);
    if (err && !base::Is(err, store::ErrNotSupported)) return failure(kLockNotGranted);
    took = !err && !lockTake;
  }

  // 5-11. Checked and applied under the lock, give-backs included.
  std::scoped_lock lock(mu_);
  const auto giveBack = [&] {
    if (took) coord_.Rendre(base::Background(), o->nodeID, false);
  };
  if (o->fermee) {
    giveBack();
    return failure(kFileClosed);
  }
  for (const Element& e : elements) {
    if (!(e.flags & kUnlock) &&
        conflit(o->nodeID, e.start, e.length, (e.flags & kExclusive) != 0, id)) {
      giveBack();
      return failure(kLockNotGranted);
    }
  }
  for (const Element& e : elements) {
    if (e.flags & kUnlock) {
      std::erase_if(verrous_, [&](const verrouSMB& v) {
        return v.nodeID == o->nodeID && v.proprietaire == id && v.debut == e.start &&
               v.longueur == e.length;
      });
    } else {
      verrous_.push_back({o->nodeID, id, e.start, e.length, (e.flags & kExclusive) != 0});
    }
  }
  if (took) {
    if (o->priseVerrou) {
      giveBack();
    } else {
      o->priseVerrou = true;
    }
  }
  // The lock take ends with the open's last lock.
  if (o->priseVerrou && !ouvertureVerrouille(id)) {
    o->priseVerrou = false;
    coord_.Rendre(base::Background(), o->nodeID, false);
  }
  return {{4, 0, 0, 0}, kSuccess};
}

}  // namespace velmorfs::smb
