// LOCK, LOCKT, LOCKU and RELEASE_LOCKOWNER. Locks are advisory: checked
// against each other only, never by READ or WRITE; no request waits.

#include "nfs/error_mapping.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {

// Grants, tests and drops byte-range locks through the shared registry etat_, whose mutex each
// operation holds while it consults or changes owners and ranges. A LOCK finds its lock owner
// either through an open stateid, which also consumes the open owner's seqid, or through an
// existing lock stateid; LOCKU starts from a lock stateid. Both check the lock owner's seqid
// before acting and store the encoded reply on success, so that a retransmission can be answered
// from it. LOCKT records nothing.
constexpr uint32_t kWriteLt = 2;
constexpr uint32_t kWritewLt = 4;

// The waiting forms weigh the same as the plain ones, since no request is queued: 4 is exclusive
// like 2, and 3 is shared like 1.
bool exclusif(uint32_t type) { return type == kWriteLt || type == kWritewLt; }

// LOCK4denied: the conflicting range, its type, and its owner key as the
// owner bytes under client id 0.
uint32_t refuse(const lockConflict& c, Ecrivain& e) {
  e.Uint64(c.p.debut);
  e.Uint64(c.p.longueur());
  e.Uint32(c.p.exclusif ? kWriteLt : 1);
  e.Uint64(0);
  e.OpaqueVariable(base::AsBytes(c.v->proprietaire));
  return NFS4ERR_DENIED;
}

}  // namespace

uint32_t Service::lock(Contexte& c, Lecteur& l, Ecrivain& e) {
  const uint32_t type = l.Uint32();
  (void)l.Bool();  // reclaim: nothing survives a restart to reclaim
  const uint64_t debut = l.Uint64();
  const uint64_t longueur = l.Uint64();
  const bool newOwner = l.Bool();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (longueur == 0) return NFS4ERR_INVAL;

  // Held to the end, so that the owner lookup, the seqid checks, the grant and the stored reply
  // are one step as seen by other requests.
  std::scoped_lock lock(etat_.mu);
  std::string cle;
  uint32_t lockSeqid = 0;
  // The open owner whose seqid this LOCK consumes, whatever its outcome.
  std::optional<std::pair<std::string, uint32_t>> consumed;
  if (newOwner) {
    const uint32_t openSeqid = l.Uint32();
    const Stateid open = Stateid::Lire(l);
    lockSeqid = l.Uint32();
    const uint64_t clientID = l.Uint64();
    const base::Bytes proprietaire = l.OpaqueVariable();
    if (l.Err()) return NFS4ERR_BADXDR;
    if (!validOwner(proprietaire)) return NFS4ERR_INVAL;
    const auto [o, status] = etat_.resoudre(open);
    if (status != NFS4_OK) return status;
    // The open must belong to the current file. This check and the others up to the owner limit
    // return before consumed is set, so they leave the open seqid where it was.
    if (o->nodeID != c.Courant) return NFS4ERR_BAD_STATEID;
    const std::string openKey = o->proprietaire;
    const Sequence seq = etat_.verifierSeqid(openKey, openSeqid);
    if (seq.status != NFS4_OK) return seq.status;
    if (seq.rejeu) return seq.rejeu->Replay(e);
    cle = clePropriétaire(clientID, proprietaire);
    if (!etat_.proprietairesVerrous.contains(cle)) {
      // Only a key not yet registered meets this limit; a known owner can go on locking when the
      // registry is full.
      if (etat_.proprietairesVerrous.size() >= registreEtat::kMaxOwners) return NFS4ERR_RESOURCE;
      etat_.proprietairesVerrous.emplace(
          cle, proprietaireVerrou{.seqid = lockSeqid, .derniereReponse = {}});
    }
    consumed.emplace(openKey, openSeqid);
  } else {
    const Stateid existing = Stateid::Lire(l);
    lockSeqid = l.Uint32();
    if (l.Err()) return NFS4ERR_BADXDR;
    const auto it = etat_.verrous.find(existing.other);
    if (it == etat_.verrous.end()) return NFS4ERR_BAD_STATEID;
    cle = it->second.proprietaire;
  }
  // Wrapped in a lambda so that a refusal, a replay and a grant all come back here and reach the
  // advance of the open seqid below, instead of returning past it.
  const uint32_t status = [&] {
    const auto p = etat_.proprietairesVerrous.find(cle);
    if (p == etat_.proprietairesVerrous.end()) return uint32_t{NFS4ERR_BAD_STATEID};
    if (auto r = etat_.verifierSeqidVerrou(p->second, lockSeqid)) return r->Replay(e);
    const auto [conflit, v] = etat_.verrouiller(c.Courant, cle, debut, longueur, exclusif(type));
    if (conflit) return refuse(*conflit, e);
    Stateid{v->sequence, v->cle}.Ecrire(e);
    // Recorded after the stateid is encoded, because the body copied into the held reply must
    // already contain it.
    p->second.seqid = lockSeqid;
    p->second.derniereReponse = heldReply{base::Bytes(e.Body().begin(), e.Body().end()), NFS4_OK};
    return uint32_t{NFS4_OK};
  }();
  if (consumed) etat_.avancerSeqid(consumed->first, consumed->second);
  return status;
}

