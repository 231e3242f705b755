// The operations that change a directory: CREATE (directories only),
// REMOVE and RENAME (which replaces a name already present), each answering
// the change information of the directories it changed.

#include "nfs/error_mapping.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {
// Creates, removes and renames directory entries on behalf of a client. Each operation decodes its
// arguments, checks the names, reads the inode of every directory it is about to change, calls the
// volume, and then reports change counters from before and after through ecrireChangeInfoDe. The
// inode has to be read before the volume call, or the first counter would already include the
// change. CREATE moves the current file to the new directory; REMOVE and RENAME leave it.
constexpr uint32_t kNF4BLK = 3;
constexpr uint32_t kNF4CHR = 4;
constexpr uint32_t kNF4LNK = 5;
constexpr uint32_t kNF4DIR = 2;
}  // namespace

void Service::ecrireChangeInfoDe(Contexte& c, uint64_t dir, const inode::Inode& avant,
                                 Ecrivain& e) {
  const uint64_t counter = compteurChangement(avant);
  // Not atomic: the two counters come from separate reads, and another request may change the
  // directory in between.
  e.Bool(false);
  e.Uint64(counter);
  auto after = vol_->InodeOf(c.Ctx, dir);
  // If the second read fails, the counter still has to differ, or the client would take its cached
  // listing as current: 500 before is then reported as 501 after.
  e.Uint64(after ? compteurChangement(*after) : counter + 1);
}

uint32_t Service::create(Contexte& c, Lecteur& l, Ecrivain& e) {
  const uint32_t type = l.Uint32();
  // Links and devices carry extra data ahead of the name. It is consumed even though these types
  // are refused, so that the name and attributes are decoded from the right place.
  if (type == kNF4LNK) {
    (void)l.Chaine();
  } else if (type == kNF4BLK || type == kNF4CHR) {
    (void)l.Uint32();
    (void)l.Uint32();
  }
  const std::string nom = l.Chaine();
  if (l.Err()) return NFS4ERR_BADXDR;
  // A directory's size is not the client's to give.
  GivenAttributes data;
  if (const uint32_t st = ReadGivenAttributes(l, false, data)) return st;
  if (uint32_t s = checkName(nom)) return s;
  // Refused only after the whole argument was decoded, so a malformed request or a bad name is
  // reported ahead of the type.
  if (type != kNF4DIR) return NFS4ERR_BADTYPE;

  auto avant = vol_->InodeOf(c.Ctx, c.Courant);
  if (!avant) return traduireErreur(avant.error());
  auto id = vol_->Mkdir(c.Ctx, c.Courant, nom);
  if (!id) return traduireErreur(id.error());
  Masque poses;
  if (data.mode) {
    volume::ChangementsAttributs mode;
    mode.AvecMode = true;
    mode.Mode = *data.mode;
    if (base::Error err = vol_->Setattr(c.Ctx, *id, mode)) return traduireErreur(err);
    poses.Poser(kMode);
  }
  // Kept before the current file moves on, since the change information concerns the parent and
  // not the new directory.
  const uint64_t parent = c.Courant;
  c.Courant = *id;
  ecrireChangeInfoDe(c, parent, *avant, e);
  poses.Ecrire(e);
  return NFS4_OK;
}

uint32_t Service::remove(Contexte& c, Lecteur& l, Ecrivain& e) {
  const std::string nom = l.Chaine();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (uint32_t s = checkName(nom)) return s;
  auto avant = vol_->InodeOf(c.Ctx, c.Courant);
  if (!avant) return traduireErreur(avant.error());
  auto id = vol_->Lookup(c.Ctx, c.Courant, nom);
  if (!id) return traduireErreur(id.error());
  // The volume has separate calls for directories and for other nodes, so the type must be known
  // before the name is removed.
  auto target = vol_->InodeOf(c.Ctx, *id);
  if (!target) return traduireErreur(target.error());
  const base::Error err = target->Type == inode::Type::Directory
                              ? vol_->Rmdir(c.Ctx, c.Courant, nom)
                              : vol_->Unlink(c.Ctx, c.Courant, nom);
  if (err) return traduireErreur(err);
  ecrireChangeInfoDe(c, c.Courant, *avant, e);
  return NFS4_OK;
}

uint32_t Service::rename(Contexte& c, Lecteur& l, Ecrivain& e) {
  const std::string old = l.Chaine();
  const std::string fresh = l.Chaine();
  if (l.Err()) return NFS4ERR_BADXDR;
  if (uint32_t s = checkName(old)) return s;
  if (uint32_t s = checkName(fresh)) return s;
  auto source = vol_->InodeOf(c.Ctx, c.Sauvegarde);
  if (!source) return traduireErreur(source.error());
  auto target = vol_->InodeOf(c.Ctx, c.Courant);
  if (!target) return traduireErreur(target.error());
  // As rename(2): a name already present is replaced by a node of its kind.
  if (base::Error err = vol_->RenameReplacing(c.Ctx, c.Sauvegarde, old, c.Courant, fresh)) {
    return traduireErreur(err);
  }
  // The saved directory comes first, then the current one. A rename within one directory writes
  // both, with the same counters unless something else changes it between the reads.
  ecrireChangeInfoDe(c, c.Sauvegarde, *source, e);
  ecrireChangeInfoDe(c, c.Courant, *target, e);
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
