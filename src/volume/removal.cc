// Removing the names of files and empty directories, and the directory
// rewrites that rename shares: finding a name's slot, leaving a tombstone in
// it, dropping its index key and rewriting the directory inode.
//
// A removal never rewrites the removed inode nor touches its content: the
// NodeID is recorded with the deleted marker and the next publication marks
// it deleted in the inode table.

#include <fmt/format.h>

#include <chrono>

#include "crypto/derive.h"
#include "namespace/errors.h"
#include "namespace/names.h"
#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

// The message names the NodeID, and ErrNotDirectory is attached beside it rather than printed in
// the text, so callers match it with base::Is and not by its words.
base::Error namespaceOps::notADirectory(uint64_t nodeID) {
  return base::MakeError(fmt::format("volume: NodeID {} n est pas un repertoire", nodeID),
                         {ErrNotDirectory});
}

// --- Entry points -----------------------------------------------------------------------

base::Error namespaceOps::Unlink(const base::Context& ctx, uint64_t parent, std::string_view nom) {
  const std::shared_ptr<Observateur> o = e_.notices().obs(ctx);
  // The node the name designates just before the removal, for the observer
  // and the witnesses: an unlinked document must not stay taken.
  uint64_t nodeID = 0;
  // The lookup has to come before the removal, since the name resolves to nothing afterwards. A
  // lookup that fails leaves nodeID at 0 and the removal goes on, to report its own error.
  if (o != nullptr || e_.temoins().aDesTemoins()) {
    if (base::Result<uint64_t> n = e_.tree().Lookup(ctx, parent, nom)) nodeID = *n;
  }
  const base::Error err = supprimerFichier(ctx, parent, nom);
  // An Error that tests false is success. The name's witness is also let go when the name was not
  // found, as the name is gone either way; after another error it stays.
  if (!err || base::Is(err, namespace_::ErrNameNotFound)) e_.temoins().LacherTemoin(parent, nom);
  if (err) return err;
  // Zero means nobody needed the node or the lookup failed. The observer receives the name as the
  // caller spelled it: unlinking "RAPPORT.TXT" reports that form even when "Rapport.txt" was
  // stored.
  if (nodeID != 0) {
    e_.temoins().RetirerDesTemoins(nodeID);
    if (o != nullptr) o->Supprime(nodeID, nom);
  }
  return {};
}

// The write lock covers both the first attempt and the retry, and is released on return, so Unlink
// calls the observer without holding it.
base::Error namespaceOps::supprimerFichier(const base::Context& ctx, uint64_t parent,
                                           std::string_view nom) {
  std::scoped_lock lock(e_.writeLock());
  const base::Error err = removeEntry(ctx, parent, nom, false);
  // The retry repeats the whole of removeEntry rather than its last step: a refusal can abandon
  // pending changes, so the root, inode and slot read by the first attempt may no longer hold.
  return e_.reessayerApresRefus(ctx, err, [&] { return removeEntry(ctx, parent, nom, false); });
}

// It shares removeEntry and the retry with unlinking, but neither looks up the node for an
// observer nor touches the witnesses.
base::Error namespaceOps::Rmdir(const base::Context& ctx, uint64_t parent, std::string_view nom) {
  std::scoped_lock lock(e_.writeLock());
  const base::Error err = removeEntry(ctx, parent, nom, true);
  return e_.reessayerApresRefus(ctx, err, [&] { return removeEntry(ctx, parent, nom, true); });
}

// --- The removal --------------------------------------------------------------------------

base::Error namespaceOps::removeEntry(const base::Context& ctx, uint64_t parent,
                                      std::string_view nom, bool repertoire) {
  VELMORFS_ASSIGN_OR_RETURN(const mutationState m, e_.startMutation(ctx));
  // The directories it reads are sealed first: their inodes are copied.
  VELMORFS_TRY(e_.sealDeferred(ctx));
  // The parent is read from the root and generation of this mutation, the same root the commit
  // below starts from, so the edit is based on the tree it replaces.
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode dir,
                            e_.tree().inodeOf(ctx, m.root, m.generation, parent));
  if (dir.Type != inode::Type::Directory) return notADirectory(parent);
  VELMORFS_ASSIGN_OR_RETURN(const foundEntry e, findEntry(ctx, dir, nom));
  // Both checks look at the node the name designates, so they need the slot search first; they
  // stand before the removal writes a block of its own.
  VELMORFS_TRY(e_.ecartes().verifierNonEcarte(ctx, e.nodeID, false));
  VELMORFS_TRY(e_.ecartes().verifierCible(ctx, e.nodeID));

  // Without this refusal a directory could be unlinked with its entries still in it, as the
  // emptiness check below runs only for Rmdir.
  if (!repertoire && e.type == namespace_::kTypeDir) {
    return base::Errorf("volume: {}: {}", base::Quote(nom), ErrIsDirectory);
  }
  if (repertoire) {
    if (e.type != namespace_::kTypeDir) {
      return base::Errorf("volume: {}: {}", base::Quote(nom), ErrNotDirectory);
    }
    // The listing leaves out tombstones, so a directory whose names have all been removed counts
    // as empty although its entry block still has slots.
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> content,
                              e_.tree().readdir(ctx, m.root, m.generation, e.nodeID));
    if (!content.empty()) {
      return base::Errorf("volume: {}, {} entrees: {}", base::Quote(nom), content.size(),
                          ErrDirectoryNotEmpty);
    }
  }

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(m.generation));
  formatter f(e_.cfg(), std::move(kTree), m.generation, &e_.fileBlocs());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aParent,
                            writeParentWithout(ctx, f, dir, nom, e.slot));
  // The parent's new inode and the marker of the removed node go in one commit, so the tree does
  // not show one without the other.
  return e_.commitFrom(ctx, f, m.root,
                       commit::Writes{{parent, aParent}, {e.nodeID, RemovedMarker()}});
}

