#pragma once

// The container's root reference as a publication sees it: the address of
// the current superblock and a sequence that every swap moves on.

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::commit {

struct RootValue {
  base::Bytes Addr;  // the current superblock
  uint64_t Sequence = 0;
  bool operator==(const RootValue&) const = default;
};

// The daemon implements it over the store and keeps a context of its own,
// so the calls take none.
class RootRef {
 public:
  virtual ~RootRef() = default;
  // Replaces the root with `addr` only when its sequence is still
  // `expected`, and gives the sequence after the swap. A refusal because the
  // sequence moved is an error (ErrModifiedRoot, or the store's own).
  [[nodiscard]] virtual base::Result<uint64_t> CompareAndSwap(uint64_t expected,
                                                              base::ByteView addr) = 0;
  // The current root and its sequence.
  [[nodiscard]] virtual base::Result<RootValue> Read() = 0;
};

}  // namespace velmorfs::commit
