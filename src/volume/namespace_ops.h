#pragma once

// The namespace operations: creating, removing and renaming names, each a
// mutation of the engine's pending state (bodies in creation.cc,
// directory_rewrite.cc, removal.cc and rename.cc). The entry points take
// the engine's write lock; the rest runs under it. It holds no state of
// its own: it writes through a formatter over the engine's write queue and
// records through the engine's mutation steps.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "commit/superblock.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "store/store.h"
#include "volume/cache.h"
#include "volume/formatter.h"
#include "volume/volume.h"

namespace velmorfs::volume {

class engine;

// The state a mutation works on (engine::readMutationState).
struct mutationState {
  std::shared_ptr<const commit::Superblock> sb;  // the current superblock
  base::Bytes addr;                              // its address
  base::Bytes root;                              // the pending root, else the current one
  uint64_t generation = 0;                       // sb->TreeGeneration
};

class namespaceOps {
 public:
  explicit namespaceOps(engine& e) : e_(e) {}
  namespaceOps(const namespaceOps&) = delete;
  namespaceOps& operator=(const namespaceOps&) = delete;

  // Volume's services (volume.h says what each does).
  base::Result<uint64_t> Create(const base::Context& ctx, uint64_t parent, std::string_view nom);
  base::Result<uint64_t> Mkdir(const base::Context& ctx, uint64_t parent, std::string_view nom);
  base::Error Unlink(const base::Context& ctx, uint64_t parent, std::string_view nom);
  base::Error Rmdir(const base::Context& ctx, uint64_t parent, std::string_view nom);
  base::Error Rename(const base::Context& ctx, uint64_t oldParent, std::string_view oldName,
                     uint64_t newParent, std::string_view newName);
  base::Error RenameReplacing(const base::Context& ctx, uint64_t oldParent,
                              std::string_view oldName, uint64_t newParent,
                              std::string_view newName);

  // Takes the write lock: the creation of a file for the restore of a path,
  // without witness or event.
  base::Result<uint64_t> creerFichier(const base::Context& ctx, uint64_t parent,
                                      std::string_view nom);
  // The 72-byte wrapped file key: nonce then sealed key.
  base::Result<base::Bytes> wrapFileKey(base::ByteView kTree, uint64_t nodeID,
                                        base::ByteView fileKey) VELMORFS_REQUIRES(e_.writeLock());
  // Gives the address of the directory's new index page.
  base::Result<store::Address> insertIndexKey(const base::Context& ctx, formatter& f,
                                              const inode::Inode& dir, std::string_view nom,
                                              uint64_t slot) VELMORFS_REQUIRES(e_.writeLock());
  base::Error commitCreate(const base::Context& ctx, formatter& f, base::ByteView root,
                           uint64_t nodeID, uint64_t parent, base::ByteView aInode,
                           base::ByteView aParent) VELMORFS_REQUIRES(e_.writeLock());
  // A live slot of a directory's entry block found by name.
  struct foundEntry {
    uint64_t slot = 0;
    uint64_t nodeID = 0;
    namespace_::Type type = 0;
    std::string nom;  // as stored
  };
  // "volume: NodeID %d n est pas un repertoire", over ErrNotDirectory.
  static base::Error notADirectory(uint64_t nodeID);
  // Takes the write lock: the removal of a file's name, retried once after
  // a space refusal that abandoned the pending changes.
  base::Error supprimerFichier(const base::Context& ctx, uint64_t parent, std::string_view nom);
  // The first live slot whose name has the same folded form;
  // namespace::ErrNameNotFound when none.
  base::Result<foundEntry> findEntry(const base::Context& ctx, const inode::Inode& dir,
                                     std::string_view nom) VELMORFS_REQUIRES(e_.writeLock());
  // Takes the write lock. With `replaced`, a target name of the same kind
  // is removed first and its NodeID set there (0: none was).
  base::Error renommer(const base::Context& ctx, uint64_t p1, std::string_view n1, uint64_t p2,
                       std::string_view n2, uint64_t* replaced = nullptr);
  // "volume: %q ne peut pas devenir son propre descendant", over
  // ErrOwnDescendant.
  static base::Error ownDescendant(std::string_view nom);
  // insertEntry for a node that already exists, under its entry type.
  base::Result<store::Address> insertExisting(const base::Context& ctx, formatter& f,
                                              const inode::Inode& dir, uint64_t nodeID,
                                              std::string_view nom, namespace_::Type type)
      VELMORFS_REQUIRES(e_.writeLock());

