#pragma once

// Superblocks and the store's blocks as this device reads them (bodies in
// mount.cc): each block fetched is checked against its address, each
// superblock opened with the newest key generation that opens it and kept
// in the superblock cache, and the store's history of published roots
// reused for a while as long as the head has not moved.
//
// Lock order: the history cache's lock (histoMu) is held across its store
// read, and its holder then asks for the head (the engine's muState); the
// superblock cache's lock is a leaf.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "commit/superblock.h"
#include "store/store.h"
#include "volume/cache.h"
#include "volume/config.h"

namespace velmorfs::volume {

class superblockReader {
 public:
  // The current head's address (empty: not mounted).
  using headFunc = std::function<base::Bytes()>;

  superblockReader(const Config& cfg, base::Clock& horloge, size_t capacity, headFunc tete);
  superblockReader(const superblockReader&) = delete;
  superblockReader& operator=(const superblockReader&) = delete;

  struct superblocOpen {
    commit::Superblock sb;
    uint64_t generation = 0;  // the one whose tree key opened it
    base::Bytes plaintext;
  };
  // Reads and opens a superblock through the superblock cache. One served
  // from the cache has an empty signature.
  base::Result<commit::Superblock> readSuperblock(const base::Context& ctx, base::ByteView addr);
  // Opens with the newest key generation that opens the block; a plaintext
  // that does not parse is an error, not a reason to try older ones.
  base::Result<superblocOpen> ouvrirSuperblocClair(base::ByteView sealed);
  // Fetches the superblocks of the store's history not yet cached.
  void prechargerSuperblocs(const base::Context& ctx);
  // The store's history of published roots (48-byte roots only, at most
  // 10,000, newest first), reused for 30 s while the head is unchanged.
  base::Result<std::vector<store::RacineConsignee>> racinesConsignees(const base::Context& ctx);

  // The sealed block at an address from the store, checked against that
  // address.
  base::Result<base::Bytes> readStoreBlock(const base::Context& ctx, base::ByteView addr);
  // The same into `sealed` (exactly one sealed block's size).
  base::Error readStoredBlockInto(const base::Context& ctx, base::ByteView addr,
                                  std::span<uint8_t> sealed);

  // The superblock cache (its own lock, a leaf).
  cacheSuperblocs& cache() { return cache_; }

 private:
  const Config& cfg_;
  base::Clock& horloge_;
  const headFunc head_;
  cacheSuperblocs cache_;

  std::mutex histoMu;  // guards the three fields below, held across the store read
  std::optional<base::TimePoint> lue_ VELMORFS_GUARDED_BY(histoMu);  // last successful read
  std::vector<store::RacineConsignee> racines_ VELMORFS_GUARDED_BY(histoMu);
  base::Bytes readHead_ VELMORFS_GUARDED_BY(histoMu);  // the head address at that read
};

}  // namespace velmorfs::volume
