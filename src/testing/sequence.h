#pragma once

// Recognisable test bytes: n bytes counting up from `first` (wrapping at 256),
// so that a field read from the wrong offset shows.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace velmorfs::testing {

inline base::Bytes Sequence(size_t n, uint8_t first) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

}  // namespace velmorfs::testing
