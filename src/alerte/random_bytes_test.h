#pragma once

// Random-looking content for the alert tests: what an encrypting program
// leaves behind. The same seed gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <random>

#include "base/bytes.h"

namespace velmorfs::alerte {

inline base::Bytes randomBytes(size_t n, uint64_t seed = 1) {
  std::mt19937_64 gen(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

}  // namespace velmorfs::alerte
