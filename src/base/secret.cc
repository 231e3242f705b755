/*
 * Zeroes a byte span through explicit_bzero, leaving empty spans alone.
 */
#include "base/secret.h"

#include <string.h>

namespace velmorfs::base {

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace velmorfs::base
