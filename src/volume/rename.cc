// Rename: a node gets a new name in the same directory or in another one.
// Only directory structures change; the node keeps its NodeID, its inode and
// its contents. Rename never replaces a name; RenameReplacing does, after
// every check that could refuse the move, under the same hold of the write
// lock as the move itself.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "namespace/errors.h"
#include "namespace/names.h"
#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

// Only a name known to be absent is free: any other failure of the lookup
// could hide an entry, which the rename would then enter twice.
base::Error free(const base::Result<uint64_t>& found, const base::Error& present) {
  if (found) return present;
  if (base::Is(found.error(), namespace_::ErrNameNotFound)) return {};
  return found.error();
}

}  // namespace

base::Error namespaceOps::Rename(const base::Context& ctx, uint64_t p1, std::string_view n1,
                                 uint64_t p2, std::string_view n2) {
  return renameWithWitnesses(ctx, p1, n1, p2, n2, false);
}

base::Error namespaceOps::RenameReplacing(const base::Context& ctx, uint64_t p1,
                                          std::string_view n1, uint64_t p2, std::string_view n2) {
  return renameWithWitnesses(ctx, p1, n1, p2, n2, true);
}

base::Error namespaceOps::renameWithWitnesses(const base::Context& ctx, uint64_t p1,
                                              std::string_view n1, uint64_t p2, std::string_view n2,
                                              bool replacing) {
  uint64_t replaced = 0;
  uint64_t* const target = replacing ? &replaced : nullptr;
  // The same name in the same directory: no witness is touched and nothing
  // is reported.
  const base::Result<std::string> k1 = namespace_::Fold(n1);
  const base::Result<std::string> k2 = namespace_::Fold(n2);
  if (k1 && k2 && p1 == p2 && *k1 == *k2) return renommer(ctx, p1, n1, p2, n2, target);

  VELMORFS_ASSIGN_OR_RETURN(const bool seized, e_.temoins().SaisirTemoin(ctx, p2, n2));
  if (base::Error err = renommer(ctx, p1, n1, p2, n2, target)) {
    if (seized) e_.temoins().LacherTemoin(p2, n2);
    return err;
  }
  e_.temoins().LacherTemoin(p1, n1);
  e_.temoins().ConfirmerTemoin(p2, n2);
  // The replaced node is gone as after Unlink or Rmdir.
  if (replaced != 0) {
    e_.temoins().RetirerDesTemoins(replaced);
    if (std::shared_ptr<Observateur> o = e_.notices().obs(ctx)) o->Supprime(replaced, n2);
  }
  // The node the new name resolves to right after the rename.
  if (base::Result<uint64_t> n = e_.tree().Lookup(ctx, p2, n2)) {
    e_.temoins().RattacherAuxTemoins(ctx, p2, n2, *n);
    if (std::shared_ptr<Observateur> o = e_.notices().obs(ctx)) o->Renomme(*n, n1, n2);
  }
  return {};
}

base::Error namespaceOps::renommer(const base::Context& ctx, uint64_t p1, std::string_view n1,
                                   uint64_t p2, std::string_view n2, uint64_t* replaced) {
  std::scoped_lock lock(e_.writeLock());
  VELMORFS_ASSIGN_OR_RETURN(mutationState m, e_.startMutation(ctx));
  // The directories it reads are sealed first: their inodes are copied.
  VELMORFS_TRY(e_.sealDeferred(ctx));
  // The old name is not checked: an invalid one is simply not found.
  if (auto n = namespace_::Normalize(n2); !n) return n.error();
  VELMORFS_TRY(namespace_::RefuseDotNames(n2));
  // The stored spelling stays as it is.
  if (p1 == p2 && namespace_::SameName(n1, n2)) return {};

  VELMORFS_ASSIGN_OR_RETURN(inode::Inode src, e_.tree().inodeOf(ctx, m.root, m.generation, p1));
  if (src.Type != inode::Type::Directory) return notADirectory(p1);
  VELMORFS_ASSIGN_OR_RETURN(foundEntry e, findEntry(ctx, src, n1));
  VELMORFS_TRY(e_.ecartes().verifierNonEcarte(ctx, e.nodeID, false));
  VELMORFS_TRY(e_.ecartes().verifierCible(ctx, e.nodeID));
  if (replaced != nullptr) {
    VELMORFS_ASSIGN_OR_RETURN(*replaced, removeRenameTarget(ctx, m, p2, e, n1, n2));
    if (*replaced != 0) {
      // The tree moved under the removal: the move reads it again.
      VELMORFS_ASSIGN_OR_RETURN(m, e_.readMutationState());
      VELMORFS_ASSIGN_OR_RETURN(src, e_.tree().inodeOf(ctx, m.root, m.generation, p1));
      VELMORFS_ASSIGN_OR_RETURN(e, findEntry(ctx, src, n1));
    }
  }
  if (p1 == p2) return renameInPlace(ctx, m, src, e, n1, n2);
  return moveBetween(ctx, m, src, p2, e, n1, n2);
}

