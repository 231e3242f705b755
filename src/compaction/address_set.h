#pragma once

// A set of block addresses (48 bytes, the suite's SHA-384) for the marking
// of compaction, which may hold millions: one flat open-addressing table of
// the raw bytes, no allocation per address. Addresses are digests, so their
// first eight bytes are already a good hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace velmorfs::compaction {

class AddressSet {
 public:
  static constexpr size_t kLength = 48;

  // Whether `a` is a key this set can hold (its length is the address
  // length).
  static bool Admissible(base::ByteView a) { return a.size() == kLength; }

  // Adds `a` (which must be admissible); false when it was there already.
  bool Add(base::ByteView a);
  bool Contains(base::ByteView a) const;
  size_t size() const { return count_; }
  // Adds every address of `other`.
  void Merge(const AddressSet& other);
  // Calls fn(ByteView) for every address, in no particular order.
  template <class F>
  void ForEach(F&& fn) const {
    if (zero_) fn(base::ByteView(zeroKey_));
    for (const cle& c : slots_) {
      if (!isEmpty(c)) fn(base::ByteView(c));
    }
  }
  // The bytes the table holds.
  size_t MemoryBytes() const { return slots_.capacity() * sizeof(cle); }

 private:
  using cle = std::array<uint8_t, kLength>;
  // The all-zero key marks an empty slot; the all-zero address, which no
  // digest gives, is kept aside.
  static bool isEmpty(const cle& c);
  size_t position(base::ByteView a) const;
  void grow();

  std::vector<cle> slots_;  // size a power of two, at most three quarters full
  size_t count_ = 0;
  bool zero_ = false;
  static constexpr cle zeroKey_{};
};

}  // namespace velmorfs::compaction
