#pragma once

// The inode: every file and directory is one, alone in one structure block.
//
// Fixed part, the first 944 bytes of the 65,536-byte plaintext (big-endian):
//   0   20  header: magic VLFSINOD, layout 1, generation = TreeGeneration
//   20   8  NodeID            28  1  type          29  3  reserved, zero
//   32   4  LinkCount         36  8  RealSize
//   44  12  Created   56 12 Modified   68 12 Changed   80 12 Accessed
//           (8 bytes signed seconds, 4 bytes nanoseconds each)
//   92   4  ModePOSIX   96 4 UID   100 4 GID   104 4 WindowsAtt
//   108  4  reserved, zero
//   112  8  BlockGeneration   120 72 WrappedKey   192 32 reserved, zero
//   224 576 twelve direct pointers, 48 bytes each (48 zero bytes = absent)
//   800 48 Indirect1   848 48 Indirect2   896 48 Indirect3
//   944 ..  variable zone (sections.h), then zeros up to 65,536

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "inode/sections.h"

namespace velmorfs::inode {

// 1 and 2 are what the system creates; 3 and 4 are valid too; 0 and values
// above 4 are refused.
enum class Type : uint8_t {
  File = 1,
  Directory = 2,
};

struct Timestamp {
  int64_t Seconds = 0;
  uint32_t Nanos = 0;
  bool operator==(const Timestamp&) const = default;

  // Whole seconds rounded down (also before 1970) and the nanoseconds left.
  static Timestamp From(base::TimePoint t);
};

inline constexpr size_t kFixedSize = 944;
inline constexpr size_t kZoneCapacity = 65536 - kFixedSize;  // 64,592
inline constexpr size_t kDirectPointers = 12;
inline constexpr size_t kAddressLen = 48;
inline constexpr size_t kWrappedKeyLen = 72;

struct Inode {
  uint64_t TreeGeneration = 0;
  uint64_t NodeID = 0;
  inode::Type Type{};
  uint32_t LinkCount = 0;
  uint64_t RealSize = 0;
  Timestamp Created;
  Timestamp Modified;
  Timestamp Changed;
  Timestamp Accessed;
  uint32_t ModePOSIX = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t WindowsAtt = 0;
  uint64_t BlockGeneration = 0;
  std::array<uint8_t, kWrappedKeyLen> WrappedKey{};
  // Addresses; an empty one is absent (a hole).
  std::array<base::Bytes, kDirectPointers> Direct;
  base::Bytes Indirect1;
  base::Bytes Indirect2;
  base::Bytes Indirect3;
  base::Bytes ACL;
  std::vector<NamedBlob> Streams;
  std::vector<NamedBlob> Xattrs;
  std::optional<DirIndexRoot> DirIndex;
  // Sections of other types, written back after the known ones.
  std::vector<Section> Unknown;

  // The rules a record must meet to be written.
  base::Error Validate() const;
  // The full 65,536-byte plaintext.
  base::Result<base::Bytes> Marshal() const;

  bool operator==(const Inode&) const = default;
};

// A new record: LinkCount 1, the four times set to `now`, all else zero.
Inode New(uint64_t generation, uint64_t nodeID, Type type, Timestamp now);

// Strict parser; bytes from 944 on are the variable zone.
base::Result<Inode> Unmarshal(base::ByteView plaintext);

}  // namespace velmorfs::inode
