/*
 * Reads and writes record bodies field by field. A cursor read checks the length, decodes from the
 * rest of the body, and moves pos_ only once that has worked. A builder call appends to out_, so
 * the order of calls is the layout of the record. An Error tests true when it holds a failure, a
 * Result when it holds a value.
 */
#include "api/codec.h"

#include <type_traits>

#include "api/errors.h"
#include "base/endian.h"

namespace velmorfs::api {

// Compares n with what is left instead of adding it to pos_, so a huge n cannot wrap. This relies
// on pos_ staying within the body.
base::Error cursor::need(size_t n) const {
  if (remaining() < n) {
    return base::Errorf("{}: {} octets requis, {} disponibles", ErrShortBuffer, n, remaining());
  }
  return {};
}

template <class T>
base::Result<T> cursor::fixed() {
  VELMORFS_TRY(need(sizeof(T)));
  base::BigEndianReader r(body_.subspan(pos_), ErrShortBuffer);
  // One branch below is compiled for each of the five types used, and the width it reads is the
  // width pos_ moves by.
  base::Result<T> v;
  if constexpr (std::is_same_v<T, uint8_t>) v = r.U8();
  if constexpr (std::is_same_v<T, uint16_t>) v = r.U16();
  if constexpr (std::is_same_v<T, uint32_t>) v = r.U32();
  if constexpr (std::is_same_v<T, uint64_t>) v = r.U64();
  if constexpr (std::is_same_v<T, int64_t>) v = r.I64();
  if (v) pos_ += sizeof(T);
  return v;
}

base::Result<uint8_t> cursor::u8() { return fixed<uint8_t>(); }
base::Result<uint16_t> cursor::u16() { return fixed<uint16_t>(); }
base::Result<uint32_t> cursor::u32() { return fixed<uint32_t>(); }
base::Result<uint64_t> cursor::u64() { return fixed<uint64_t>(); }
base::Result<int64_t> cursor::i64() { return fixed<int64_t>(); }

base::Result<base::Bytes> cursor::bytesN(size_t n) {
  VELMORFS_ASSIGN_OR_RETURN(base::ByteView v, viewN(n));
  return base::Bytes(v.begin(), v.end());
}

base::Result<base::ByteView> cursor::viewN(size_t n) {
  VELMORFS_TRY(need(n));
  base::BigEndianReader r(body_.subspan(pos_), ErrShortBuffer);
  VELMORFS_ASSIGN_OR_RETURN(base::ByteView v, r.Take(n));
  pos_ += n;
  return v;
}

base::Result<std::string> cursor::name(size_t max) {
  const size_t start = pos_;
  VELMORFS_ASSIGN_OR_RETURN(uint16_t len, u16());
  if (len > max) {
    // The length field has already been consumed, so the position goes back over its two bytes.
    pos_ = start;
    return base::Fail(base::Errorf("{}: {} octets, plafond {}", ErrNameTooLong, len, max));
  }
  auto text = bytesN(len);
  if (!text) {
    pos_ = start;
    return base::Fail(text.error());
  }
  return std::string(base::AsText(*text));
}

base::Error cursor::reserved(size_t n) {
  VELMORFS_TRY(need(n));
  for (size_t i = pos_; i < pos_ + n; ++i) {
    if (body_[i] != 0) return base::Errorf("{}: offset {}", ErrReservedZone, i);
  }
  pos_ += n;
  return {};
}

base::Result<Attrs> cursor::attrs() {
  VELMORFS_TRY(need(kAttrsSize));
  Attrs a;
  // The record decoder counts offsets from the record's start: with the record at body offset 2, a
  // bad byte at 87 is reported as 85.
  VELMORFS_TRY(a.UnmarshalInto(body_.subspan(pos_)));
  pos_ += kAttrsSize;
  return a;
}

base::Error cursor::exhausted() const {
  if (remaining() != 0) {
    return base::Errorf("{}: {} octets excedentaires", ErrExcessBytes, remaining());
  }
  return {};
}

void builder::u8(uint8_t v) { base::BigEndianAppender(out_).U8(v); }
void builder::u16(uint16_t v) { base::BigEndianAppender(out_).U16(v); }
void builder::u32(uint32_t v) { base::BigEndianAppender(out_).U32(v); }
void builder::u64(uint64_t v) { base::BigEndianAppender(out_).U64(v); }
void builder::i64(int64_t v) { base::BigEndianAppender(out_).I64(v); }
void builder::bytes(base::ByteView b) { base::BigEndianAppender(out_).Append(b); }
void builder::reserved(size_t n) { base::BigEndianAppender(out_).Zeros(n); }

base::Error builder::name(std::string_view text) {
  if (text.size() > kMaxNameLen) {
    return base::Errorf("{}: {} octets, plafond {}", ErrNameTooLong, text.size(), kMaxNameLen);
  }
  // The check above keeps the size within 16 bits, and runs first so that a refused name leaves no
  // stray length behind.
  u16(static_cast<uint16_t>(text.size()));
  bytes(base::AsBytes(text));
  return {};
}

void builder::attrs(const Attrs& a) {
  const size_t at = out_.size();
  out_.resize(at + kAttrsSize);
  // Cannot fail: the span is exactly the record's size.
  if (base::Error err = a.Marshal(std::span<uint8_t>(out_).subspan(at))) base::Fatal(err.Text());
}

}  // namespace velmorfs::api
