// OPEN, OPEN_CONFIRM and CLOSE: they change only the NFS state (and OPEN
// may create the file); the volume keeps no open handle.

#include "namespace/errors.h"
#include "nfs/error_mapping.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {

constexpr uint32_t kOpenCreate = 1;
constexpr uint32_t kGuarded = 1;
constexpr uint32_t kExclusive = 2;
constexpr uint32_t kClaimNull = 0;
constexpr uint32_t kOpenConfirm = 2;  // OPEN4_RESULT_CONFIRM

// OPEN's arguments after the owner: how to open and which name, with the
// status of the first step that refuses them.
struct suiteOpen {
  uint32_t status = NFS4_OK;
  bool creation = false;
  uint32_t mode = 0;
  GivenAttributes attributs;  // UNCHECKED and GUARDED
  std::string nom;
};

suiteOpen refus(uint32_t status) {
  suiteOpen s;
  s.status = status;
  return s;
}

suiteOpen readSuiteOpen(Lecteur& l) {
  suiteOpen s;
  s.creation = l.Uint32() == kOpenCreate;
  if (s.creation) {
    s.mode = l.Uint32();
    if (l.Err()) return refus(NFS4ERR_BADXDR);
    if (s.mode > kExclusive) return refus(NFS4ERR_INVAL);
    if (s.mode == kExclusive) {
      (void)l.Opaque(8);  // the verifier: no creation is replayed by it
    } else if (const uint32_t st = ReadGivenAttributes(l, true, s.attributs)) {
      return refus(st);
    }
  }
  if (l.Err()) return refus(NFS4ERR_BADXDR);
  const uint32_t claim = l.Uint32();
  if (l.Err()) return refus(NFS4ERR_BADXDR);
  if (claim != kClaimNull) return refus(NFS4ERR_NOTSUPP);
  s.nom = l.Chaine();
  if (l.Err()) return refus(NFS4ERR_BADXDR);
  s.status = checkName(s.nom);
  return s;
}

}  // namespace

Service::resolution Service::resoudreOuCreer(Contexte& c, uint64_t dir, const std::string& nom,
                                             bool creation, uint32_t mode) {
  auto found = vol_->Lookup(c.Ctx, dir, nom);
  if (found) {
    // An exclusive creation of a taken name fails as a guarded one does, so
    // that two exclusive creators of one lock file cannot both succeed.
    if (creation && (mode == kGuarded || mode == kExclusive)) return {0, false, NFS4ERR_EXIST};
    return {*found, false, NFS4_OK};
  }
  if (!creation) return {0, false, traduireErreur(found.error())};
  auto created = vol_->Create(c.Ctx, dir, nom);
  // Created beside NFS since the lookup (the SMB server, the Adapter API):
  // an UNCHECKED creation opens it.
  if (!created && mode != kGuarded && mode != kExclusive &&
      base::Is(created.error(), namespace_::ErrNameAlreadyPresent)) {
    if (auto existing = vol_->Lookup(c.Ctx, dir, nom)) return {*existing, false, NFS4_OK};
  }
  if (!created) return {0, false, traduireErreur(created.error())};
  return {*created, true, NFS4_OK};
}

