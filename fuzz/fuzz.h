#pragma once

// What every fuzz harness shares. A harness is one file that defines
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
//
// which decodes the input and, where decoding succeeds, re-encodes the value
// and checks the round trip with VELMORFS_FUZZ_CHECK (an abort, which both
// the replay test and AFL++ report as a crash), and
//
//   std::vector<velmorfs::fuzz::Seed> velmorfs::fuzz::Seeds();
//
// which makes a few valid inputs with the project's own encoders: they are
// the corpus's "valid-<name>" files, and the replay test requires the parser
// to accept each of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace velmorfs::fuzz {

struct Seed {
  std::string Name;  // the file is "valid-<Name>"
  base::Bytes Data;
};

// The harness's own valid inputs.
std::vector<Seed> Seeds();

// Called by a harness when the parser accepted the input.
void Accept();
// Whether Accept was called since the last Reset.
bool Accepted();
void Reset();

[[noreturn]] void Failure(const char* what, const char* file, int line);

// The input completed with zeros up to n bytes, or cut at n. Structure blocks
// are 65,536 bytes whose tail is zeros: the fuzzer works on the part that
// matters and the corpus stays small.
base::Bytes Padded(const uint8_t* data, size_t size, size_t n);
// The input without its trailing zero bytes, as a seed is stored.
base::Bytes Trimmed(base::ByteView b);
// Whether `written` holds the first `examined` bytes of `read`, then only
// zeros, and is as long: the round trip of a structure whose parser does
// not examine the bytes after its content.
bool SameContent(base::ByteView read, base::ByteView written, size_t examined);

}  // namespace velmorfs::fuzz

#define VELMORFS_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::velmorfs::fuzz::Failure(#cond, __FILE__, __LINE__))
