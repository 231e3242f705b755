#pragma once

// File contents and attributes (bodies in contents.cc and attributes.cc):
// reading a byte range through the direct and indirect pointers, writing
// one cut along 64 KiB block boundaries (each block sealed under a key of
// its own and queued as data), and the changes of an inode's size,
// attributes and extended attributes. Reads never take the write lock;
// writes take it through the engine's write turns. It holds no state of
// its own: the read-ahead window, the block workers and the kept inodes
// are the engine's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "commit/journal.h"
#include "inode/inode.h"
#include "store/store.h"
#include "volume/formatter.h"
#include "volume/read_ahead.h"
#include "volume/sealing_ahead.h"
#include "volume/volume.h"

namespace velmorfs::volume {

class engine;

class fileContents {
 public:
  explicit fileContents(engine& e) : e_(e) {}
  fileContents(const fileContents&) = delete;
  fileContents& operator=(const fileContents&) = delete;

  // Volume's services (volume.h says what each does).
  [[nodiscard]] IoCount ReadAt(const base::Context& ctx, uint64_t nodeID, std::span<uint8_t> buf,
                               uint64_t offset);
  [[nodiscard]] IoCount WriteAt(const base::Context& ctx, uint64_t nodeID, base::ByteView data,
                                uint64_t offset);
  base::Error Setattr(const base::Context& ctx, uint64_t nodeID, ChangementsAttributs changes);
  base::Error Truncate(const base::Context& ctx, uint64_t nodeID, uint64_t taille);
  base::Result<base::Bytes> Getxattr(const base::Context& ctx, uint64_t nodeID,
                                     std::string_view nom);
  base::Result<std::vector<std::string>> Listxattr(const base::Context& ctx, uint64_t nodeID);
  base::Error Setxattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom,
                       base::ByteView valeur);
  base::Error Removexattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom);

  // The last indirect blocks met by one read or write (defined there).
  struct memoIndirect;
  IoCount readAtInode(const base::Context& ctx, const inode::Inode& ino, std::span<uint8_t> buf,
                      uint64_t offset);
  // The address of block `index`; empty for a hole.
  base::Result<base::Bytes> blockAddr(const base::Context& ctx, const inode::Inode& ino,
                                      uint64_t index, memoIndirect* memo = nullptr);
  // The inode's file key, unwrapped.
  base::Result<base::Secret> fileKey(const inode::Inode& ino);
  // One content block's plaintext: from the write queue, else the store
  // (checked against its address).
  base::Result<base::Bytes> readBlockWith(const base::Context& ctx, base::ByteView adresse,
                                          base::ByteView cle);
  // Stores the block's address in the inode's pointers (the inode is
  // changed in place), rewriting the indirect blocks above it.
  base::Error setBlockAddr(const base::Context& ctx, formatter& f, inode::Inode& ino,
                           uint64_t index, base::ByteView adresse);
  // Reads the inode, lets `change` alter a copy (writing blocks through
  // the formatter), writes it and records it; takes the write lock.
  base::Error mutateInode(const base::Context& ctx, uint64_t nodeID,
                          const std::function<base::Error(formatter&, inode::Inode&)>& change);

 private:
  // WriteAt's work, muWrite held.
  [[nodiscard]] IoCount writeAtLocked(const base::Context& ctx, uint64_t nodeID,
                                      base::ByteView data, uint64_t offset,
                                      sealingAhead::waiting& own) VELMORFS_REQUIRES(e_.writeLock());
  // One write under way, cut into runs of blocks (defined there).
  struct writeJob;
  // Runs seal(0) .. seal(n - 1) side by side on the block workers, each
  // group of blocks addressed together once sealed; slot(i) is where
  // seal(i) puts block i.
  void sealSideBySide(size_t n, const std::function<base::Result<store::Block>&(size_t)>& slot,
                      const std::function<void(size_t)>& seal);
  // Seals, before their turn, the whole blocks of the writes of one round,
  // each under its file's key as a read finds it now.
  void sealBeforeTurn(const base::Context& ctx, std::span<sealingAhead::waiting* const> writes);
  // One pointer to store in an indirect tree: its path of indices below
  // the tree's top, and the address (empty: a hole).
  struct indirectLeaf {
    std::span<const int64_t> chemin;
    base::ByteView adresse;
  };
  // After a read of the file: when it carries a sequential stream on,
  // fetches the next blocks ahead of it.
  void planReadAhead(const base::Context& ctx, const inode::Inode& ino, readAhead::reading& lecture,
                     memoIndirect& memo);
  base::Result<base::Bytes> followIndirect(const base::Context& ctx, base::ByteView root,
                                           uint64_t generation, std::span<const int64_t> chemin,
                                           memoIndirect* memo = nullptr);
  // The same into `plaintext` (exactly one block's plaintext), the sealed
  // bytes read into a buffer of the calling thread's own.
  base::Error readBlockInto(const base::Context& ctx, base::ByteView adresse, base::ByteView cle,
                            std::span<uint8_t> plaintext);
  // Block `index`'s full plaintext with `chunk` laid in at `position`.
  base::Result<base::Bytes> blockPayload(const base::Context& ctx, const inode::Inode& ino,
                                         base::ByteView kFile, uint64_t index, size_t position,
                                         base::ByteView chunk);
  // Copy-on-write through one indirect tree; gives the new top address.
  base::Result<base::Bytes> setIndirect(const base::Context& ctx, formatter& f, base::ByteView top,
                                        uint64_t generation, std::span<const int64_t> chemin,
                                        base::ByteView adresse);
  // setIndirect for several leaves at once (ascending, sharing their first
  // d indices), from the block at `top` at depth d: each changed block
  // is written once.
  // With `keep`, the changed blocks are kept in memory for that file and
  // level instead of written (deferred_inodes.h); without it, a kept block
  // met is refused, since a sealed block never names one.
  struct keptPlace {
    uint64_t nodeID = 0;
    uint8_t level = 0;  // 1-3
  };
  base::Result<base::Bytes> rewriteIndirect(const base::Context& ctx, formatter& f,
                                            base::ByteView top, uint64_t generation, size_t d,
                                            std::span<const indirectLeaf> leaves,
                                            memoIndirect* memo, const keptPlace* keep = nullptr);
  base::Error resize(const base::Context& ctx, formatter& f, inode::Inode& ino, uint64_t nodeID,
                     uint64_t taille);
  base::Error zeroTail(const base::Context& ctx, formatter& f, inode::Inode& ino, uint64_t nodeID,
                       uint64_t taille);

  engine& e_;
};

}  // namespace velmorfs::volume
