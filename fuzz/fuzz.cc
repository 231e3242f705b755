/*
 * Keeps the process-wide flag by which a harness reports that its parser took the input, and gives
 * the harnesses their block padding, comparison and abort. The flag stays set until Reset, so a
 * caller that judges inputs one by one must reset it before each. Trimmed and Padded work as a
 * pair: zeros cut from a block to store it come back when it is padded to its old size.
 */
#include "fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmorfs::fuzz {
namespace {
bool accepted = false;
}  // namespace

void Accept() { accepted = true; }
bool Accepted() { return accepted; }
void Reset() { accepted = false; }

void Failure(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: round trip broken: %s\n", file, line, what);
  std::abort();
}

base::Bytes Padded(const uint8_t* data, size_t size, size_t n) {
  base::Bytes b(data, data + std::min(size, n));
  b.resize(n, 0);
  return b;
}

base::Bytes Trimmed(base::ByteView b) {
  // A block of zeros alone trims to an empty one.
  size_t end = b.size();
  while (end > 0 && b[end - 1] == 0) --end;
  return base::Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end));
}

bool SameContent(base::ByteView read, base::ByteView written, size_t examined) {
  // The size tests come first because the iterator arithmetic below is valid only when `examined`
  // lies within both views.
  return read.size() == written.size() && examined <= read.size() &&
         std::equal(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(examined),
                    written.begin()) &&
         std::all_of(written.begin() + static_cast<std::ptrdiff_t>(examined), written.end(),
                     [](uint8_t x) { return x == 0; });
}

}  // namespace velmorfs::fuzz