uint32_t Service::lockt(Contexte& c, Lecteur& l, Ecrivain& e) {
  const uint32_t type = l.Uint32();
  const uint64_t debut = l.Uint64();
  const uint64_t longueur = l.Uint64();
  const uint64_t clientID = l.Uint64();
  const base::Bytes proprietaire = l.OpaqueVariable();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (longueur == 0) return NFS4ERR_INVAL;
  // A directory has no bytes to lock.
  auto ino = vol_->InodeOf(c.Ctx, c.Courant);
  if (!ino) return traduireErreur(ino.error());
  if (ino->Type == inode::Type::Directory) return NFS4ERR_ISDIR;
  // Taken only after the inode was read, so that a slow volume does not hold up other lock
  // requests.
  std::scoped_lock lock(etat_.mu);
  // The caller's own key goes along so that its own ranges do not count as conflicts: a holder
  // testing what it holds gets NFS4_OK.
  const auto conflit = etat_.tester(c.Courant, clePropriétaire(clientID, proprietaire), debut,
                                    longueur, exclusif(type));
  return conflit ? refuse(*conflit, e) : NFS4_OK;
}

uint32_t Service::locku(Contexte&, Lecteur& l, Ecrivain& e) {
  (void)l.Uint32();  // type
  const uint32_t seqid = l.Uint32();
  const Stateid s = Stateid::Lire(l);
  const uint64_t debut = l.Uint64();
  const uint64_t longueur = l.Uint64();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (longueur == 0) return NFS4ERR_INVAL;
  std::scoped_lock lock(etat_.mu);
  const auto v = etat_.verrous.find(s.other);
  if (v == etat_.verrous.end()) return NFS4ERR_BAD_STATEID;
  const auto p = etat_.proprietairesVerrous.find(v->second.proprietaire);
  if (p == etat_.proprietairesVerrous.end()) return NFS4ERR_BAD_STATEID;
  // The sequence rule before the stateid: a retransmission names the
  // seqid its first answer moved on.
  if (auto r = etat_.verifierSeqidVerrou(p->second, seqid)) return r->Replay(e);
  // A stateid that fails here returns before the owner's seqid and reply are touched. On success
  // the stateid's seqid has moved on, even when the range held nothing.
  const auto [after, status] = etat_.deverrouiller(s, debut, longueur);
  if (status != NFS4_OK) return status;
  Stateid{after->sequence, after->cle}.Ecrire(e);
  p->second.seqid = seqid;
  p->second.derniereReponse = heldReply{base::Bytes(e.Body().begin(), e.Body().end()), NFS4_OK};
  return NFS4_OK;
}

// Builds the same key as LOCK does and needs no current file. An owner that still holds ranges
// gets NFS4ERR_LOCKS_HELD, an unknown one NFS4_OK.
uint32_t Service::releaseLockowner(Contexte&, Lecteur& l, Ecrivain&) {
  const uint64_t clientID = l.Uint64();
  const base::Bytes proprietaire = l.OpaqueVariable();
  if (l.Err()) return NFS4ERR_BADXDR;
  std::scoped_lock lock(etat_.mu);
  return etat_.libererProprietaire(clePropriétaire(clientID, proprietaire));
}

}  // namespace velmorfs::nfs
