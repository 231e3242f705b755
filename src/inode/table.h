#pragma once

// Inode-table page: one node of the B-tree that maps NodeIDs to inode-block
// addresses. A leaf (level 0) maps NodeIDs to inode addresses (48 zero bytes
// mark a deleted inode); an inner page maps each child's key, the smallest
// NodeID the child held when its entry was made, to the child's address.
//
// Plaintext (65,536 bytes, big-endian):
//   0   20  header: magic VLFSBTRE, layout 1, generation = TreeGeneration
//   20   1  level      21  3  reserved, zero      24  4  entry count n
//   28 + 56*i   8  NodeID of entry i      36 + 56*i  48  address of entry i
//   28 + 56*n   zeros to the end
// Capacity: (65,536 - 28) / (AddressLen + 8) = 1,169 entries.
//
// The allocator holds the NodeID below which this device considers every
// NodeID taken; it is read, never advanced in place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"

namespace velmorfs::inode {

inline constexpr size_t kPageHeaderSize = 28;
// The root directory's NodeID, the lowest an allocator gives.
inline constexpr uint64_t kRootNodeID = 3;

// Entries a page holds with that suite's addresses (1,169 with 48 bytes).
size_t PageCapacity(const crypto::Suite& suite);

// An entry's address, held inside the entry when it is no longer than
// the default suite's (48 bytes) and on the heap otherwise. A page holds
// over a thousand entries: with an allocation per address, every copy of a
// page (an insertion copies the leaf it changes) and every page freed cost
// more than the rest of the insertion.
class EntryAddress {
 public:
  static constexpr size_t kInline = 48;

  EntryAddress() = default;
  // Implicit: an entry's address is set from any address.
  EntryAddress(base::ByteView bytes) { assign(bytes); }
  EntryAddress(const base::Bytes& bytes) { assign(bytes); }
  EntryAddress(const EntryAddress& other) { copy(other); }
  EntryAddress(EntryAddress&& other) noexcept { take(other); }
  EntryAddress& operator=(const EntryAddress& other) {
    if (this != &other) copy(other);
    return *this;
  }
  EntryAddress& operator=(EntryAddress&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  ~EntryAddress() = default;

  const uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  // A copy as bytes, for the callers that keep an address on its own.
  operator base::Bytes() const { return base::Bytes(begin(), end()); }

  bool operator==(const EntryAddress& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
  }

 private:
  void assign(base::ByteView bytes) {
    if (bytes.size() <= kInline) {
      // The bytes may be this address's own: moved before the heap goes.
      if (!bytes.empty()) std::memmove(inline_.data(), bytes.data(), bytes.size());
      heap_.reset();
    } else {
      auto fresh = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
      std::memcpy(fresh.get(), bytes.data(), bytes.size());
      heap_ = std::move(fresh);
    }
    size_ = bytes.size();
  }
  // Copies and moves take the whole inline array, a fixed length the
  // compiler copies in a few instructions: a page's entries are copied and
  // moved a thousand at a time.
  void copy(const EntryAddress& other) {
    if (other.heap_) {
      assign(other);
      return;
    }
    inline_ = other.inline_;
    heap_.reset();
    size_ = other.size_;
  }
  void take(EntryAddress& other) noexcept {
    inline_ = other.inline_;
    heap_ = std::move(other.heap_);
    size_ = std::exchange(other.size_, 0);
  }

  size_t size_ = 0;
  std::array<uint8_t, kInline> inline_{};
  std::unique_ptr<uint8_t[]> heap_;
};

struct Entry {
  uint64_t NodeID = 0;
  EntryAddress Addr;
  bool operator==(const Entry&) const = default;
};

struct PageSearch {
  size_t Position = 0;  // first entry whose NodeID is not below the one sought
  bool Found = false;   // that entry holds the NodeID itself
};

struct Page {
  uint64_t TreeGeneration = 0;
  uint8_t Level = 0;
  std::vector<Entry> Entries;  // strictly increasing by NodeID

  // Lower-bound binary search over Entries.
  PageSearch Search(uint64_t nodeID) const;
  bool IsLeaf() const { return Level == 0; }
  bool IsFull(const crypto::Suite& suite = crypto::DefaultSuite()) const;

  // Puts a copy of `addr` under `nodeID` at its ordered place; a failure
  // leaves the page unchanged.
  base::Error Insert(const crypto::Suite& suite, uint64_t nodeID, base::ByteView addr);
  // Splits a full page while inserting one more entry: this page keeps the
  // left part and the right page is returned. When the new NodeID is above
  // every entry, this page stays as it is and the right page holds only the
  // new entry. The caller files the right page under its first NodeID. A
  // failure after the division leaves both pages divided; the caller drops
  // them.
  base::Result<Page> Split(const crypto::Suite& suite, uint64_t nodeID, base::ByteView addr);

  // The 65,536-byte plaintext. The order of the entries is not checked.
  base::Result<base::Bytes> Marshal(const crypto::Suite& suite) const;

  bool operator==(const Page&) const = default;
};

// An empty page.
Page NewPage(uint64_t generation, uint8_t level);

// Strict parser: the first failure is returned and no page with it. The
// level is taken as it is; bytes after the last entry are not examined.
base::Result<Page> UnmarshalPage(const crypto::Suite& suite, base::ByteView plaintext);

class Allocator {
 public:
  // `next` is raised to kRootNodeID when smaller.
  explicit Allocator(uint64_t next);
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // The NodeID below which every NodeID is taken; nothing is reserved.
  uint64_t Peek() const;

 private:
  mutable std::mutex mu_;  // guards next_; leaf lock
  uint64_t next_ VELMORFS_GUARDED_BY(mu_);
};

// The volume builds a new allocator whenever it adopts a superblock whose
// NextNodeID is higher, and shares it with the publication protocol.
std::unique_ptr<Allocator> NewAllocatorFrom(uint64_t nodeID);

}  // namespace velmorfs::inode
