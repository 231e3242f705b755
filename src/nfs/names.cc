// Operations on names and on the current file: LOOKUP, LOOKUPP, ACCESS,
// GETATTR, SECINFO.

#include "nfs/error_mapping.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {
constexpr uint32_t kAccessLookup = 0x02;
constexpr uint32_t kAccessExecute = 0x20;
constexpr uint32_t kAuthSys = 1;
}  // namespace

uint32_t checkName(std::string_view nom) {
  if (nom.empty()) return NFS4ERR_INVAL;
  if (nom.size() > kMaxName2) return NFS4ERR_NAMETOOLONG;
  // The directory itself and its parent are never an entry's name.
  if (nom == "." || nom == "..") return NFS4ERR_BADNAME;
  return NFS4_OK;
}

uint32_t Service::lookup(Contexte& c, Lecteur& l, Ecrivain&) {
  const std::string nom = l.Chaine();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (uint32_t s = checkName(nom)) return s;
  auto id = vol_->Lookup(c.Ctx, c.Courant, nom);
  if (!id) return traduireErreur(id.error());
  c.Courant = *id;
  return NFS4_OK;
}

// The parent of a handle is never looked up.
uint32_t Service::lookupp(Contexte&, Lecteur&, Ecrivain&) { return NFS4ERR_NOTSUPP; }

uint32_t Service::access(Contexte& c, Lecteur& l, Ecrivain& e) {
  const uint32_t request = l.Uint32();
  if (l.Err()) return NFS4ERR_BADXDR;
  auto ino = vol_->InodeOf(c.Ctx, c.Courant);
  if (!ino) return traduireErreur(ino.error());
  // No user is considered: what a file allows is what its type allows.
  const uint32_t granted =
      ino->Type == inode::Type::Directory ? request : request & ~(kAccessLookup | kAccessExecute);
  e.Uint32(request);
  e.Uint32(granted);
  return NFS4_OK;
}

uint32_t Service::getattr(Contexte& c, Lecteur& l, Ecrivain& e) {
  const std::optional<Masque> request = LireMasque(l);
  if (!request || l.Err()) return NFS4ERR_BADXDR;
  if (const uint32_t st = checkReadRequest(*request)) return st;
  auto ino = vol_->InodeOf(c.Ctx, c.Courant);
  if (!ino) return traduireErreur(ino.error());
  EcrireAttributs(*request, *ino, c.Courant, e);
  return NFS4_OK;
}

uint32_t Service::secinfo(Contexte& c, Lecteur& l, Ecrivain& e) {
  const std::string nom = l.Chaine();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (uint32_t s = checkName(nom)) return s;
  if (auto id = vol_->Lookup(c.Ctx, c.Courant, nom); !id) return traduireErreur(id.error());
  e.Uint32(1);
  e.Uint32(kAuthSys);
  c.Courant = 0;
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
