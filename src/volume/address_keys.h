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
  // An address is a digest already: a few of its bytes spread the keys as
  // well as hashing all of it again would. Its first eight and its last
  // sixteen: a provisional address (a block waiting in memory) begins with
  // a fixed tag and differs only in its kind and number near the end, and
  // keys that share one hash make a look-up walk all of them.
  size_t operator()(std::string_view k) const {
    if (k.size() < 16) return std::hash<std::string_view>{}(k);
    const auto load = [&](size_t at) {
      size_t v = 0;
      for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(k[at + i]);
      return v;
    };
    return load(0) ^ load(k.size() - 16) ^ load(k.size() - 8);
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
