#include "base/allocator.h"

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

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
// Between bursts the arenas keep what each keeps at its top.
static_assert(kFreedKept == size_t{kArenas} * kTrimThreshold);

// The process's resident bytes, from /proc/self/statm.
std::optional<size_t> residentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 128> text{};
  const ssize_t n = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // Pages in all, then resident pages.
  size_t all = 0, pages = 0;
  if (std::sscanf(text.data(), "%zu %zu", &all, &pages) != 2) return std::nullopt;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident bytes beyond the allocations in use: the program, its threads'
// stacks, and the freed memory the arenas keep resident. Reading the
// arenas' counts takes their locks for a few microseconds.
std::optional<size_t> residentBeyondInUse() {
  const std::optional<size_t> resident = residentBytes();
  if (!resident) return std::nullopt;
  const struct mallinfo2 m = ::mallinfo2();
  const size_t inUse = m.uordblks + m.hblkhd;
  return *resident > inUse ? *resident - inUse : 0;
}

}  // namespace

void KeepLargeBuffers() {
  // Setting both also stops the library from moving them on its own.
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  (void)::mallopt(M_ARENA_MAX, kArenas);
}

void GiveBackFreedMemory(size_t kept) {
  static std::mutex mu;
  static size_t least = std::numeric_limits<size_t>::max();
  std::scoped_lock lock(mu);
  const std::optional<size_t> now = residentBeyondInUse();
  if (!now) return;
  least = std::min(least, *now);
  if (*now <= least + kept) return;
  // Releases the pages of every free chunk of every arena, not only the
  // tops, keeping a top's worth in the main arena for what comes next.
  (void)::malloc_trim(kTrimThreshold);
  if (const std::optional<size_t> after = residentBeyondInUse()) least = std::min(least, *after);
}

void FreedMemoryUpkeep::Pass() {
  struct timespec cpu {};
  (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  Pass(std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec),
       std::chrono::steady_clock::now().time_since_epoch(), residentBytes().value_or(0));
}

void FreedMemoryUpkeep::Pass(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall,
                             size_t resident) {
  const std::chrono::nanoseconds used = cpu - cpu_, elapsed = wall - wall_;
  const bool quiet = !started_ || static_cast<double>(used.count()) <
                                      kQuietShare * static_cast<double>(elapsed.count());
  started_ = true;
  cpu_ = cpu;
  wall_ = wall;
  giveBack_(quiet || resident >= kBusyResidentCeiling ? kFreedKept : kFreedKeptWhileBusy);
}

}  // namespace velmorfs::base
