#pragma once

// The inodes of files changed since they were last sealed. A small file is
// created, written and closed within moments, and a large one is written in
// many calls: each step rewrote the file's inode, and only its last version
// is ever published or journaled, so sealing and addressing every version
// cost a block's seal and hash per step for nothing. A creation, a write or
// an attribute change of a file therefore keeps the new inode here, in
// memory, under a provisional address (deferredDirectories::keptInodeAddress)
// that the pending-inode cache, the pending inode table and the in-memory
// journal name; reads of the served tree find it here. Before the journal
// or the table leaves memory (engine::sealKeptInodes), the kept inodes are
// sealed together, and each provisional address is replaced by the file's
// latest real address (an inode sealed then, or a removal). An inode stays
// readable here until the next publication, for a read that took its
// provisional address just before.
//
// A file's indirect blocks changed by its writes are kept the same way: a
// large file written in many calls rewrote its last indirect block and the
// block above it at every call, each sealed and hashed one after the other,
// and only the last version is ever published. Each kept block sits under
// the provisional address of its place in the file's tree
// (deferredDirectories::keptIndirectAddress), which the kept inode or the
// kept block above it names. They are sealed, children first, just before
// the inode that names them (engine::sealKeptIndirect), and stay readable
// across the next publication, for a read that took them just before.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"
#include "extent/indirect.h"
#include "inode/inode.h"
#include "volume/cache.h"

namespace velmorfs::volume {

class deferredInodes {
 public:
  // A file's inode and the generation whose key will seal it.
  struct kept {
    uint64_t generation = 0;
    inode::Inode inode;
  };

  // The inode a change of the file is about to record; it replaces what
  // an earlier change staged and did not record.
  void stage(uint64_t nodeID, uint64_t generation, inode::Inode ino);
  // The change is recorded: its staged inode becomes the file's kept one.
  void recorded(uint64_t nodeID);
  // The plaintext at a provisional address of a kept inode, or null;
  // serialised on the first read of each version.
  Plaintext read(base::ByteView addr);
  // The kept inode of nodeID (never one only staged).
  std::optional<kept> get(uint64_t nodeID) const;
  // The inode kept at a provisional address, as read would give it
  // parsed.
  std::optional<inode::Inode> inodeAt(base::ByteView addr) const;
  // The kept inodes whose provisional address may still be recorded,
  // ascending.
  std::vector<uint64_t> unresolved() const;
  // Its provisional address is no longer recorded anywhere that leaves
  // memory; it stays readable.
  void resolved(uint64_t nodeID);
  // Drops everything (a publication, an abandonment, a restore).
  void clear();
  // Changes whenever nodeID's kept blocks may stop being those of an inode
  // read before (a clear, a sealing of its tree): a later write then
  // stages blocks of another version of the file at the same addresses, or
  // none at all.
  uint64_t treeVersion(uint64_t nodeID) const;

  // --- The files' kept indirect blocks ---
  // An indirect block as recorded, and the generation whose key seals it.
  struct keptBlock {
    uint64_t generation = 0;
    std::shared_ptr<const extent::IndirectBlock> block;
  };
  // The block a change of nodeID is about to record at `addr` (one of its
  // provisional addresses); it replaces what was staged there.
  void stageIndirect(uint64_t nodeID, base::ByteView addr, uint64_t generation,
                     extent::IndirectBlock block);
  // The block a change goes on from at `addr`: what it staged there (taken
  // out), else a copy of the recorded one; nullopt when none is kept.
  std::optional<extent::IndirectBlock> takeIndirect(base::ByteView addr);
  // Drops what changes of nodeID staged and did not record.
  void dropStaged(uint64_t nodeID);
  // The recorded block at `addr`, or nullopt.
  std::optional<keptBlock> indirectAt(base::ByteView addr);
  // The plaintext of the recorded block at `addr`, or null; serialised on
  // the first read of each version.
  Plaintext readIndirect(base::ByteView addr, const crypto::Suite& suite);
  // The kept inode of nodeID names its sealed indirect trees (Indirect1,
  // 2, 3) instead of kept blocks; its kept blocks stay readable.
  void replaceTops(uint64_t nodeID, std::array<base::Bytes, 3> tops);

 private:
  struct held {
    std::optional<kept> k;
    std::optional<kept> staged;
    bool resolved = false;
    Plaintext plain;  // of k, built on the first read
  };
  struct heldBlock {
    keptBlock recorded;  // null block: only staged so far
    std::optional<extent::IndirectBlock> staged;
    uint64_t stagedGeneration = 0;
    Plaintext plain;  // of recorded, built on the first read
  };

  // Orders addresses, found by a view of their bytes.
  struct byBytes {
    using is_transparent = void;
    bool operator()(base::ByteView a, base::ByteView b) const {
      return std::ranges::lexicographical_compare(a, b);
    }
  };

  mutable std::mutex mu_;  // leaf: guards everything below
  std::map<uint64_t, held> inodes_ VELMORFS_GUARDED_BY(mu_);
  using blocksByFile = std::map<uint64_t, std::map<base::Bytes, heldBlock, byBytes>>;
  // The held block at a kept indirect address in `from`, or null.
  static heldBlock* find(blocksByFile& from, base::ByteView addr);

  // NodeID -> provisional address -> block.
  blocksByFile blocks_ VELMORFS_GUARDED_BY(mu_);
  // The blocks dropped by the last clear, still read (never changed or
  // sealed): a read that took a kept inode before a publication goes on
  // down its tree after it.
  blocksByFile previous_ VELMORFS_GUARDED_BY(mu_);
  // Stamps of treeVersion, from one counter: the last clear, and the last
  // sealing of each file's tree since.
  uint64_t stamp_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t clearedAt_ VELMORFS_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, uint64_t> sealedAt_ VELMORFS_GUARDED_BY(mu_);
};

// Whether the inode names a kept indirect block as one of its trees' tops.
bool namesKeptIndirect(const inode::Inode& ino);
// A kept block met where a sealed one must be (a sealed block never names
// one kept in memory), at depth d of a tree.
base::Error errKeptIndirectUnsealed(size_t d);

}  // namespace velmorfs::volume
