// READ, WRITE, COMMIT and SETATTR: the stateid checked against the opens,
// writes and size changes carrying the write epoch of their open.

#include <algorithm>

#include "nfs/error_mapping.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"
#include "volume/errors.h"

namespace velmorfs::nfs {

namespace {

constexpr uint32_t kReadMax = 65536;
// stable_how4
constexpr uint32_t kUnstable = 0;
constexpr uint32_t kFileSync = 2;

}  // namespace

uint32_t Service::verifierAcces(uint64_t nodeID, uint32_t bit, const Stateid& s) {
  if (s.EstSpecial()) return NFS4_OK;
  std::scoped_lock lock(etat_.mu);
  const auto [o, status] = etat_.resoudre(s);
  if (status != NFS4_OK) return status;
  if (o->nodeID != nodeID) return NFS4ERR_BAD_STATEID;
  return (o->acces & bit) != 0 ? NFS4_OK : NFS4ERR_OPENMODE;
}

base::Context Service::avecEpoque(const base::Context& ctx, uint64_t nodeID, const Stateid& s) {
  if (s.EstSpecial()) return volume::AvecEpoque(ctx, nodeID, 0);
  std::scoped_lock lock(etat_.mu);
  const auto [o, status] = etat_.resoudre(s);
  if (status != NFS4_OK || o->nodeID != nodeID) return ctx;
  return volume::AvecEpoque(ctx, nodeID, o->epoque);
}

uint32_t Service::writeStatus(Contexte& c, const base::Error& err) {
  const uint32_t status = traduireErreur(err);
  // The volume refuses a directory in words of its own: its type, read on
  // this failure only, says which refusal it was.
  if (status == NFS4ERR_SERVERFAULT) {
    auto ino = vol_->InodeOf(c.Ctx, c.Courant);
    if (ino && ino->Type == inode::Type::Directory) return NFS4ERR_ISDIR;
  }
  return status;
}

uint32_t Service::read(Contexte& c, Lecteur& l, Ecrivain& e) {
  const Stateid s = Stateid::Lire(l);
  const uint64_t offset = l.Uint64();
  const uint32_t compte = l.Uint32();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (const uint32_t st = verifierAcces(c.Courant, kReadAccess, s)) return st;
  auto ino = vol_->InodeOf(c.Ctx, c.Courant);
  if (!ino) return traduireErreur(ino.error());
  if (ino->Type == inode::Type::Directory) return NFS4ERR_ISDIR;
  if (offset >= ino->RealSize) {
    e.Bool(true);
    e.OpaqueVariable({});
    return NFS4_OK;
  }
  const size_t n =
      std::min<uint64_t>({uint64_t{compte}, uint64_t{kReadMax}, ino->RealSize - offset});
  // The data is read straight into the reply, behind end-of-file and its
  // length, which are written once known.
  const size_t aEnd = e.Longueur();
  e.Bool(false);
  e.Uint32(0);
  const volume::IoCount lu = vol_->ReadAt(c.Ctx, c.Courant, e.Extend(n), offset);
  // The file may have shrunk since its size was read: what was read ends it.
  const bool shortcut = base::Is(lu.Err, volume::ErrEndOfFile);
  if (lu.Err && !shortcut) return traduireErreur(lu.Err);
  e.Truncate(aEnd + 8 + lu.N);
  (void)e.Extend(alignement(lu.N));
  e.PutUint32At(aEnd, shortcut || offset + lu.N >= ino->RealSize ? 1 : 0);
  e.PutUint32At(aEnd + 4, uint32_t(lu.N));
  return NFS4_OK;
}

uint32_t Service::write(Contexte& c, Lecteur& l, Ecrivain& e) {
  const Stateid s = Stateid::Lire(l);
  const uint64_t offset = l.Uint64();
  const uint32_t stability = l.Uint32();
  const base::Bytes donnees = l.OpaqueVariable();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (const uint32_t st = verifierAcces(c.Courant, kWriteAccess, s)) return st;
  const base::Context ctx = avecEpoque(c.Ctx, c.Courant, s);
  const volume::IoCount ecrit = vol_->WriteAt(ctx, c.Courant, donnees, offset);
  if (ecrit.Err) return writeStatus(c, ecrit.Err);
  // Data said stable must survive a crash: the client never sends it again.
  if (stability != kUnstable) {
    if (base::Error err = vol_->RendreDurable(ctx)) return traduireErreur(err);
  }
  e.Uint32(uint32_t(ecrit.N));
  e.Uint32(stability == kUnstable ? kUnstable : kFileSync);
  e.Opaque(verificateurEcriture_);
  return NFS4_OK;
}

uint32_t Service::commit(Contexte& c, Lecteur& l, Ecrivain& e) {
  (void)l.Uint64();  // offset and count: the whole volume is made durable
  (void)l.Uint32();
  if (l.Err()) return NFS4ERR_BADXDR;
  auto ino = vol_->InodeOf(c.Ctx, c.Courant);
  if (!ino) return traduireErreur(ino.error());
  if (ino->Type == inode::Type::Directory) return NFS4ERR_ISDIR;
  std::optional<volume::Epoque> epoque;
  {
    std::scoped_lock lock(etat_.mu);
    epoque = etat_.minimalEpoch(c.Courant);
  }
  // With an open, writes abandoned since the oldest open was made are
  // reported rather than acknowledged.
  const base::Context ctx = epoque ? volume::AvecEpoque(c.Ctx, c.Courant, *epoque) : c.Ctx;
  if (base::Error err = vol_->RendreDurable(ctx)) return traduireErreur(err);
  e.Opaque(verificateurEcriture_);
  return NFS4_OK;
}

uint32_t Service::setattr(Contexte& c, Lecteur& l, Ecrivain& e) {
  Masque poses;
  const uint32_t status = applyAttributes(c, l, poses);
  // The bitmap is part of the result whatever the status.
  if (status != NFS4_OK) poses = {};
  poses.Ecrire(e);
  return status;
}

uint32_t Service::applyAttributes(Contexte& c, Lecteur& l, Masque& poses) {
  if (const uint32_t st = c.ExigerFilehandle()) return st;
  const Stateid s = Stateid::Lire(l);
  if (l.Err()) return NFS4ERR_BADXDR;
  GivenAttributes data;
  if (const uint32_t st = ReadGivenAttributes(l, true, data)) return st;

  if (data.taille) {
    if (const uint32_t st = verifierAcces(c.Courant, kWriteAccess, s)) return st;
    const base::Context ctx = avecEpoque(c.Ctx, c.Courant, s);
    if (base::Error err = vol_->Truncate(ctx, c.Courant, *data.taille)) return traduireErreur(err);
    poses.Poser(kSize);
  }
  if (data.mode) {
    volume::ChangementsAttributs change;
    change.AvecMode = true;
    change.Mode = *data.mode;
    if (base::Error err = vol_->Setattr(c.Ctx, c.Courant, change)) return traduireErreur(err);
    poses.Poser(kMode);
  }
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
