#pragma once

// The key request the junction tests send: fixed container and device
// identifiers and a volume name of `nameLen` bytes.

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "junction/messages.h"

namespace velmorfs::junction {

inline KeyRequest request(size_t nameLen = 4) {
  return KeyRequest{base::Bytes(32, 0xC1), std::string(nameLen, 'n'), base::Bytes(32, 0xD1)};
}

}  // namespace velmorfs::junction
