// The conflict copy of a regular file: this device's version kept as a new
// file with its own NodeID and key, sharing no block with the file. The
// keys of both live no longer than the copy's queueing.

#include <utility>

#include "crypto/derive.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/write_queue.h"

namespace velmorfs::volume {
namespace {

// The key of block `index` of file `nodeID`, as a secret.
base::Result<base::Secret> copyBlockKey(const Config& cfg, base::ByteView kFile, uint64_t nodeID,
                                        uint64_t index, uint64_t blockGeneration) {
  VELMORFS_ASSIGN_OR_RETURN(
      crypto::Derived k,
      crypto::DeriveBlockKey(*cfg.Suite, kFile, cfg.Salt, nodeID, index, blockGeneration));
  base::Secret s{base::ByteView(k)};
  base::Wipe(k);
  return s;
}

}  // namespace

base::Result<std::pair<uint64_t, store::Address>> deviceSync::copier(const base::Context& ctx,
                                                                     formatter& f,
                                                                     const inode::Inode& notre) {
  if (notre.Type != inode::Type::File) return base::Fail(ErrCopyNotFile);
  VELMORFS_ASSIGN_OR_RETURN(const uint64_t c, e_.pub().prendreNodeIDReserve());
  VELMORFS_ASSIGN_OR_RETURN(base::Secret old, e_.files().fileKey(notre));
  base::Secret fresh(static_cast<size_t>(e_.cfg().Suite->KeyLen));
  e_.cfg().Random->Key(fresh.Mutable());
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes envelope,
                            e_.names().wrapFileKey(f.kTree.View(), c, fresh.View()));
  if (envelope.size() > inode::kWrappedKeyLen) {
    return base::Fail(base::Errorf("volume: cle enveloppee de {} octets, maximum {}",
                                   envelope.size(), inode::kWrappedKeyLen));
  }

  inode::Inode copiedInode = notre;
  copiedInode.NodeID = c;
  copiedInode.TreeGeneration = f.generation;
  copiedInode.LinkCount = 1;
  copiedInode.Direct = {};
  copiedInode.Indirect1.clear();
  copiedInode.Indirect2.clear();
  copiedInode.Indirect3.clear();
  copiedInode.WrappedKey = {};
  std::ranges::copy(envelope, copiedInode.WrappedKey.begin());

  const uint64_t blocs = (notre.RealSize + 65'535) / 65'536;
  for (uint64_t i = 0; i < blocs; ++i) {
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes a, e_.files().blockAddr(ctx, notre, i));
    if (a.empty()) continue;  // a hole stays a hole
    VELMORFS_ASSIGN_OR_RETURN(
        const base::Secret lue,
        copyBlockKey(e_.cfg(), old.View(), notre.NodeID, i, notre.BlockGeneration));
    VELMORFS_ASSIGN_OR_RETURN(base::Bytes plain, e_.files().readBlockWith(ctx, a, lue.View()));
    VELMORFS_ASSIGN_OR_RETURN(const base::Secret written,
                              copyBlockKey(e_.cfg(), fresh.View(), c, i, notre.BlockGeneration));
    auto b = f.writeContentBlockGenre(ctx, plain, written.View(), kDataKind);
    base::Wipe(plain);
    if (!b) return base::Fail(b.error());
    VELMORFS_TRY(e_.files().setBlockAddr(ctx, f, copiedInode, i, *b));
  }
  VELMORFS_ASSIGN_OR_RETURN(store::Address addr, f.writeInode(ctx, copiedInode));
  old.Wipe();
  fresh.Wipe();
  return std::pair{c, std::move(addr)};
}

}  // namespace velmorfs::volume
