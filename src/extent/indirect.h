#pragma once

// Indirect block: up to PointersPerBlock child addresses, holes where no
// block is named.
//
// In the 65,536-byte plaintext (big-endian):
//   0   20  header: magic VLFSIND1, layout 1, generation = TreeGeneration
//   20   4  number n of pointers (at most PointersPerBlock)
//   24  48n pointers, pointer i at 24 + 48i; 48 zero bytes = hole
//   then zeros up to 65,536

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/suite.h"

namespace velmorfs::extent {

// (65,536 - 24) / AddressLen: 1,364 for 48-byte addresses.
int64_t PointersPerBlock(const crypto::Suite& suite);

class IndirectBlock {
 public:
  // A block of `count` holes for addresses of the suite's length.
  IndirectBlock(uint64_t generation, const crypto::Suite& suite, size_t count);

  uint64_t TreeGeneration = 0;

  // Number of pointer slots (holes included).
  int64_t Count() const { return static_cast<int64_t>(present_.size()); }
  // The address at `index`; ErrHole for a hole.
  base::Result<base::Bytes> Get(int64_t index) const;
  // Stores a copy of `address`, or a hole for an empty one. A failure
  // leaves the block unchanged.
  base::Error Set(const crypto::Suite& suite, int64_t index, base::ByteView address);
  // The full 65,536-byte plaintext.
  base::Result<base::Bytes> Marshal(const crypto::Suite& suite) const;

 private:
  friend base::Result<IndirectBlock> UnmarshalIndirect(const crypto::Suite&, base::ByteView);
  base::Error checkIndex(int64_t index) const;

  size_t addrLen_;
  // Slot i is bytes [i * addrLen_, (i + 1) * addrLen_) when present_[i].
  base::Bytes slots_;
  std::vector<uint8_t> present_;
};

// A block of the generation holding PointersPerBlock holes: the only shape
// the system writes.
IndirectBlock NewIndirect(uint64_t generation, const crypto::Suite& suite);

// Strict parser.
base::Result<IndirectBlock> UnmarshalIndirect(const crypto::Suite& suite, base::ByteView plaintext);

}  // namespace velmorfs::extent
