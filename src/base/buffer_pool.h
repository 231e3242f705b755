#pragma once

// Buffers of one size handed out as SharedBytes and taken back when their
// last holder lets go of them. A stream of equal buffers (sealed blocks on
// their way from the sealer through the write queue to the store) then
// reuses memory that is already mapped, instead of having the allocator
// give it back and fault fresh pages in for each buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/shared_bytes.h"

namespace velmorfs::base {

class BufferPool {
 public:
  // Buffers of `size` bytes; at most `keep` unused ones are kept for
  // reuse, any more are freed.
  BufferPool(size_t size, size_t keep);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer whose bytes are left as they are (a reused one holds its last
  // contents), and the span to fill it through, whole, before it is shared.
  std::pair<SharedBytes, std::span<uint8_t>> Take();
  // Unused buffers kept now.
  size_t Kept() const;

 private:
  struct shelf;
  // Shared with the buffers handed out, which may outlive the pool.
  std::shared_ptr<shelf> shelf_;
};

}  // namespace velmorfs::base
