/*
 * Holds changed directories in memory and serves their inode, entry block and index page as
 * plaintexts, under made-up 48-byte addresses that encode a kind and a number. A change marks a
 * directory as waiting and drops its serialised blocks, which the next read builds again. To seal
 * one, the caller takes a copy with prepareSeal, then calls sealed, which only ends the waiting;
 * the entry stays readable until room is needed or everything is cleared. One mutex guards the
 * map. The page and kept-block addresses are only encoded and decoded here, and read finds nothing
 * under them.
 */
#include "volume/deferred_directories.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "namespace/directory.h"

namespace velmorfs::volume {

namespace {

// A provisional address: this tag, the block's kind and the NodeID. A
// block's real address is a SHA-384, which never begins with 32 bytes of
// 0xFF (a 2^-256 chance).
constexpr size_t kTagLen = 32;
// Keeps apart addresses that carry the same number, such as the inode and the index page of one
// directory.
enum kind : uint8_t {
  kInode = 1,
  kEntries = 2,
  kIndex = 3,
  kPage = 4,
  kKeptInode = 5,
  kKeptIndirect = 6
};

// Layout: the tag in bytes 0-31, the kind in byte 32, zeros in 33-39, and the number in 40-47,
// high byte first. NodeID 258 gives 1 in byte 46 and 2 in byte 47.
store::Address provisional(uint64_t nodeID, kind k) {
  store::Address a(48, 0);
  std::fill_n(a.begin(), kTagLen, uint8_t{0xFF});
  a[kTagLen] = k;
  for (int i = 0; i < 8; ++i) a[40 + i] = static_cast<uint8_t>(nodeID >> (56 - 8 * i));
  return a;
}

// The number a provisional address of kind k carries.
std::optional<uint64_t> numberOf(base::ByteView addr, kind k) {
  // The order matters: isProvisional also establishes the length of 48, without which reading the
  // kind and the number could run past the end.
  if (!deferredDirectories::isProvisional(addr) || addr[kTagLen] != k) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | addr[40 + i];
  return n;
}

}  // namespace

store::Address deferredDirectories::inodeAddress(uint64_t nodeID) {
  return provisional(nodeID, kInode);
}
store::Address deferredDirectories::entriesAddress(uint64_t nodeID) {
  return provisional(nodeID, kEntries);
}
store::Address deferredDirectories::indexAddress(uint64_t nodeID) {
  return provisional(nodeID, kIndex);
}

store::Address deferredDirectories::pageAddress(uint64_t n) { return provisional(n, kPage); }

std::optional<uint64_t> deferredDirectories::pageNumber(base::ByteView addr) {
  return numberOf(addr, kPage);
}

store::Address deferredDirectories::keptInodeAddress(uint64_t nodeID) {
  return provisional(nodeID, kKeptInode);
}

std::optional<uint64_t> deferredDirectories::keptInodeNumber(base::ByteView addr) {
  return numberOf(addr, kKeptInode);
}

store::Address deferredDirectories::keptIndirectAddress(uint64_t nodeID, uint8_t level,
                                                        std::span<const int64_t> above) {
  store::Address a = provisional(nodeID, kKeptIndirect);
  // Where the block sits in the file's tree: its level, its depth and the
  // indices above it (each below 2^16, the pointers of a block being fewer).
  a[kTagLen + 1] = level;
  // The depth keeps an empty path apart from a path of index 0, whose bytes would otherwise be the
  // same.
  a[kTagLen + 2] = static_cast<uint8_t>(above.size());
  // Two indices at most, in bytes 33 + 2 to 38, so the number from byte 40 on is never
  // overwritten. An index of 300 is stored as 1, 44.
  for (size_t i = 0; i < above.size() && i < 2; ++i) {
    a[kTagLen + 3 + 2 * i] = static_cast<uint8_t>(above[i] >> 8);
    a[kTagLen + 4 + 2 * i] = static_cast<uint8_t>(above[i]);
  }
  return a;
}

std::optional<uint64_t> deferredDirectories::keptIndirectNumber(base::ByteView addr) {
  return numberOf(addr, kKeptIndirect);
}

bool deferredDirectories::isProvisional(base::ByteView addr) {
  return addr.size() == 48 &&
         std::all_of(addr.begin(), addr.begin() + kTagLen, [](uint8_t b) { return b == 0xFF; });
}

// Serves sealed directories as well as waiting ones. The plaintext is shared with the cache, so a
// caller may go on using it after a change or a clear has dropped the cached one.
Plaintext deferredDirectories::read(base::ByteView addr) {
  if (!isProvisional(addr)) return nullptr;
  uint64_t nodeID = 0;
  for (int i = 0; i < 8; ++i) nodeID = (nodeID << 8) | addr[40 + i];
  const uint8_t k = addr[kTagLen];

  std::scoped_lock lock(mu_);
  auto it = dirs_.find(nodeID);
  if (it == dirs_.end()) return nullptr;
  held& h = it->second;
  const directory& d = *h.d;
  // Built once per change: a listing or lookup after a burst of creations
  // serialises the block once.
  const auto build = [](Plaintext& cache, const auto& value) -> Plaintext {
    if (cache == nullptr) {
      base::Result<base::Bytes> p = value.Marshal();
      // A failure leaves the cache empty, so the next read tries again.
      if (!p) return nullptr;
      cache = std::make_shared<const base::Bytes>(std::move(*p));
    }
    return cache;
  };
  switch (k) {
    case kInode:
      return build(h.inodePlain, d.inode);
    case kEntries:
      return build(h.entriesPlain, d.entries);
    case kIndex:
      return build(h.indexPlain, d.index);
    default:
      return nullptr;
  }
}

// Returns a copy made under the lock, which saves the caller from serialising and parsing the
// inode.
std::optional<inode::Inode> deferredDirectories::inodeAt(base::ByteView addr) const {
  const std::optional<uint64_t> n = numberOf(addr, kInode);
  if (!n) return std::nullopt;
  std::scoped_lock lock(mu_);
  auto it = dirs_.find(*n);
  if (it == dirs_.end()) return std::nullopt;
  return it->second.d->inode;
}

// The two layers differ: nullopt means the directory does not wait here and the caller must look
// elsewhere, while a failed result inside is the final answer for this name.
std::optional<base::Result<uint64_t>> deferredDirectories::lookup(uint64_t dir,
                                                                  std::string_view name) const {
  std::scoped_lock lock(mu_);
  auto it = dirs_.find(dir);
  if (it == dirs_.end() || !it->second.waiting) return std::nullopt;
  const directory& d = *it->second.d;
  // As Directory::Lookup does, on the waiting blocks.
  base::Result<namespace_::IndexKey> key = namespace_::DeriveIndexKey(*d.kDir, name);
  if (!key) return base::Result<uint64_t>(base::Fail(key.error()));
  return namespace_::FindName(d.entries, d.index, *key, name);
}

bool deferredDirectories::waiting(uint64_t dir) const {
  std::scoped_lock lock(mu_);
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second.waiting;
}

bool deferredDirectories::roomForAnother() {
  std::scoped_lock lock(mu_);
  if (dirs_.size() < capacity_) return true;
  // Drops all the sealed directories at once, and only when full. With 32 held of which 5 are
  // sealed, 27 remain and there is room; with 32 waiting, nothing goes and the answer is false.
  std::erase_if(dirs_, [](const auto& kv) { return !kv.second.waiting; });
  return dirs_.size() < capacity_;
}

std::vector<uint64_t> deferredDirectories::waitingList() const {
  std::scoped_lock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [nodeID, h] : dirs_) {
    if (h.waiting) out.push_back(nodeID);
  }
  return out;
}

