#include "base/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmorfs::base {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr size_t kMebibyte = size_t{1} << 20;

// The process's resident memory, from /proc/self/statm.
std::optional<size_t> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return std::nullopt;
  size_t all = 0, pages = 0;
  const bool read = std::fscanf(f, "%zu %zu", &all, &pages) == 2;
  std::fclose(f);
  if (!read) return std::nullopt;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

// A burst of buffers of a mebibyte, as a burst of clients leaves them:
// most freed, a few still held between them and after them, so that the
// freed ones sit in the middle of an arena, where the allocator alone never
// gives them back. Made on the test's thread (the main arena) or on another
// one (the second arena, as most of the daemon's workers are).
TEST(GiveBackFreedMemory, ReturnsABurstFreedInTheMiddleOfAnArena) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitiser's allocator stands in for the C library's";
#else
  KeepLargeBuffers();
  constexpr size_t kBuffers = 192;
  constexpr size_t kHeldEvery = 12;
  constexpr size_t kFreed = (kBuffers - kBuffers / kHeldEvery) * kMebibyte;
  for (const bool onAnotherThread : {false, true}) {
    SCOPED_TRACE(onAnotherThread ? "made on another thread" : "made on the test's thread");
    // The level the burst is measured from, as the daemon's passes take
    // it before clients come.
    GiveBackFreedMemory();
    std::vector<std::unique_ptr<unsigned char[]> > buffers;
    const auto burst = [&] {
      for (size_t i = 0; i < kBuffers; ++i) {
        buffers.emplace_back(new unsigned char[kMebibyte]);
        std::memset(buffers.back().get(), 0x5a, kMebibyte);
      }
      for (size_t i = 0; i < kBuffers; ++i) {
        if (i % kHeldEvery != kHeldEvery - 1) buffers[i].reset();
      }
    };
    if (onAnotherThread) {
      std::thread(burst).join();
    } else {
      burst();
    }
    const std::optional<size_t> before = residentBytes();
    ASSERT_TRUE(before.has_value());
    GiveBackFreedMemory();
    const std::optional<size_t> after = residentBytes();
    ASSERT_TRUE(after.has_value());
    // All but an arena's top pad (16 MiB) and some slack.
    EXPECT_GE(*before, *after + kFreed - 32 * kMebibyte)
        << "resident " << *before / kMebibyte << " MiB before, " << *after / kMebibyte
        << " MiB after; " << kFreed / kMebibyte << " MiB freed";
  }
#endif
}

// What each pass of the maintenance loop keeps when it gives back: each
// pass is the CPU the process used through it and the pass's length, in
// milliseconds, and its resident memory then.
TEST(FreedMemoryUpkeep, KeepsMoreFreedMemoryAtPassesThroughWhichTheProcessWasBusy) {
  struct Pass {
    int cpuMs, wallMs;
    size_t resident = size_t{100} << 20;
  };
  struct Case {
    std::string name;
    std::vector<Pass> passes;
    std::vector<size_t> kept;  // by each pass, in order
  };
  const Pass quiet{10, 500}, busy{400, 500}, atTheShare{25, 500}, longQuiet{40, 1000};
  const Pass busyAtTheCeiling{400, 500, kBusyResidentCeiling},
      busyBelowIt{400, 500, kBusyResidentCeiling - 1};
  const size_t q = kFreedKept, b = kFreedKeptWhileBusy;
  const std::vector<Case> cases = {
      {"the first pass measures the level", {busy}, {q}},
      {"quiet passes", {quiet, quiet, quiet}, {q, q, q}},
      {"a burst, then quiet", {quiet, busy, busy, quiet, busy}, {q, b, b, q, b}},
      {"a share of a core at the bound is busy", {quiet, atTheShare}, {q, b}},
      {"the share is of the pass's length", {quiet, longQuiet}, {q, q}},
      {"a busy process at the ceiling keeps less",
       {quiet, busyBelowIt, busyAtTheCeiling, busyBelowIt},
       {q, b, q, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> kept;
    FreedMemoryUpkeep upkeep([&](size_t k) { kept.push_back(k); });
    std::chrono::milliseconds cpu{123}, wall{1'000'000};
    for (const Pass& p : c.passes) {
      cpu += std::chrono::milliseconds(p.cpuMs);
      wall += std::chrono::milliseconds(p.wallMs);
      upkeep.Pass(cpu, wall, p.resident);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace velmorfs::base
