#pragma once

// How the C library's allocator keeps freed memory. A request of a
// mebibyte (a read's answer, a write's body, a call's blocks) comes and goes
// at every call; with the library's defaults such buffers are handed back
// to the system when freed and faulted in again page by page at the next
// allocation, which costs more than the bytes' copies.

namespace velmorfs::base {

// Keeps buffers of up to a few mebibytes inside the allocator's arenas, and
// a bounded amount of freed memory per arena in a few arenas shared by all
// threads, for the life of the process. Called once at start, before other
// threads exist.
void KeepLargeBuffers();

}  // namespace velmorfs::base