void deferredDirectories::change(uint64_t dir, std::unique_ptr<directory> fresh,
                                 const std::function<void(directory&)>& fn) {
  std::scoped_lock lock(mu_);
  // Creates an empty entry when the directory is not held. The caller must then pass fresh, since
  // fn is run on *h.d.
  held& h = dirs_[dir];
  if (fresh != nullptr) h.d = std::move(fresh);
  h.waiting = true;
  // Runs with mu_ held, and the mutex is not recursive: fn must not call back into this object.
  fn(*h.d);
  h.inodePlain = h.entriesPlain = h.indexPlain = nullptr;
}

// Both blocks and the inode are copied under one lock, so they belong to the same version. The
// directory still waits afterwards; the caller must let no change in before it calls sealed, which
// ends the waiting whatever the version.
base::Result<deferredDirectories::toSeal> deferredDirectories::prepareSeal(uint64_t dir) const {
  std::scoped_lock lock(mu_);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return base::Fail(base::Errorf("volume: repertoire {} non differe", dir));
  const directory& d = *it->second.d;
  toSeal s;
  s.generation = d.generation;
  s.inode = d.inode;
  VELMORFS_ASSIGN_OR_RETURN(s.entries, d.entries.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(s.index, d.index.Marshal());
  return s;
}

void deferredDirectories::sealed(uint64_t dir) {
  std::scoped_lock lock(mu_);
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) it->second.waiting = false;
}

void deferredDirectories::clear() {
  std::scoped_lock lock(mu_);
  dirs_.clear();
}

}  // namespace velmorfs::volume
