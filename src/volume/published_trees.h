#pragma once

// The volume's services to the walks over published trees: the chain of
// versions, views of a version, comparison, statistics, and later restores
// and compaction. Those walks live in packages above the volume and reach it
// only through this seam. Every call reads blocks that never change (a
// superblock and what it reaches) through the volume's caches, ignores the
// changes not yet published, and takes no volume lock beyond the brief read
// of the current state, so any number of walks may run beside writers; the
// few looks at pending changes that compaction needs are set apart below.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commit/superblock.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "namespace/entries.h"
#include "store/store.h"
#include "volume/cache.h"
#include "volume/config.h"
#include "volume/volume.h"

namespace velmorfs::volume {

// A handle on one volume; it holds a plain reference, so the volume must
// outlive it. Copies are cheap and share nothing else.
class PublishedTrees {
 public:
  explicit PublishedTrees(Volume& v);
  // For the volume's own collaborators, which hold its engine.
  explicit PublishedTrees(engine& e) : v_(&e) {}

  // The current superblock and its address; null and empty when not
  // mounted.
  std::pair<std::shared_ptr<const commit::Superblock>, base::Bytes> etat() const;
  const Config& config() const;
  // The volume's clock (the test's manual clock, or the system's).
  base::Clock& horloge() const;

  // A superblock through the superblock cache, opened with the tree keys of
  // every generation, newest first.
  base::Result<commit::Superblock> readSuperblock(const base::Context& ctx,
                                                  base::ByteView addr) const;
  // Caches the superblocks named by the store's history, in batches.
  void prechargerSuperblocs(const base::Context& ctx) const;
  // The store's history of published roots, read at most once per 30 s
  // while the head is unchanged.
  base::Result<std::vector<store::RacineConsignee>> racinesConsignees(
      const base::Context& ctx) const;

  // One structure block's plaintext; `keep` keeps it in the structure
  // cache.
  base::Result<Plaintext> lireNoeud(const base::Context& ctx, base::ByteView addr,
                                    uint64_t generation, bool keep) const;
  base::Result<inode::Page> readPage(const base::Context& ctx, base::ByteView addr,
                                     uint64_t generation) const;
  base::Result<inode::Inode> inodeDansArbre(const base::Context& ctx, base::ByteView root,
                                            uint64_t generation, uint64_t nodeID) const;
  // The inode block's address; empty when absent or deleted.
  base::Result<base::Bytes> adresseDansArbre(const base::Context& ctx, base::ByteView root,
                                             uint64_t generation, uint64_t nodeID) const;
  base::Result<EtatInode> EtatDansArbre(const base::Context& ctx, base::ByteView root,
                                        uint64_t generation, uint64_t nodeID) const;
  // The live entries of a directory, in slot order.
  base::Result<std::vector<namespace_::Entry>> readdirFige(const base::Context& ctx,
                                                           base::ByteView root, uint64_t generation,
                                                           uint64_t dir) const;
  // A regular file's bytes from an inode in hand, as ReadAt reads them.
  IoCount readAtInode(const base::Context& ctx, const inode::Inode& ino, std::span<uint8_t> buf,
                      uint64_t offset) const;

  // --- What compaction needs besides the trees. Inactivite only tries the
  // write lock and writesAndHead takes it briefly: never call them with
  // it held. ---
  // The time since the last publication; 0 while a writer holds the write
  // lock or changes wait for publication.
  base::Duration Inactivite() const;
  // Under the write lock: whether changes wait (a journal block stored and
  // not published, publication attempts or entries in the intent journal,
  // a pending root, queued blocks), and the current head's address.
  std::pair<bool, base::Bytes> writesAndHead() const;
  // A deleted block leaves the superblock, structure and recent caches.
  void oublierCaches(base::ByteView adresse) const;
  // Space was freed: the quota is re-read at the next upkeep.
  void apresLiberation() const;
  // This device's last quota reading carried the account's figures.
  bool estGestionnaireConnu() const;

 private:
  engine* v_;
};

}  // namespace velmorfs::volume
