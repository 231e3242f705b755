/*
 * Tests the random source twice over: first against the real system call through the Random
 * interface, then its fill loop against a scripted call. The script replays a list of results held
 * in static state, so each test sets it before filling. The failure cases run in death tests,
 * because the loop ends the process instead of returning an error.
 */
#include "crypto/sysrand/sysrand.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "crypto/sysrand/fill.h"

namespace velmorfs::crypto::sysrand {
namespace {

bool AllEqual(std::span<const uint8_t> b, uint8_t v) {
  for (uint8_t x : b) {
    if (x != v) return false;
  }
  return true;
}

TEST(Source, FillsWholeBuffersThroughEveryOperation) {
  Source src;
  Random& r = src;  // used through the interface, as components hold it
  struct Op {
    const char* name;
    std::function<void(std::span<uint8_t>)> fill;
  } ops[] = {
      {"Key", [&](std::span<uint8_t> b) { r.Key(b); }},
      {"Nonce", [&](std::span<uint8_t> b) { r.Nonce(b); }},
      {"Padding", [&](std::span<uint8_t> b) { r.Padding(b); }},
  };
  for (const auto& op : ops) {
    // 65,535 is well past the 256 bytes up to which getrandom promises not to return short, so the
    // loop may need several calls.
    for (size_t size : {24u, 32u, 65535u}) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(size));
      std::vector<uint8_t> buf(size, 0);
      op.fill(buf);
      // A 16-byte window left at zero by a working source has odds of
      // 2^-128: the head and the tail must both have been written.
      EXPECT_FALSE(AllEqual(std::span(buf).first(16), 0));
      EXPECT_FALSE(AllEqual(std::span(buf).last(16), 0));
      std::vector<uint8_t> again(size, 0);
      op.fill(again);
      // Catches a source that writes the same bytes at each draw.
      EXPECT_NE(buf, again);
    }
  }
}

TEST(Source, EmptyBufferIsLeftAlone) {
  Source src;
  std::vector<uint8_t> buf(8, 0xAA);
  // These empty views still point at real bytes, so a stray write would show up in the 0xAA
  // pattern.
  src.Key(std::span(buf).first(0));
  src.Nonce(std::span(buf).first(0));
  src.Padding(std::span<uint8_t>());
  EXPECT_TRUE(AllEqual(buf, 0xAA));
}

// A scripted system call for the fill loop.
struct Script {
  // Static because ReadFn is a plain function pointer and cannot carry an object with it.
  static inline std::vector<ssize_t> steps;  // >0: bytes to give, <0: -errno
  static inline size_t calls = 0;
  static ssize_t Read(void* buf, size_t len, unsigned int) {
    // Once the script has run out, a call gives all that was asked for.
    const ssize_t step = calls < steps.size() ? steps[calls] : static_cast<ssize_t>(len);
    ++calls;
    if (step < 0) {
      errno = static_cast<int>(-step);
      return -1;
    }
    // A step larger than the request is cut to it, as a real call never writes past len.
    const size_t n = std::min(len, static_cast<size_t>(step));
    // The counter has already moved on, so the first call writes 1s, the second 2s.
    std::memset(buf, static_cast<int>(calls), n);
    return static_cast<ssize_t>(n);
  }
  static void Set(std::vector<ssize_t> s) {
    steps = std::move(s);
    calls = 0;
  }
};

TEST(Fill, ShortReadsAndInterruptionsAreResumed) {
  // Call 1 gives 5 bytes, call 3 gives 3, and call 5 offers 100 but is cut to the 12 still wanted;
  // calls 2 and 4 are interrupted and write nothing.
  Script::Set({5, -EINTR, 3, -EINTR, 100});
  std::vector<uint8_t> buf(20, 0);
  internal::fillFrom(buf, Script::Read);
  EXPECT_EQ(Script::calls, 5u);
  // Each call wrote its own number right after the previous one's bytes.
  EXPECT_TRUE(AllEqual(std::span(buf).first(5), 1));
  EXPECT_TRUE(AllEqual(std::span(buf).subspan(5, 3), 3));
  EXPECT_TRUE(AllEqual(std::span(buf).subspan(8), 5));
}

TEST(Fill, EmptyBufferMakesNoCall) {
  Script::Set({});
  internal::fillFrom(std::span<uint8_t>(), Script::Read);
  EXPECT_EQ(Script::calls, 0u);
}

using FillDeathTest = ::testing::Test;

// Eight bytes arrive before the failure, so the loop must also give up on a buffer that is already
// partly filled.
TEST_F(FillDeathTest, FailureStopsTheProgram) {
  std::vector<uint8_t> buf(32, 0);
  EXPECT_EXIT(
      {
        Script::Set({8, -ENOSYS});
        internal::fillFrom(buf, Script::Read);
      },
      ::testing::ExitedWithCode(1), "sysrand: entropie systeme indisponible: getrandom: ");
}

// Zero bytes is not an error by the call's contract, so errno says nothing and the loop has to
// notice it by itself.
TEST_F(FillDeathTest, SourceGivingNothingStopsTheProgram) {
  std::vector<uint8_t> buf(32, 0);
  EXPECT_EXIT(
      {
        Script::Set({0});
        internal::fillFrom(buf, Script::Read);
      },
      ::testing::ExitedWithCode(1), "sysrand: entropie systeme indisponible: ");
}

}  // namespace
}  // namespace velmorfs::crypto::sysrand
