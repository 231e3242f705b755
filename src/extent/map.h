#pragma once

// Where a file's 64 KiB block lives: blocks 0 to 11 in the inode's direct
// pointers, then P = PointersPerBlock blocks under Indirect1, P^2 under
// Indirect2 and P^3 under Indirect3.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/suite.h"

namespace velmorfs::extent {

inline constexpr uint64_t kBlockSize = 65536;
inline constexpr uint64_t kDirectBlocks = 12;

enum class Level : uint8_t {
  Direct = 0,
  Indirect1 = 1,
  Indirect2 = 2,
  Indirect3 = 3,
};

// "direct", "indirect1", "indirect2", "indirect3", or "inconnu".
std::string_view String(Level l);

struct Location {
  uint64_t Block = 0;          // block index in the file
  uint64_t OffsetInBlock = 0;  // 0 to 65,535
  extent::Level Level = Level::Direct;
  // One index for levels 0 and 1, two for level 2, three for level 3; the
  // first selects a pointer in the block named by the inode's pointer of
  // that level (the direct pointer itself at level 0).
  std::vector<int64_t> Path;
  bool operator==(const Location&) const = default;
};

// Capacity of a file in bytes: (12 + P + P^2 + P^3) * 65,536.
uint64_t MaxFileSize(const crypto::Suite& suite);

// The block holding byte `offset` and the path of indices that reaches it.
base::Result<Location> Locate(const crypto::Suite& suite, uint64_t offset);

}  // namespace velmorfs::extent

template <>
struct fmt::formatter<velmorfs::extent::Level> : fmt::formatter<std::string_view> {
  auto format(velmorfs::extent::Level l, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velmorfs::extent::String(l), ctx);
  }
};
