#pragma once

// Directory entry block: the names of one directory as an array of slots.
// A slot keeps its number for the life of the block (the index page points
// at it), so a removed name leaves a tombstone (NodeID 0) behind.
//
// Plaintext (65,536 bytes):
//   0   20  header: magic VLFSDIRE, layout 1, generation
//   20   4  number of slots, tombstones included
//   24   4  number of live slots (NodeID not 0)
//   28      slots, packed in slot order; then zeros
// Slot (12 + n bytes):
//   0    8  NodeID (0 = tombstone)     8  1  type     9  1  reserved, zero
//   10   2  name length n (at most 1,020)   12  n  name, stored form

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::namespace_ {

// Type of an entry, the inode's type values. 3 and 4 are valid but never
// created here; a tombstone made by MarkDeleted has type 0.
using Type = uint8_t;
inline constexpr Type kTypeFile = 1;
inline constexpr Type kTypeDir = 2;
inline constexpr Type kTypeMax = 4;

inline constexpr size_t kEntryBlockHeaderSize = 28;
inline constexpr size_t kSlotHeaderSize = 12;

struct Entry {
  uint64_t NodeID = 0;
  namespace_::Type Type = 0;
  std::string Name;  // stored form; empty in a tombstone

  bool IsDeleted() const { return NodeID == 0; }
  // Its size on store.
  size_t size() const { return kSlotHeaderSize + Name.size(); }

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct EntryBlock {
  uint64_t TreeGeneration = 0;
  std::vector<Entry> Entries;  // a slot's number is its index

  // Adds a live slot at the end and returns its number. The name is stored
  // in its normalized form. Capacity is not checked here: Marshal refuses a
  // block that no longer fits.
  base::Result<uint64_t> Append(uint64_t nodeID, namespace_::Type type, std::string_view name);
  // Turns a live slot into a tombstone; other slots keep their numbers.
  base::Error MarkDeleted(uint64_t slot);
  // The content of a live slot.
  base::Result<Entry> Get(uint64_t slot) const;
  // The live slot itself, in place; null for a tombstone or a slot out of
  // range (a stale index candidate).
  const Entry* LiveAt(uint64_t slot) const;
  size_t LiveCount() const;
  // Copies of the live entries in slot order.
  std::vector<Entry> Live() const;
  // The 65,536-byte plaintext.
  base::Result<base::Bytes> Marshal() const;
};

EntryBlock NewEntryBlock(uint64_t generation);

// Strict parser: the first failure is returned and no block with it.
base::Result<EntryBlock> UnmarshalEntryBlock(base::ByteView plaintext);

}  // namespace velmorfs::namespace_
