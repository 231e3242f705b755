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

// Hands back to the system the freed memory the arenas keep resident,
// once a burst has left more of it than a stream reuses: freed buffers in
// the middle of an arena stay resident for good otherwise (only an arena's
// top is ever trimmed), and a burst of clients raised the daemon's memory
// for the rest of its life. Measures first (the process's resident memory
// beside the allocations in use), so that it gives back once per burst;
// the maintenance loop calls it at every pass.
void GiveBackFreedMemory();

}  // namespace velmorfs::base
