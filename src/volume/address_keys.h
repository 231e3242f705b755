#pragma once

// Maps and sets keyed by a block's address as text (its raw bytes), looked
// up by a view of those bytes: a look-up builds no string.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"

namespace velmorfs::volume {

struct AddressHash {
  using is_transparent = void;
  // An address is a digest already: its first eight bytes spread the keys
  // as well as hashing all of it again would.
  size_t operator()(std::string_view k) const {
    if (k.size() < 8) return std::hash<std::string_view>{}(k);
    size_t h = 0;
    for (size_t i = 0; i < 8; ++i) h = (h << 8) | static_cast<uint8_t>(k[i]);
    return h;
  }
};

template <class V>
using AddressMap = std::unordered_map<std::string, V, AddressHash, std::equal_to<>>;
using AddressSet = std::unordered_set<std::string, AddressHash, std::equal_to<>>;

// Removes the entry of `addr`, if any, without building its key.
template <class C>
void EraseAddress(C& c, base::ByteView addr) {
  if (const auto it = c.find(base::AsText(addr)); it != c.end()) c.erase(it);
}

}  // namespace velmorfs::volume
