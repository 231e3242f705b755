#pragma once

// Directories whose new names are not sealed yet. A creation changes its
// parent's entry block, index page and inode; sealing those three blocks
// at every creation costs three seals and three addresses per name, and
// only the last version of each is ever published. A creation therefore
// changes the parent here, in memory, and the directory is sealed once,
// when a publication, a durability point or another kind of change needs
// it (engine::sealDeferred).
//
// While a directory waits, the pending-inode cache names its inode by a
// provisional address, and its inode names its entry block and index page
// by two more: reads of the served tree find the three plaintexts here by
// those addresses, as they find a queued block. Provisional addresses never
// leave memory: nothing that is sealed, uploaded or journaled holds one.
// Once sealed, a directory's plaintexts stay readable here until the next
// publication, for a read that took the provisional address just before.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "crypto/primitives.h"
#include "inode/inode.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "store/store.h"
#include "volume/cache.h"

namespace velmorfs::volume {

class deferredDirectories {
 public:
  // A directory changed in memory since it was last sealed.
  struct directory {
    directory() = default;
    directory(const directory&) = delete;
    directory& operator=(const directory&) = delete;

    uint64_t generation = 0;  // of the writer that changed it last
    inode::Inode inode;       // Direct[0] and DirIndex name the provisional blocks
    namespace_::EntryBlock entries;
    namespace_::IndexPage index;
    size_t entriesSize = 0;  // the entry block's size on store
    // The directory's index key's HMAC states (wiped by their last holder).
    std::shared_ptr<const crypto::HMACSHA256Key> kDir;
  };
  // What sealing one directory needs, copied out under the lock.
  struct toSeal {
    uint64_t generation = 0;
    inode::Inode inode;
    base::Bytes entries;  // plaintexts
    base::Bytes index;
  };

  // At most `capacity` directories are held, waiting or sealed.
  explicit deferredDirectories(size_t capacity = 32) : capacity_(capacity) {}

  // The provisional addresses of a directory's inode, entry block and
  // index page.
  static store::Address inodeAddress(uint64_t nodeID);
  static store::Address entriesAddress(uint64_t nodeID);
  static store::Address indexAddress(uint64_t nodeID);
  static bool isProvisional(base::ByteView addr);
  // The provisional address of the n-th inode-table page kept in memory by
  // the engine (waitingPages), and n back from one.
  static store::Address pageAddress(uint64_t n);
  static std::optional<uint64_t> pageNumber(base::ByteView addr);
  // The provisional address of a file's inode kept in memory
  // (deferred_inodes.h), and the NodeID back from one.
  static store::Address keptInodeAddress(uint64_t nodeID);
  static std::optional<uint64_t> keptInodeNumber(base::ByteView addr);
  // The provisional address of a file's indirect block kept in memory
  // (deferred_inodes.h): one per place in the file's tree (its level 1-3
  // and the indices of the blocks above it, at most two), and the NodeID
  // back from one.
  static store::Address keptIndirectAddress(uint64_t nodeID, uint8_t level,
                                            std::span<const int64_t> above);
  static std::optional<uint64_t> keptIndirectNumber(base::ByteView addr);

  // The plaintext at a provisional address, or null.
  Plaintext read(base::ByteView addr);
  // The inode held at a directory's provisional inode address, as read
  // would give it parsed.
  std::optional<inode::Inode> inodeAt(base::ByteView addr) const;
  // The name's NodeID when the directory waits here (ErrNameNotFound
  // when absent, the name's error when invalid); nullopt otherwise.
  std::optional<base::Result<uint64_t>> lookup(uint64_t dir, std::string_view name) const;

  bool waiting(uint64_t dir) const;
  // Whether one more directory can wait without sealing the others first;
  // makes room by dropping sealed ones.
  bool roomForAnother();
  // The waiting directories, ascending.
  std::vector<uint64_t> waitingList() const;

  // Runs fn on the waiting directory `dir`, installing `fresh` first when
  // given (it replaces anything held for that NodeID); fn must not fail
  // half-way. The directory's plaintexts are built again on the next read.
  void change(uint64_t dir, std::unique_ptr<directory> fresh,
              const std::function<void(directory&)>& fn);
  // Gives fn(the waiting directory `dir`, or null when it does not wait),
  // run under the lock; fn only reads.
  template <class F>
  auto inspect(uint64_t dir, F&& fn) const {
    std::scoped_lock lock(mu_);
    auto it = dirs_.find(dir);
    const directory* d = it != dirs_.end() && it->second.waiting ? it->second.d.get() : nullptr;
    return std::forward<F>(fn)(d);
  }

  // Copies what sealing needs; error when a block no longer serialises.
  base::Result<toSeal> prepareSeal(uint64_t dir) const;
  // The directory is sealed: it no longer waits, its plaintexts stay
  // readable.
  void sealed(uint64_t dir);
  // Drops everything (a publication, an abandonment, a restore).
  void clear();

 private:
  struct held {
    std::unique_ptr<directory> d;
    bool waiting = true;
    // Built on demand by read, dropped at each change.
    Plaintext inodePlain, entriesPlain, indexPlain;
  };

  const size_t capacity_;
  mutable std::mutex mu_;  // leaf: guards dirs_
  std::map<uint64_t, held> dirs_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::volume
