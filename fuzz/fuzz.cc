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
  size_t end = b.size();
  while (end > 0 && b[end - 1] == 0) --end;
  return base::Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace velmorfs::fuzz