base::Result<uint64_t> namespaceOps::removeRenameTarget(const base::Context& ctx,
                                                        const mutationState& m, uint64_t p2,
                                                        const foundEntry& e, std::string_view n1,
                                                        std::string_view n2) {
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode dst,
                            e_.tree().inodeOf(ctx, m.root, m.generation, p2));
  if (dst.Type != inode::Type::Directory) return base::Fail(notADirectory(p2));
  // Every refusal of the move comes before the target goes.
  if (e.type == namespace_::kTypeDir) {
    VELMORFS_ASSIGN_OR_RETURN(const bool below,
                              isDescendant(ctx, m.root, m.generation, p2, e.nodeID));
    if (below) return base::Fail(ownDescendant(n1));
  }
  base::Result<foundEntry> target = findEntry(ctx, dst, n2);
  if (!target) {
    if (base::Is(target.error(), namespace_::ErrNameNotFound)) return 0;
    return base::Fail(target.error());
  }
  // The node itself under another spelling: nothing to remove.
  if (target->nodeID == e.nodeID) return 0;
  const bool repertoire = target->type == namespace_::kTypeDir;
  // A directory replaces only a directory, and a file only a file.
  if (repertoire != (e.type == namespace_::kTypeDir)) {
    return base::Fail(base::Errorf("volume: {} dans {}: {}", base::Quote(n2), p2,
                                   namespace_::ErrNameAlreadyPresent));
  }
  VELMORFS_TRY(removeEntry(ctx, p2, n2, repertoire));
  return target->nodeID;
}

base::Error namespaceOps::ownDescendant(std::string_view nom) {
  return base::MakeError(
      fmt::format("volume: {} ne peut pas devenir son propre descendant", base::Quote(nom)),
      {ErrOwnDescendant});
}

base::Error namespaceOps::renameInPlace(const base::Context& ctx, const mutationState& m,
                                        const inode::Inode& dir, const foundEntry& e,
                                        std::string_view n1, std::string_view n2) {
  VELMORFS_TRY(
      free(e_.tree().lookup(ctx, m.root, m.generation, dir.NodeID, n2),
           base::Errorf("volume: {}: {}", base::Quote(n2), namespace_::ErrNameAlreadyPresent)));

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(m.generation));
  formatter f(e_.cfg(), std::move(kTree), m.generation, &e_.fileBlocs());
  if (dir.Direct[0].empty()) {
    return base::Errorf("volume: repertoire {} sans bloc d entrees", dir.NodeID);
  }
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p,
                            e_.tree().readNode(ctx, dir.Direct[0], dir.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(namespace_::EntryBlock bloc, namespace_::UnmarshalEntryBlock(*p));
  VELMORFS_TRY(bloc.MarkDeleted(e.slot));
  // The renamed entry moves to a new slot at the end.
  VELMORFS_ASSIGN_OR_RETURN(uint64_t newSlot, bloc.Append(e.nodeID, e.type, n2));
  // Rewritten from its live entries when the slot does not fit: the old
  // name is then already out of the new index page.
  inode::Inode rewritten = dir;
  VELMORFS_TRY(resumeDropped(ctx, f, rewritten, bloc, newSlot));
  const bool fresh = rewritten.DirIndex != dir.DirIndex;
  bloc.TreeGeneration = f.generation;
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plain, bloc.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aEntries,
                            f.writeBlockClasse(ctx, plain, f.kTree.View(), kDirectoryClass));
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aIndex,
                            fresh ? insertIndexKey(ctx, f, rewritten, n2, newSlot)
                                  : swapIndexKey(ctx, f, dir, n1, e.slot, newSlot, n2));
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aDir,
                            writeDirInode(ctx, f, rewritten, aEntries, aIndex));
  return e_.commitFrom(ctx, f, m.root, commit::Writes{{dir.NodeID, aDir}});
}

