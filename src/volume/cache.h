#pragma once

// The volume's in-memory caches, built empty with the volume and never
// persisted. Each cache has its own lock, a leaf: nothing else is taken and
// nothing is called while it is held. File content is never cached.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "commit/superblock.h"
#include "keyring/provider.h"
#include "volume/address_keys.h"

namespace velmorfs::volume {

// Capacities of the caches; tests use small ones.
inline constexpr size_t kStructureCapacity = 2048;
// Of those, the most recently used kept as whole plaintexts; the others
// keep only their bytes before the zero tail. Most structure blocks (an
// inode, a small directory's entry block or index page) are a few hundred
// bytes and 64 KiB of zeros: held whole, a full cache was half the
// daemon's memory. Above the lookups' working set and the parsed blocks'
// capacity, so that a descent or a listing meets whole plaintexts.
inline constexpr size_t kStructureWholeKept = 256;
inline constexpr size_t kRecentCapacity = 128;
inline constexpr size_t kSuperblockCapacity = 16384;
// Parsed structure blocks (parsed_blocks.h): at most ~60 MiB with every
// block filled to its last byte, a few MiB for directories of usual names.
inline constexpr size_t kParsedCapacity = 256;

// A shared, never-changed plaintext of a structure block.
using Plaintext = std::shared_ptr<const base::Bytes>;

// What the pending-inode cache holds for one NodeID.
struct entreeCache {
  base::Bytes addr;         // the inode block; 48 zero bytes: the NodeID was removed
  uint64_t generation = 0;  // the key generation to read it with
};

// For every NodeID changed since the last publication, where its new inode
// block is. Unbounded: emptied at each publication.
class cacheInodes {
 public:
  // Records (a copy of) the address; an empty address is ignored.
  void poser(uint64_t nodeID, base::ByteView addr, uint64_t generation);
  // Records every address of one change at once, so that a reader sees all
  // of them or none: a new name never before its inode, a moved name in
  // exactly one of its two directories.
  void setAll(const std::map<uint64_t, base::Bytes>& changes, uint64_t generation);
  std::optional<entreeCache> lire(uint64_t nodeID) const;
  void vider();
  // Replaces every entry at once, so that no read meets the cache emptied
  // between the old entries and the new.
  void replace(std::unordered_map<uint64_t, entreeCache> entrees);

  // Called after every change, outside the lock (tests: a reader stopped
  // there). Set before the cache is shared.
  void afterChange(std::function<void()> fn) { afterChange_ = std::move(fn); }

 private:
  void change() const {
    if (afterChange_) afterChange_();
  }

  std::function<void()> afterChange_;
  mutable std::shared_mutex mu_;  // guards entrees_; leaf (readers share it)
  std::unordered_map<uint64_t, entreeCache> entrees_ VELMORFS_GUARDED_BY(mu_);
};

// Plaintexts of structure blocks, least recently used evicted first.
class cacheStructure {
 public:
  // At most `plafond` entries, of which `wholeKept` hold their whole
  // plaintext.
  explicit cacheStructure(size_t plafond, size_t wholeKept = kStructureWholeKept);

  // The plaintext, or null (a miss); a hit moves the entry to the front.
  // An entry that no longer holds its whole plaintext gives the one it
  // gave last while a reader still holds it, else its bytes in a new one,
  // zeros after them to the plaintext's length.
  Plaintext lire(base::ByteView adresse);
  // Keeps the plaintext as given; an address already present only moves
  // to the front and keeps its first plaintext. Empty address or plaintext:
  // nothing.
  void poser(base::ByteView adresse, Plaintext plaintext);
  void retirer(base::ByteView adresse);

  struct Stats {
    uint64_t succes = 0;
    uint64_t manques = 0;
    size_t entrees = 0;
  };
  Stats stats() const;
  // Notes that a trace saw `total` hits and misses; false when the last
  // trace saw the same total (nothing happened since).
  bool noteTrace(uint64_t total);
  // Bytes of plaintext the cache keeps alive: the whole plaintexts it
  // holds and the kept beginnings of the others.
  size_t heldBytes() const;

 private:
  struct entreeStructure {
    std::string adresse;
    // The bytes before the plaintext's zero tail, or the whole plaintext
    // itself when its tail is short.
    Plaintext debut;
    size_t taille = 0;  // the plaintext's length
    // Held while the entry is among the wholeKept most recent.
    Plaintext plaintext;
    // The whole plaintext last given: a reader holding it gets the same
    // object again (parsed forms are kept per plaintext object).
    std::weak_ptr<const base::Bytes> given;
  };
  using entries = std::list<entreeStructure>;

  // Holds `whole` in `it`, an entry of shortened_, and moves it to the
  // front; the least recent whole entry beyond wholeKept_ lets its whole
  // plaintext go.
  void holdWholeLocked(entries::iterator it, Plaintext whole) VELMORFS_REQUIRES(mu_);
  void dropLocked(entries::iterator it, bool whole) VELMORFS_REQUIRES(mu_);

  mutable std::mutex mu_;  // guards every field below but the constants; leaf
  // The entries, most recently used first: wholeOrder_ (holding their
  // whole plaintext) then shortenedOrder_.
  entries wholeOrder_ VELMORFS_GUARDED_BY(mu_);
  entries shortenedOrder_ VELMORFS_GUARDED_BY(mu_);
  AddressMap<entries::iterator> index_ VELMORFS_GUARDED_BY(mu_);
  const size_t plafond_;
  const size_t wholeKept_;
  uint64_t succes_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t manques_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t tracesRendues_ VELMORFS_GUARDED_BY(mu_) = 0;
};

// Parsed superblocks without their signature, first in first out.
class cacheSuperblocs {
 public:
  explicit cacheSuperblocs(size_t taille);

  // Keeps a copy without its signature, with the generation that opened
  // it; an address already present changes nothing.
  void poser(base::ByteView adresse, const commit::Superblock& sb, uint64_t generation);
  // A new copy of the cached superblock (empty signature). With a key
  // provider, an entry counts only while the provider still gives the tree
  // key of its generation.
  std::optional<commit::Superblock> lire(base::ByteView adresse, keyring::Provider* cles);
  void retirer(base::ByteView adresse);
  bool connu(base::ByteView adresse) const;

 private:
  struct entreeSuperbloc {
    std::shared_ptr<const commit::Superblock> sb;
    uint64_t gen = 0;
  };

  mutable std::mutex mu_;  // guards carte_ and ordre_; leaf
  const size_t taille_;
  std::unordered_map<std::string, entreeSuperbloc> carte_ VELMORFS_GUARDED_BY(mu_);
  std::list<std::string> ordre_ VELMORFS_GUARDED_BY(mu_);  // insertion order, oldest first
};

}  // namespace velmorfs::volume
