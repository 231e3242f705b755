#include "base/allocator.h"

#include <malloc.h>

namespace velmorfs::base {

namespace {

// Larger allocations are mapped on their own and unmapped when freed.
constexpr int kMapThreshold = 4 << 20;
// Freed memory at the top of an arena beyond this goes back to the system.
constexpr int kTrimThreshold = 16 << 20;
// Arenas shared by all threads. Each arena keeps the buffers freed in it
// for its own next allocations; with one per thread (the library's default
// allows eight per core) the daemon's request and block workers each kept
// their own tens of mebibytes, most of its resident memory during a long
// write.
constexpr int kArenas = 2;

}  // namespace

void KeepLargeBuffers() {
  // Setting both also stops the library from moving them on its own.
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  (void)::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace velmorfs::base
