// SETCLIENTID, SETCLIENTID_CONFIRM and RENEW. The server never calls a
// client back, so the callback fields are read and dropped.

#include "nfs/operations.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {

Verifier readVerifier(Lecteur& l) {
  Verifier v{};
  const base::Bytes b = l.Opaque(v.size());
  if (b.size() == v.size()) std::copy(b.begin(), b.end(), v.begin());
  return v;
}

}  // namespace

uint64_t Service::nouveauClientID() {
  std::array<uint8_t, 8> b{};
  alea_.Nonce(b);
  uint64_t id = 0;
  for (uint8_t o : b) id = id << 8 | o;
  return id == 0 ? 1 : id;
}

uint32_t Service::setclientid(Contexte&, Lecteur& l, Ecrivain& e) {
  const Verifier v = readVerifier(l);
  const base::Bytes identifier = l.OpaqueVariable();
  (void)l.Uint32();  // callback program
  (void)l.Chaine();  // its network id
  (void)l.Chaine();  // its address
  (void)l.Uint32();  // callback identifier
  if (l.Err()) return NFS4ERR_BADXDR;
  if (identifier.empty()) return NFS4ERR_INVAL;
  const auto [id, status] = clients_.Create(v, std::string(identifier.begin(), identifier.end()),
                                            [this] { return nouveauClientID(); });
  if (status != NFS4_OK) return status;
  e.Uint64(id);
  e.Opaque(v);
  return NFS4_OK;
}

uint32_t Service::setclientidConfirm(Contexte&, Lecteur& l, Ecrivain&) {
  const uint64_t id = l.Uint64();
  const Verifier v = readVerifier(l);
  if (l.Err()) return NFS4ERR_BADXDR;
  const auto [status, replaced] = clients_.Confirm(id, v);
  if (!replaced.empty()) {
    // The client restarted: what its earlier incarnation held goes with it.
    std::scoped_lock lock(etat_.mu);
    etat_.forgetClients(replaced);
  }
  return status;
}

uint32_t Service::renew(Contexte&, Lecteur& l, Ecrivain&) {
  const uint64_t id = l.Uint64();
  if (l.Err()) return NFS4ERR_BADXDR;
  return clients_.Renew(id);
}

}  // namespace velmorfs::nfs
