#pragma once

// The inodes of new files, not sealed yet. A new file's inode is most often
// rewritten by its first write moments after its creation, and only that
// second version is ever published or journaled: sealing and addressing
// the first one cost a block's seal and hash per file for nothing. A
// creation therefore keeps the new inode here, in memory, under a
// provisional address (deferredDirectories::newInodeAddress) that the
// pending-inode cache, the pending inode table and the in-memory journal
// name; reads of the served tree find its plaintext here. Before the
// journal or the table leaves memory (engine::sealNewInodes), each such
// address is replaced by the file's latest recorded address, or, when
// nothing rewrote the inode since its creation, by the address of the
// inode sealed then. An inode stays readable here until the next
// publication, for a read that took its provisional address just before.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "inode/inode.h"
#include "volume/cache.h"

namespace velmorfs::volume {

class deferredInodes {
 public:
  // A new file's inode and the generation whose key will seal it.
  struct kept {
    uint64_t generation = 0;
    inode::Inode inode;
  };

  // Keeps the inode of a new file (it replaces anything kept for it).
  void hold(uint64_t nodeID, uint64_t generation, inode::Inode ino);
  // The plaintext at a provisional new-inode address, or null.
  Plaintext read(base::ByteView addr);
  // The kept inode of nodeID.
  std::optional<kept> get(uint64_t nodeID) const;
  // The inode kept at a provisional new-inode address, as read would give
  // it parsed.
  std::optional<inode::Inode> inodeAt(base::ByteView addr) const;
  // The kept inodes whose provisional address may still be recorded,
  // ascending.
  std::vector<uint64_t> unresolved() const;
  // Its provisional address is no longer recorded anywhere that leaves
  // memory; it stays readable.
  void resolved(uint64_t nodeID);
  // Drops everything (a publication, an abandonment, a restore).
  void clear();

 private:
  struct held {
    kept k;
    bool resolved = false;
    Plaintext plain;  // built on the first read
  };

  mutable std::mutex mu_;  // leaf: guards inodes_
  std::map<uint64_t, held> inodes_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::volume
