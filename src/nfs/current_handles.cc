// The operations that move a request's two file handles.

#include "nfs/error_mapping.h"
#include "nfs/filehandle.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

uint32_t Service::putrootfh(Contexte& c, Lecteur&, Ecrivain&) {
  c.Courant = kRoot;
  return NFS4_OK;
}

uint32_t Service::putfh(Contexte& c, Lecteur& l, Ecrivain&) {
  const auto [id, status] = LireFilehandle(l);
  if (status != NFS4_OK) return status;
  // The node must exist before the handle becomes current; on failure the request keeps its
  // previous one.
  if (auto ino = vol_->InodeOf(c.Ctx, id); !ino) return traduireErreur(ino.error());
  c.Courant = id;
  return NFS4_OK;
}

uint32_t Service::getfh(Contexte& c, Lecteur&, Ecrivain& e) {
  EcrireFilehandle(c.Courant, e);
  return NFS4_OK;
}

uint32_t Service::savefh(Contexte& c, Lecteur&, Ecrivain&) {
  c.Sauvegarde = c.Courant;
  return NFS4_OK;
}

uint32_t Service::restorefh(Contexte& c, Lecteur&, Ecrivain&) {
  // Zero can mean that nothing was saved because LireFilehandle refuses a handle of 0.
  if (c.Sauvegarde == 0) return NFS4ERR_RESTOREFH;
  // The saved handle is kept, so it can be restored again later.
  c.Courant = c.Sauvegarde;
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
