#pragma once

// Directory index page: 16-byte keys of case-folded names, sorted, pointing
// at slots of the directory's entry block (leaf, level 0) or at child pages
// (inner page, any other level). Names that differ only in case or
// normalization share a key; colliding keys sit side by side.
//
// Plaintext (65,536 bytes):
//   0   20  header: magic VLFSDIRX, layout 1, generation
//   20   1  level      21  3  reserved, zero      24  4  number of entries
//   28      entries in key order; then zeros
// Leaf entry, 24 bytes:  key (16), slot number (8)
// Inner entry, 64 bytes: key (16), child page address (48)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/primitives.h"

namespace velmorfs::namespace_ {

inline constexpr size_t kIndexKeyLen = 16;
using IndexKey = std::array<uint8_t, kIndexKeyLen>;

inline constexpr size_t kIndexPageHeaderSize = 28;
inline constexpr size_t kLeafEntrySize = 24;
inline constexpr size_t kInnerEntrySize = 64;
inline constexpr size_t kChildAddrLen = 48;
inline constexpr size_t kLeafCapacity = 2729;   // (65,536 - 28) / 24
inline constexpr size_t kInnerCapacity = 1023;  // (65,536 - 28) / 64

// The first 16 bytes of HMAC-SHA-256 of the name's folded form under the
// directory's index key. An invalid name fails with the errors of Normalize.
base::Result<IndexKey> DeriveIndexKey(base::ByteView dirIndexKey, std::string_view name);
// The same key from the directory key's HMAC states computed once: a
// lookup keyed anew each time spent most of its key's cost setting up the
// HMAC.
base::Result<IndexKey> DeriveIndexKey(const crypto::HMACSHA256Key& dirIndexKey,
                                      std::string_view name);

struct IndexEntry {
  IndexKey Key{};
  uint64_t Offset = 0;  // leaf: slot number in the entry block; inner: 0
  base::Bytes Addr;     // inner: the child page's address; leaf: empty

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct IndexSearch {
  size_t Position = 0;
  bool Found = false;
};

// Capacity of a page of that level.
size_t CapacityFor(uint8_t level);

struct IndexPage {
  uint64_t TreeGeneration = 0;
  uint8_t Level = 0;
  std::vector<IndexEntry> Entries;  // by key, non-decreasing

  bool IsFull() const { return Entries.size() >= CapacityFor(Level); }
  // The first position whose key is not less than `key`.
  IndexSearch Search(const IndexKey& key) const;
  // Inserts before any entry of an equal key; fails when the page is full.
  base::Error Insert(const IndexKey& key, uint64_t slot, base::Bytes addr = {});
  // Removes the entry of that key and slot number.
  base::Error Remove(const IndexKey& key, uint64_t slot);
  // The entries of that key, in page order, where they lie.
  std::span<const IndexEntry> Matching(const IndexKey& key) const;
  // Slot numbers of the entries of that key, in page order.
  std::vector<uint64_t> Candidates(const IndexKey& key) const;
  // The 65,536-byte plaintext.
  base::Result<base::Bytes> Marshal() const;
};

// An empty leaf of that generation.
IndexPage NewIndexPage(uint64_t generation);

// Strict parser: the first failure is returned and no page with it.
base::Result<IndexPage> UnmarshalIndexPage(base::ByteView plaintext);

}  // namespace velmorfs::namespace_
