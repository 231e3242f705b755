/*
 * Gives walks over published trees a narrow way into the volume's engine. Most methods only
 * forward: superblock reads to one engine component, node, page, inode and directory reads to the
 * tree, and file bytes to the file reader. The tree reads take a root and a generation as
 * arguments, so they answer for whichever version the caller names and not just the current one.
 * Only Inactivite and writesAndHead do work of their own, combining publication state and the
 * block queue under the engine's write lock.
 */
#include "volume/published_trees.h"

#include <mutex>

#include "volume/internal.h"

namespace velmorfs::volume {

// Both constructors leave the same kind of engine pointer in v_, so the methods below behave alike
// whichever way the handle was made.
PublishedTrees::PublishedTrees(Volume& v) : v_(&internals(v)) {}

std::pair<std::shared_ptr<const commit::Superblock>, base::Bytes> PublishedTrees::etat() const {
  return v_->etat();
}

const Config& PublishedTrees::config() const { return v_->cfg(); }

base::Clock& PublishedTrees::horloge() const { return v_->horloge(); }

base::Result<commit::Superblock> PublishedTrees::readSuperblock(const base::Context& ctx,
                                                                base::ByteView addr) const {
  return v_->superblockReads().readSuperblock(ctx, addr);
}

void PublishedTrees::prechargerSuperblocs(const base::Context& ctx) const {
  v_->superblockReads().prechargerSuperblocs(ctx);
}

base::Result<std::vector<store::RacineConsignee>> PublishedTrees::racinesConsignees(
    const base::Context& ctx) const {
  return v_->superblockReads().racinesConsignees(ctx);
}

base::Result<Plaintext> PublishedTrees::lireNoeud(const base::Context& ctx, base::ByteView addr,
                                                  uint64_t generation, bool keep) const {
  return v_->tree().lireNoeud(ctx, addr, generation, keep);
}

base::Result<inode::Page> PublishedTrees::readPage(const base::Context& ctx, base::ByteView addr,
                                                   uint64_t generation) const {
  return v_->tree().readPage(ctx, addr, generation);
}

base::Result<inode::Inode> PublishedTrees::inodeDansArbre(const base::Context& ctx,
                                                          base::ByteView root, uint64_t generation,
                                                          uint64_t nodeID) const {
  return v_->tree().inodeDansArbre(ctx, root, generation, nodeID);
}

base::Result<base::Bytes> PublishedTrees::adresseDansArbre(const base::Context& ctx,
                                                           base::ByteView root, uint64_t generation,
                                                           uint64_t nodeID) const {
  return v_->tree().adresseDansArbre(ctx, root, generation, nodeID);
}

base::Result<EtatInode> PublishedTrees::EtatDansArbre(const base::Context& ctx, base::ByteView root,
                                                      uint64_t generation, uint64_t nodeID) const {
  return v_->tree().EtatDansArbre(ctx, root, generation, nodeID);
}

base::Result<std::vector<namespace_::Entry>> PublishedTrees::readdirFige(const base::Context& ctx,
                                                                         base::ByteView root,
                                                                         uint64_t generation,
                                                                         uint64_t dir) const {
  return v_->tree().readdirFige(ctx, root, generation, dir);
}

IoCount PublishedTrees::readAtInode(const base::Context& ctx, const inode::Inode& ino,
                                    std::span<uint8_t> buf, uint64_t offset) const {
  return v_->files().readAtInode(ctx, ino, buf, offset);
}

base::Duration PublishedTrees::Inactivite() const {
  // A failed try is itself the answer: whoever holds the lock is counted as activity, so the
  // caller gets zero at once and does not queue behind a long write or publication.
  std::unique_lock lock(v_->writeLock(), std::try_to_lock);
  if (!lock.owns_lock()) return base::Duration::zero();
  // An empty journal is not enough, since a pending root or queued blocks alone also mean
  // unfinished work.
  if (!v_->pub().journal().IsEmpty() || !v_->pub().racineEnAttente().empty() ||
      !v_->fileBlocs().vide()) {
    return base::Duration::zero();
  }
  // The lock is still held here, as dernierCommit may be read only under it.
  return v_->horloge().Now() - v_->pub().dernierCommit();
}

std::pair<bool, base::Bytes> PublishedTrees::writesAndHead() const {
  std::scoped_lock lock(v_->writeLock());
  // Wider than the test in Inactivite: a stored journal block not yet published, or a counted
  // publication attempt, is enough to report waiting changes.
  const bool enAttente = v_->pub().walNonPublie() || v_->pub().journal().NombreTentatives() > 0 ||
                         !v_->pub().journal().IsEmpty() || !v_->pub().racineEnAttente().empty() ||
                         !v_->fileBlocs().vide();
  // Read before the lock is released, so no publication can install a new head between the flag
  // and this address; the pair describes one instant.
  return {enAttente, v_->etat().second};
}

// The const covers the handle only: v_ points to a mutable engine, whose caches this call does
// change.
void PublishedTrees::oublierCaches(base::ByteView adresse) const { v_->oublierCaches(adresse); }

void PublishedTrees::apresLiberation() const { v_->apresLiberation(); }

bool PublishedTrees::estGestionnaireConnu() const { return v_->estGestionnaireConnu(); }

}  // namespace velmorfs::volume