base::Error namespaceOps::moveBetween(const base::Context& ctx, const mutationState& m,
                                      const inode::Inode& src, uint64_t p2, const foundEntry& e,
                                      std::string_view n1, std::string_view n2) {
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode dst,
                            e_.tree().inodeOf(ctx, m.root, m.generation, p2));
  if (dst.Type != inode::Type::Directory) return notADirectory(p2);
  if (e.type == namespace_::kTypeDir) {
    VELMORFS_ASSIGN_OR_RETURN(const bool below,
                              isDescendant(ctx, m.root, m.generation, p2, e.nodeID));
    if (below) return ownDescendant(n1);
  }
  VELMORFS_TRY(free(e_.tree().lookup(ctx, m.root, m.generation, p2, n2),
                    base::Errorf("volume: {} dans {}: {}", base::Quote(n2), p2,
                                 namespace_::ErrNameAlreadyPresent)));

  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(m.generation));
  formatter f(e_.cfg(), std::move(kTree), m.generation, &e_.fileBlocs());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aSrc, writeParentWithout(ctx, f, src, n1, e.slot));
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aDst,
                            insertExisting(ctx, f, dst, e.nodeID, n2, e.type));
  return e_.commitFrom(ctx, f, m.root, commit::Writes{{src.NodeID, aSrc}, {p2, aDst}});
}

base::Result<bool> namespaceOps::isDescendant(const base::Context& ctx, base::ByteView root,
                                              uint64_t generation, uint64_t candidate,
                                              uint64_t ancestor) {
  if (candidate == ancestor) return true;
  // Depth-first over the subtree with a stack of its own, so that a deep
  // tree cannot exhaust the task's stack; a directory met again (a damaged
  // tree with a cycle) is not walked twice, so the walk always ends, and an
  // unreadable directory ends it with its error.
  std::vector<uint64_t> stack{ancestor};
  std::set<uint64_t> vus{ancestor};
  while (!stack.empty()) {
    const uint64_t d = stack.back();
    stack.pop_back();
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees,
                              e_.tree().readdir(ctx, root, generation, d));
    std::vector<uint64_t> enfants;
    for (const namespace_::Entry& e : entrees) {
      if (e.Type != namespace_::kTypeDir) continue;
      if (e.NodeID == candidate) return true;
      if (vus.insert(e.NodeID).second) enfants.push_back(e.NodeID);
    }
    // Reversed, so that the first child in stored order is walked first.
    stack.insert(stack.end(), enfants.rbegin(), enfants.rend());
  }
  return false;
}

base::Result<store::Address> namespaceOps::insertExisting(const base::Context& ctx, formatter& f,
                                                          const inode::Inode& dir, uint64_t nodeID,
                                                          std::string_view nom,
                                                          namespace_::Type type) {
  return insertEntry(ctx, f, dir, nodeID, nom,
                     type == namespace_::kTypeDir ? inode::Type::Directory : inode::Type::File);
}

base::Result<store::Address> namespaceOps::swapIndexKey(const base::Context& ctx, formatter& f,
                                                        const inode::Inode& dir,
                                                        std::string_view old, uint64_t slot,
                                                        uint64_t newSlot,
                                                        std::string_view updated) {
  VELMORFS_ASSIGN_OR_RETURN(const store::Address without, removeIndexKey(ctx, f, dir, old, slot));
  // The page is written twice; only the second version is referenced.
  inode::Inode copy = dir;
  copy.DirIndex = inode::DirIndexRoot{without, 1};
  copy.TreeGeneration = f.generation;
  return insertIndexKey(ctx, f, copy, updated, newSlot);
}

}  // namespace velmorfs::volume
