#include "base/allocator.h"

#include <malloc.h>

namespace velmorfs::base {

namespace {

// Larger allocations are mapped on their own and unmapped when freed.
constexpr int kMapThreshold = 4 << 20;
// Freed memory at the top of an arena beyond this goes back to the system.
constexpr int kTrimThreshold = 16 << 20;

}  // namespace

void KeepLargeBuffers() {
  // Setting both also stops the library from moving them on its own.
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace velmorfs::base
