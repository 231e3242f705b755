/*
 * Turns a byte offset in a file into a block index, an offset in that block and the path of
 * pointers leading there. The suite sets how many pointers a block holds, so the capacity and the
 * limits of each level both follow from it. Locate refuses offsets at or past MaxFileSize before
 * it computes a path.
 */
#include "extent/map.h"

#include "extent/errors.h"
#include "extent/indirect.h"

namespace velmorfs::extent {

std::string_view String(Level l) {
  switch (l) {
    case Level::Direct:
      return "direct";
    case Level::Indirect1:
      return "indirect1";
    case Level::Indirect2:
      return "indirect2";
    case Level::Indirect3:
      return "indirect3";
  }
  return "inconnu";
}

uint64_t MaxFileSize(const crypto::Suite& suite) {
  const auto p = static_cast<uint64_t>(PointersPerBlock(suite));
  return (kDirectBlocks + p + p * p + p * p * p) * kBlockSize;
}

base::Result<Location> Locate(const crypto::Suite& suite, uint64_t offset) {
  const uint64_t max = MaxFileSize(suite);
  if (offset >= max) {
    return base::Fail(base::Errorf("{}: {}, maximum {}", ErrOverCapacity, offset, max - 1));
  }
  const auto p = static_cast<uint64_t>(PointersPerBlock(suite));
  Location loc;
  loc.Block = offset / kBlockSize;
  loc.OffsetInBlock = offset % kBlockSize;
  const uint64_t b = loc.Block;
  const auto idx = [](uint64_t v) { return static_cast<int64_t>(v); };
  if (b < kDirectBlocks) {
    loc.Level = Level::Direct;
    loc.Path = {idx(b)};
  } else if (b < kDirectBlocks + p) {
    loc.Level = Level::Indirect1;
    loc.Path = {idx(b - kDirectBlocks)};
  } else if (b < kDirectBlocks + p + p * p) {
    // h counts from the first block of the level. With p = 1364, block 2740 gives h = 1364, so the
    // path is {1, 0}.
    const uint64_t h = b - kDirectBlocks - p;
    loc.Level = Level::Indirect2;
    loc.Path = {idx(h / p), idx(h % p)};
  } else {
    const uint64_t h = b - kDirectBlocks - p - p * p;
    loc.Level = Level::Indirect3;
    loc.Path = {idx(h / (p * p)), idx((h / p) % p), idx(h % p)};
  }
  return loc;
}

}  // namespace velmorfs::extent
