#pragma once

// Hand-written XDR for the tests: big-endian words and padded opaques, kept
// apart from the codec under test.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/bytes.h"

namespace velmorfs::nfs {

class testWords {
 public:
  testWords& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  testWords& u32s(std::initializer_list<uint32_t> vs) {
    for (uint32_t v : vs) u32(v);
    return *this;
  }
  testWords& u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
  }
  // Length, bytes, zero padding.
  testWords& opaque(base::ByteView o) {
    u32(static_cast<uint32_t>(o.size()));
    return raw(o).zeros((4 - o.size() % 4) % 4);
  }
  testWords& text(std::string_view s) { return opaque(base::AsBytes(s)); }
  testWords& raw(base::ByteView o) {
    b_.insert(b_.end(), o.begin(), o.end());
    return *this;
  }
  testWords& zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  const base::Bytes& bytes() const { return b_; }
  operator base::Bytes() const { return b_; }
  operator base::ByteView() const { return b_; }

 private:
  base::Bytes b_;
};

// One record-marking fragment: its length word, the high bit set on the
// last fragment of a record, then its bytes.
inline base::Bytes fragment(base::ByteView data, bool last) {
  const uint32_t word = static_cast<uint32_t>(data.size()) | (last ? 0x80000000u : 0);
  return testWords().u32(word).raw(data);
}

}  // namespace velmorfs::nfs
