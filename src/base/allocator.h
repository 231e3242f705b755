#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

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

// Freed memory the arenas keep resident beyond the least ever measured:
// between bursts, and while requests keep coming. A stream of requests
// reuses a few buffers and stays below the first; a burst of small files
// frees and takes again some tens of mebibytes every half second, which
// the second keeps for it rather than the system.
inline constexpr size_t kFreedKept = size_t{32} << 20;
inline constexpr size_t kFreedKeptWhileBusy = size_t{64} << 20;
// Above this resident memory a busy process keeps only kFreedKept, as a
// quiet one does: the daemon's peak stays clear of its bound of 256 MiB
// (a burst of small files through the Adapter API, with the structure
// cache full, reached 249 MiB keeping kFreedKeptWhileBusy).
inline constexpr size_t kBusyResidentCeiling = size_t{192} << 20;

// Hands back to the system the freed memory the arenas keep resident,
// once a burst has left more than `kept` of it: freed buffers in
// the middle of an arena stay resident for good otherwise (only an arena's
// top is ever trimmed), and a burst of clients raised the daemon's memory
// for the rest of its life. Measures first (the process's resident memory
// beside the allocations in use), so that it gives back once per burst;
// FreedMemoryUpkeep decides when.
void GiveBackFreedMemory(size_t kept = kFreedKept);

// When the maintenance loop gives freed memory back, and how much it
// keeps: at a pass through which the process was quiet, all but
// kFreedKept; at a busy one, all but kFreedKeptWhileBusy, or kFreedKept
// once the process holds kBusyResidentCeiling or more. Given back down
// to kFreedKept in the middle of a burst of requests, the pages were
// faulted in and zeroed again by the next requests (a tar of small files
// through SMB paid about 25 page faults and a TLB shoot-down per file for
// it).
class FreedMemoryUpkeep {
 public:
  // A pass during which the process used less than this share of one
  // core is quiet.
  static constexpr double kQuietShare = 0.05;

  // `giveBack` is GiveBackFreedMemory but in tests.
  explicit FreedMemoryUpkeep(std::function<void(size_t kept)> giveBack = GiveBackFreedMemory)
      : giveBack_(std::move(giveBack)) {}

  // One pass, with the process's CPU time, the steady clock and the
  // process's resident memory now.
  void Pass();
  // The same with given readings: `cpu` used by the process since it
  // started, `wall` on a steady clock, `resident` bytes. The first pass is
  // quiet: it sets the level a burst is measured from.
  void Pass(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall, size_t resident);

 private:
  const std::function<void(size_t)> giveBack_;
  bool started_ = false;
  std::chrono::nanoseconds cpu_{0}, wall_{0};
};

}  // namespace velmorfs::base
