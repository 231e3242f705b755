#pragma once

// The volume's services to the restores, which live above it (they open
// versions through the versions package): the restore mark, the
// publication of a whole version, and the two changes of a path restore
// that reuse a version's inode under the write lock. Every call takes the
// write lock itself where it needs it: never call one with it held.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "inode/inode.h"
#include "volume/volume.h"

namespace velmorfs::volume {

// The version a restore brings back, as its view knows it.
struct VersionRestored {
  base::ByteView Adresse;    // its superblock's address
  base::ByteView InodeRoot;  // its inode-table root
  uint64_t TreeGeneration = 0;
};

// What reposerInode and reinsererInode did.
enum ReponseRestauration : int {
  AlreadyInPlace = 1,  // the current inode already was the version's
  Repose = 2,          // the current inode was replaced by the version's
  Reinserted = 3,      // the NodeID came back into the directory
};

class RestoreAccess {
 public:
  explicit RestoreAccess(Volume& v);

  // Counts one restore under way and marks the context (its changes are
  // not reported, the publications meanwhile carry the restoration flag);
  // the function returned ends it.
  std::pair<base::Context, std::function<void()>> debutRestauration(const base::Context& ctx) const;
  // The read-only refusal, or none.
  base::Error verifierEcriture() const;

  // Publishes, under the write lock, a superblock over the head whose tree
  // is the version's; gives its address. Pending changes are published
  // first, so they stay in the version the restore puts aside.
  base::Result<base::Bytes> publierVersion(const base::Context& ctx,
                                           const VersionRestored& version);

  // Puts the version's inode (at `adresse`) back under NodeID n in place.
  base::Result<ReponseRestauration> reposerInode(const base::Context& ctx, uint64_t generation,
                                                 uint64_t n, base::ByteView adresse);
  // Re-inserts the deleted NodeID n, with the version's inode at `adresse`,
  // under `nom` in directory `parent`. ErrNodeIDLiveElsewhere when n lives.
  base::Result<ReponseRestauration> reinsererInode(const base::Context& ctx, uint64_t generation,
                                                   uint64_t parent, std::string_view nom,
                                                   uint64_t n, base::ByteView adresse);
  // An empty regular file, without witness or event.
  base::Result<uint64_t> creerFichier(const base::Context& ctx, uint64_t parent,
                                      std::string_view nom) const;
  // Sets a file's modification time (its change time becomes now).
  base::Error fixerModification(const base::Context& ctx, uint64_t nodeID,
                                inode::Timestamp modification) const;
  // Calls the reload hook when the current tree is no longer the one at
  // `notedRoot` (noted when the restore began; empty: nothing to tell).
  void prevenirVues(base::ByteView notedRoot) const;

 private:
  // The common start of the two inode changes, write lock held: the
  // current state with its base root (the pending one, else the head's).
  struct baseState;
  base::Result<baseState> preamble(const base::Context& ctx, uint64_t generation) const;

  engine* v_;
};

}  // namespace velmorfs::volume