base::Result<namespaceOps::foundEntry> namespaceOps::findEntry(const base::Context& ctx,
                                                               const inode::Inode& dir,
                                                               std::string_view nom) {
  // Entries are looked for in the first direct block alone. A directory without that block is an
  // error, not an empty directory.
  if (dir.Direct[0].empty()) {
    return base::Fail(base::Errorf("volume: repertoire {} sans bloc d entrees", dir.NodeID));
  }
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p,
                            e_.tree().readNode(ctx, dir.Direct[0], dir.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(const namespace_::EntryBlock bloc, namespace_::UnmarshalEntryBlock(*p));
  // A name that cannot be folded matches nothing.
  const base::Result<std::string> search = namespace_::Fold(nom);
  if (!search) return base::Fail(namespace_::ErrNameNotFound);
  // The slot returned is the position in the block, tombstones included: with Docs, a tombstone
  // and Rapport.txt, searching "RAPPORT.TXT" passes slots 0 and 1 and returns 2.
  for (size_t s = 0; s < bloc.Entries.size(); ++s) {
    const namespace_::Entry& e = bloc.Entries[s];
    if (e.IsDeleted()) continue;
    // A stored name that cannot be folded is passed over, so it does not stop the other names from
    // being found.
    const base::Result<std::string> folded = namespace_::Fold(e.Name);
    if (folded && *folded == *search) return foundEntry{s, e.NodeID, e.Type, e.Name};
  }
  return base::Fail(namespace_::ErrNameNotFound);
}

// The slot must come from findEntry on this same inode, because the block is read again here and
// marked by number. The entries and the index are written before the inode, which holds both
// addresses.
base::Result<store::Address> namespaceOps::writeParentWithout(const base::Context& ctx,
                                                              formatter& f, const inode::Inode& dir,
                                                              std::string_view nom, uint64_t slot) {
  if (dir.Direct[0].empty()) {
    return base::Fail(base::Errorf("volume: repertoire {} sans bloc d entrees", dir.NodeID));
  }
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p,
                            e_.tree().readNode(ctx, dir.Direct[0], dir.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(namespace_::EntryBlock bloc, namespace_::UnmarshalEntryBlock(*p));
  // A tombstone keeps the other slots' numbers, which the index names.
  VELMORFS_TRY(bloc.MarkDeleted(slot));
  // The block was read under the directory's old generation but is written with f's tree key, so
  // the generation it records must follow.
  bloc.TreeGeneration = f.generation;
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plain, bloc.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aEntries,
                            f.writeBlockClasse(ctx, plain, f.kTree.View(), kDirectoryClass));
  // A deeper index is refused here, after the entry block was written but before any commit, so
  // the tree keeps its old entries.
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aIndex, removeIndexKey(ctx, f, dir, nom, slot));
  return writeDirInode(ctx, f, dir, aEntries, aIndex);
}

base::Result<store::Address> namespaceOps::removeIndexKey(const base::Context& ctx, formatter& f,
                                                          const inode::Inode& dir,
                                                          std::string_view nom, uint64_t slot) {
  // The slot was found by equal folded forms: the name given and the one
  // stored have the same key.
  return editIndexPage(ctx, f, dir, nom, "la suppression multi-page n est pas implementee",
                       [slot](namespace_::IndexPage& page, const namespace_::IndexKey& cle) {
                         return page.Remove(cle, slot);
                       });
}

// The copy keeps every field not set below, the NodeID among them; both addresses must already
// have been written through f.
base::Result<store::Address> namespaceOps::writeDirInode(const base::Context& ctx, formatter& f,
                                                         const inode::Inode& dir,
                                                         base::ByteView entrees,
                                                         base::ByteView index) {
  inode::Inode fresh = dir;
  fresh.TreeGeneration = f.generation;
  fresh.Direct[0].assign(entrees.begin(), entrees.end());
  // The index is recorded with depth 1, a single page; on the removal path a deeper one has
  // already been refused by the index edit.
  fresh.DirIndex = inode::DirIndexRoot{base::Bytes(index.begin(), index.end()), 1};
  // The clock is read once so that both times are equal.
  const inode::Timestamp maintenant = inode::Timestamp::From(e_.horloge().Now());
  fresh.Modified = maintenant;
  fresh.Changed = maintenant;
  return f.writeInode(ctx, fresh);
}

}  // namespace velmorfs::volume