 private:
  base::Result<uint64_t> createEntry(const base::Context& ctx, uint64_t parent,
                                     std::string_view nom, inode::Type type)
      VELMORFS_REQUIRES(e_.writeLock());
  base::Result<inode::Inode> buildInode(const base::Context& ctx, formatter& f, uint64_t nodeID,
                                        inode::Type type, uint64_t generation)
      VELMORFS_REQUIRES(e_.writeLock());
  // Appends the live slot and its index key; gives the address of the
  // directory's new inode.
  base::Result<store::Address> insertEntry(const base::Context& ctx, formatter& f,
                                           const inode::Inode& dir, uint64_t nodeID,
                                           std::string_view nom, inode::Type type)
      VELMORFS_REQUIRES(e_.writeLock());
  // When `bloc` (the directory's entry block, a name just appended at its
  // end) no longer fits in one block and holds tombstones, rewrites the
  // directory from its live entries and appends the name again: `bloc`
  // becomes the fresh entry block (not yet written), `dir` the directory
  // over a fresh index page (written) for its live names, `slot` the name's
  // new slot. Otherwise changes nothing. (directory_rewrite.cc)
  base::Error resumeDropped(const base::Context& ctx, formatter& f, inode::Inode& dir,
                            namespace_::EntryBlock& bloc, uint64_t& slot)
      VELMORFS_REQUIRES(e_.writeLock());
  // Reads the directory's single index page, applies `edit` with the key of
  // `nom` and writes the page back under the writer's generation; a
  // deeper index is refused with "... — <pasImplemente>". Gives the new
  // page's address.
  using EditionIndex =
      std::function<base::Error(namespace_::IndexPage&, const namespace_::IndexKey&)>;
  base::Result<store::Address> editIndexPage(const base::Context& ctx, formatter& f,
                                             const inode::Inode& dir, std::string_view nom,
                                             std::string_view notImplemented,
                                             const EditionIndex& edit)
      VELMORFS_REQUIRES(e_.writeLock());
  // The new NodeID inserted into the inode table copy-on-write; gives the
  // new root.
  base::Result<base::Bytes> insertIntoTable(const base::Context& ctx, formatter& f,
                                            base::ByteView root, uint64_t nodeID,
                                            base::ByteView aInode)
      VELMORFS_REQUIRES(e_.writeLock());
  base::Error removeEntry(const base::Context& ctx, uint64_t parent, std::string_view nom,
                          bool repertoire) VELMORFS_REQUIRES(e_.writeLock());
  // The directory without the name in `slot`; gives its new inode's
  // address.
  base::Result<store::Address> writeParentWithout(const base::Context& ctx, formatter& f,
                                                  const inode::Inode& dir, std::string_view nom,
                                                  uint64_t slot) VELMORFS_REQUIRES(e_.writeLock());
  // The index page without (key of `nom`, `slot`); gives its address.
  base::Result<store::Address> removeIndexKey(const base::Context& ctx, formatter& f,
                                              const inode::Inode& dir, std::string_view nom,
                                              uint64_t slot) VELMORFS_REQUIRES(e_.writeLock());
  // The directory inode over a new entry block and index page, its
  // modification and change times now.
  base::Result<store::Address> writeDirInode(const base::Context& ctx, formatter& f,
                                             const inode::Inode& dir, base::ByteView entrees,
                                             base::ByteView index)
      VELMORFS_REQUIRES(e_.writeLock());
  // Rename and RenameReplacing: the witnesses of both names around the
  // locked part, and the observer told. Takes the write lock.
  base::Error renameWithWitnesses(const base::Context& ctx, uint64_t p1, std::string_view n1,
                                  uint64_t p2, std::string_view n2, bool replacing);
  // The replacing rename's target: after the checks that could refuse the
  // move (destination a directory, not under the moved directory, same
  // kind as the source), its removal (refused when a directory holds
  // names); its NodeID, 0 when the name is free.
  base::Result<uint64_t> removeRenameTarget(const base::Context& ctx, const mutationState& m,
                                            uint64_t p2, const foundEntry& e, std::string_view n1,
                                            std::string_view n2) VELMORFS_REQUIRES(e_.writeLock());
  base::Error renameInPlace(const base::Context& ctx, const mutationState& m,
                            const inode::Inode& dir, const foundEntry& e, std::string_view n1,
                            std::string_view n2) VELMORFS_REQUIRES(e_.writeLock());
  base::Error moveBetween(const base::Context& ctx, const mutationState& m, const inode::Inode& src,
                          uint64_t p2, const foundEntry& e, std::string_view n1,
                          std::string_view n2) VELMORFS_REQUIRES(e_.writeLock());
  // Whether `candidate` lies in the subtree of directory `ancestor` (itself
  // included).
  base::Result<bool> isDescendant(const base::Context& ctx, base::ByteView root,
                                  uint64_t generation, uint64_t candidate, uint64_t ancestor)
      VELMORFS_REQUIRES(e_.writeLock());
  base::Result<store::Address> swapIndexKey(const base::Context& ctx, formatter& f,
                                            const inode::Inode& dir, std::string_view old,
                                            uint64_t slot, uint64_t newSlot, std::string_view fresh)
      VELMORFS_REQUIRES(e_.writeLock());

  engine& e_;
};

}  // namespace velmorfs::volume
