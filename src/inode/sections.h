#pragma once

// The typed sections of an inode's variable zone.
//
// Variable zone (from offset 944 of the inode's plaintext, big-endian):
//   0  4  number of sections
//   then each section: 2 type, 4 length L, L data
// Data by type: acl opaque (<= 16,384); streams and xattrs a blob list
// (4 count, then per blob 2 name length, name, 4 value length, value;
// <= 16,384 in all); dir-index the index page's address then one depth
// byte; any other type opaque and kept as it is.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace velmorfs::inode {

enum class SectionType : uint16_t {
  ACL = 1,
  Streams = 2,
  Xattrs = 3,
  DirIndex = 4,
  Retention = 256,
  LegalHold = 257,
  Classification = 258,
};

// "acl", "streams", ..., or "inconnu-0x%04X" for a type without a name.
std::string String(SectionType t);

// A section of a type this system does not interpret, held byte for byte.
struct Section {
  SectionType Type{};
  base::Bytes Data;
  bool operator==(const Section&) const = default;
};

// One alternate stream or one extended attribute.
struct NamedBlob {
  std::string Name;
  base::Bytes Value;
  bool operator==(const NamedBlob&) const = default;
};

// Root of a directory's name index.
struct DirIndexRoot {
  base::Bytes Addr;
  uint8_t Depth = 1;
  bool operator==(const DirIndexRoot&) const = default;
};

inline constexpr size_t kMaxACL = 16384;
inline constexpr size_t kMaxBlobList = 16384;
inline constexpr size_t kMaxNameLen = 1020;

}  // namespace velmorfs::inode

template <>
struct fmt::formatter<velmorfs::inode::SectionType> : fmt::formatter<std::string_view> {
  auto format(velmorfs::inode::SectionType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velmorfs::inode::String(t), ctx);
  }
};
