#pragma once

// Bytes made once and then shared, never changed, by every holder: a sealed
// block goes from its sealer through the write queue to the store, and is
// read from the queue meanwhile, without being copied.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/bytes.h"

namespace velmorfs::base {

class SharedBytes {
 public:
  // Empty: no bytes (and, for a lookup, nothing found).
  SharedBytes() = default;
  // Takes the bytes over without copying them.
  // Implicit, as for the vector it holds.
  SharedBytes(Bytes b) {
    auto owner = std::make_shared<const Bytes>(std::move(b));
    data_ = std::shared_ptr<const uint8_t>(owner, owner->data());
    size_ = owner->size();
  }

  // A new buffer of n bytes left unset, and the span to fill it through
  // before it is shared: it is about to be overwritten whole, so nothing is
  // spent zeroing it.
  static std::pair<SharedBytes, std::span<uint8_t>> ForOverwrite(size_t n) {
    std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(n);
    SharedBytes s;
    s.data_ = std::shared_ptr<const uint8_t>(buf, buf.get());
    s.size_ = n;
    return {std::move(s), std::span<uint8_t>(buf.get(), n)};
  }

  // Bytes whose lifetime `data` manages: its deleter runs when the last
  // holder lets go (a pool's buffer then goes back to its pool).
  static SharedBytes Adopt(std::shared_ptr<const uint8_t> data, size_t n) {
    SharedBytes s;
    s.data_ = std::move(data);
    s.size_ = n;
    return s;
  }

  ByteView view() const { return {data_.get(), size_}; }
  operator ByteView() const { return view(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }
  uint8_t operator[](size_t i) const { return data_.get()[i]; }
  // A copy that the caller may change.
  Bytes copy() const { return Bytes(begin(), end()); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.view(), b.view());
  }
  friend bool operator==(const SharedBytes& a, const Bytes& b) {
    return std::ranges::equal(a.view(), ByteView(b));
  }

 private:
  std::shared_ptr<const uint8_t> data_;
  size_t size_ = 0;
};

}  // namespace velmorfs::base
