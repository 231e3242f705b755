#pragma once

// Reads of the tree (bodies in tree_reads.cc): structure blocks through the
// in-memory copies (waiting directories, kept inodes and pages), the
// structure cache, the write queue and the store; inodes, names and
// listings of the current tree with its pending changes, or of a published
// one. Reads never take the write lock: a service that met a state
// replaced under it reads again. It holds no state of its own; the caches
// it reads through are the engine's.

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

class treeReader {
 public:
  explicit treeReader(engine& e) : e_(e) {}
  treeReader(const treeReader&) = delete;
  treeReader& operator=(const treeReader&) = delete;

  // Volume's services (volume.h says what each does).
  base::Result<inode::Inode> InodeOf(const base::Context& ctx, uint64_t nodeID);
  base::Result<uint64_t> Lookup(const base::Context& ctx, uint64_t dir, std::string_view nom);
  base::Result<std::vector<namespace_::Entry>> Readdir(const base::Context& ctx, uint64_t dir);
  base::Result<EtatInode> EtatDansArbre(const base::Context& ctx, base::ByteView root,
                                        uint64_t generation, uint64_t nodeID);

  // The tree key of a generation: checked before any structure block is
  // read, even one in memory, since a dropped generation reads nothing.
  base::Result<base::Secret> generationKey(uint64_t generation) const;
  // One structure block through the caches and the write queue; `keep`
  // keeps its plaintext in the structure cache.
  base::Result<Plaintext> lireNoeud(const base::Context& ctx, base::ByteView addr,
                                    uint64_t generation, bool keep);
  base::Result<Plaintext> readNode(const base::Context& ctx, base::ByteView addr,
                                   uint64_t generation);
  base::Result<inode::Page> readPage(const base::Context& ctx, base::ByteView addr,
                                     uint64_t generation);
  // The pending inode of the NodeID when one is recorded, else the one in
  // the table.
  base::Result<inode::Inode> inodeOf(const base::Context& ctx, base::ByteView root,
                                     uint64_t generation, uint64_t nodeID);
  // The same, as lookups share it: parsed once per plaintext of its block,
  // or a copy of the inode waiting in memory. Never changed.
  base::Result<std::shared_ptr<const inode::Inode>> sharedInodeOf(const base::Context& ctx,
                                                                  base::ByteView root,
                                                                  uint64_t generation,
                                                                  uint64_t nodeID);
  // The inode in that table only.
  base::Result<inode::Inode> inodeDansArbre(const base::Context& ctx, base::ByteView root,
                                            uint64_t generation, uint64_t nodeID);
  // The inode block's address in that table; empty when absent or deleted.
  base::Result<base::Bytes> adresseDansArbre(const base::Context& ctx, base::ByteView root,
                                             uint64_t generation, uint64_t nodeID);
  base::Result<uint64_t> lookup(const base::Context& ctx, base::ByteView root, uint64_t generation,
                                uint64_t dir, std::string_view nom);
  base::Result<std::vector<namespace_::Entry>> readdir(const base::Context& ctx,
                                                       base::ByteView root, uint64_t generation,
                                                       uint64_t dir);
  // Listings of a published tree, pending changes ignored.
  base::Result<std::vector<namespace_::Entry>> readdirFige(const base::Context& ctx,
                                                           base::ByteView root, uint64_t generation,
                                                           uint64_t dir);
  // The live entries of a directory inode's entry block.
  base::Result<std::vector<namespace_::Entry>> entreesDe(const base::Context& ctx,
                                                         const inode::Inode& dir);

 private:
  // The page as lookups share it: parsed once per plaintext (parsedCache),
  // or the page kept in memory. Never changed.
  base::Result<std::shared_ptr<const inode::Page>> sharedPage(const base::Context& ctx,
                                                              base::ByteView addr,
                                                              uint64_t generation);
  // An inode as found: waiting in memory (a copy of it), or else parsed
  // from its block.
  struct foundInode {
    std::optional<inode::Inode> inMemory;
    std::shared_ptr<const inode::Inode> parsed;
  };
  base::Result<foundInode> findInode(const base::Context& ctx, base::ByteView root,
                                     uint64_t generation, uint64_t nodeID);
  // The inode block at that address, parsed: kept for its content
  // address, or read and parsed once per plaintext.
  base::Result<std::shared_ptr<const inode::Inode>> parsedInode(const base::Context& ctx,
                                                                base::ByteView addr,
                                                                uint64_t generation);
  base::Result<std::shared_ptr<const inode::Inode>> sharedInodeDansArbre(const base::Context& ctx,
                                                                         base::ByteView root,
                                                                         uint64_t generation,
                                                                         uint64_t nodeID);
  // The directory's entry block with the index leaf that can hold `nom`,
  // and the name's index key.
  struct loadedDirectory {
    std::shared_ptr<const namespace_::EntryBlock> entries;
    std::shared_ptr<const namespace_::IndexPage> leaf;
    namespace_::IndexKey key{};
  };
  base::Result<loadedDirectory> loadDirectoryFor(const base::Context& ctx, base::ByteView root,
                                                 uint64_t generation, uint64_t dir,
                                                 std::string_view nom);
  base::Result<std::shared_ptr<const namespace_::IndexPage>> leafFor(
      const base::Context& ctx, const std::optional<inode::DirIndexRoot>& index,
      uint64_t generation, const namespace_::IndexKey& cle);
  base::Result<std::vector<namespace_::Entry>> readdirDansArbre(const base::Context& ctx,
                                                                base::ByteView root,
                                                                uint64_t generation, uint64_t dir);

  engine& e_;
};

}  // namespace velmorfs::volume
