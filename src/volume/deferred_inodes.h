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

 private:
  struct held {
    std::optional<kept> k;
    std::optional<kept> staged;
    bool resolved = false;
    Plaintext plain;  // of k, built on the first read
  };

  mutable std::mutex mu_;  // leaf: guards inodes_
  std::map<uint64_t, held> inodes_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::volume