uint32_t Service::open(Contexte& c, Lecteur& l, Ecrivain& e) {
  const uint32_t seqid = l.Uint32();
  const uint32_t acces = l.Uint32();
  const uint32_t refus = l.Uint32();
  const uint64_t clientID = l.Uint64();
  const base::Bytes proprietaire = l.OpaqueVariable();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (!validOwner(proprietaire)) return NFS4ERR_INVAL;
  if (!clients_.Confirmed(clientID)) return NFS4ERR_STALE_CLIENTID;
  if ((acces & (kReadAccess | kWriteAccess)) == 0) return NFS4ERR_INVAL;

  const std::string cle = clePropriétaire(clientID, proprietaire);
  std::scoped_lock lock(etat_.mu);
  const Sequence seq = etat_.verifierSeqid(cle, seqid);
  // Read whatever the check decided, so that a replay leaves the reader
  // on the next operation.
  const suiteOpen suite = readSuiteOpen(l);
  if (seq.status != NFS4_OK) return seq.status;
  if (seq.rejeu) return seq.rejeu->Replay(e);
  if (suite.status != NFS4_OK) return suite.status;

  const uint64_t dir = c.Courant;
  auto avant = vol_->InodeOf(c.Ctx, dir);
  if (!avant) return traduireErreur(avant.error());
  const auto [id, created, status] = resoudreOuCreer(c, dir, suite.nom, suite.creation, suite.mode);
  if (status != NFS4_OK) return status;
  auto file = vol_->InodeOf(c.Ctx, id);
  if (!file) return traduireErreur(file.error());
  if (file->Type == inode::Type::Directory) return NFS4ERR_ISDIR;
  if (etat_.conflitDePartage(id, cle, acces, refus)) return NFS4ERR_SHARE_DENIED;
  Masque poses;
  if (suite.creation) {
    if (const uint32_t st = applyCreation(c, id, created, suite.attributs, poses)) return st;
  }

  const Stateid st = etat_.nouvelleOuverture(id, cle, acces, refus, vol_->EpoqueEcriture(id));
  c.Courant = id;
  st.Ecrire(e);
  if (created) {
    ecrireChangeInfoDe(c, dir, *avant, e);
  } else {
    e.Bool(false);
    e.Uint64(compteurChangement(*avant));
    e.Uint64(compteurChangement(*avant));
  }
  e.Uint32(etat_.proprietaires[cle].premiere ? kOpenConfirm : 0);
  poses.Ecrire(e);
  e.Uint32(0);  // no delegation
  etat_.retenirReponse(cle, seqid, e.Body(), st.other);
  return NFS4_OK;
}

uint32_t Service::applyCreation(Contexte& c, uint64_t id, bool created, const GivenAttributes& a,
                                Masque& poses) {
  // A file that was already there keeps its attributes; only a size of 0
  // truncates it.
  if (a.taille && (created || *a.taille == 0)) {
    if (base::Error err = vol_->Truncate(c.Ctx, id, *a.taille)) return traduireErreur(err);
    poses.Poser(kSize);
  }
  if (a.mode && created) {
    volume::ChangementsAttributs mode;
    mode.AvecMode = true;
    mode.Mode = *a.mode;
    if (base::Error err = vol_->Setattr(c.Ctx, id, mode)) return traduireErreur(err);
    poses.Poser(kMode);
  }
  return NFS4_OK;
}

uint32_t Service::openConfirm(Contexte&, Lecteur& l, Ecrivain& e) {
  const Stateid s = Stateid::Lire(l);
  const uint32_t seqid = l.Uint32();
  if (l.Err()) return NFS4ERR_BADXDR;
  std::scoped_lock lock(etat_.mu);
  std::string cle;
  const Sequence seq = etat_.checkSeqidOf(s, seqid, cle);
  if (seq.status != NFS4_OK) return seq.status;
  if (seq.rejeu) return seq.rejeu->Replay(e);
  const auto [o, status] = etat_.resoudre(s);
  if (status != NFS4_OK) return status;
  o->confirmee = true;
  ++o->sequence;
  etat_.proprietaires[cle].premiere = false;
  Stateid{o->sequence, s.other}.Ecrire(e);
  etat_.retenirReponse(cle, seqid, e.Body(), s.other);
  return NFS4_OK;
}

uint32_t Service::closeOp(Contexte&, Lecteur& l, Ecrivain& e) {
  const uint32_t seqid = l.Uint32();
  const Stateid s = Stateid::Lire(l);
  if (l.Err()) return NFS4ERR_BADXDR;
  std::scoped_lock lock(etat_.mu);
  std::string cle;
  const Sequence seq = etat_.checkSeqidOf(s, seqid, cle);
  if (seq.status != NFS4_OK) return seq.status;
  if (seq.rejeu) return seq.rejeu->Replay(e);
  if (const uint32_t f = etat_.fermer(s); f != NFS4_OK) return f;
  Stateid{s.seqid + 1, s.other}.Ecrire(e);
  etat_.retenirReponse(cle, seqid, e.Body(), s.other);
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
