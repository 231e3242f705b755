#pragma once

// The field codec that every Adapter API and administration record is made
// of: big-endian integers, names (a u16 length, then at most 765 bytes),
// runs of reserved zero bytes and embedded attribute records. Records are
// read with a cursor over one body and written with a builder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/attrs.h"
#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::api {

inline constexpr size_t kMaxNameLen = 765;

// A read position over one body. Every step either succeeds and advances,
// or fails and leaves the position where it was.
class cursor {
 public:
  explicit cursor(base::ByteView body) : body_(body) {}

  size_t remaining() const { return body_.size() - pos_; }
  // Succeeds when at least n bytes are left.
  base::Error need(size_t n) const;

  base::Result<uint8_t> u8();
  base::Result<uint16_t> u16();
  base::Result<uint32_t> u32();
  base::Result<uint64_t> u64();
  base::Result<int64_t> i64();
  // A copy of the next n bytes.
  base::Result<base::Bytes> bytesN(size_t n);
  // The next n bytes where they lie in the body.
  base::Result<base::ByteView> viewN(size_t n);
  // A u16 length, then that many bytes as text; a length above `max` (765
  // unless a record says otherwise) is refused before any byte of the name
  // is read. The bytes are not validated otherwise.
  base::Result<std::string> name(size_t max = kMaxNameLen);
  // n bytes that must all be zero; a failure reports the offset of the
  // first non-zero one within the body.
  base::Error reserved(size_t n);
  base::Result<Attrs> attrs();
  // Succeeds when no byte is left.
  base::Error exhausted() const;

 private:
  template <class T>
  base::Result<T> fixed();

  base::ByteView body_;
  size_t pos_ = 0;
};

// A growing body. Only `name` can fail, and then appends nothing.
class builder {
 public:
  explicit builder(size_t capacity = 0) { out_.reserve(capacity); }

  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i64(int64_t v);
  // The bytes as they are, without a length.
  void bytes(base::ByteView b);
  base::Error name(std::string_view text);
  void reserved(size_t n);
  void attrs(const Attrs& a);

  const base::Bytes& result() const& { return out_; }
  base::Bytes result() && { return std::move(out_); }

 private:
  base::Bytes out_;
};

}  // namespace velmorfs::api
