// Edge coverage for AFL++ without its compiler plugin: the fuzz preset
// compiles everything with GCC's -fsanitize-coverage=trace-pc, which calls
// this function at the start of every basic block, and this function counts
// the edge from the previous block into AFL++'s shared map the way AFL++'s
// own instrumentation does. The map, the fork server and the persistent loop
// are AFL++'s runtime (afl-compiler-rt.o, libAFLDriver.a).

#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {
constexpr uintptr_t kMapMask = (1u << 16) - 1;  // AFL++'s default map of 64 KiB
thread_local uintptr_t previous = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t current = ((pc >> 4) ^ (pc << 8)) & kMapMask;
  ++__afl_area_ptr[current ^ previous];
  previous = current >> 1;
}
