#pragma once

// Bounds-checked integer codecs for on-store and wire formats. A reader
// walks a buffer through a cursor and fails, without moving, on short input;
// a writer either appends to a Bytes or fills a fixed span and fails when it
// would overflow.

#include <bit>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::base {

inline const Error ErrShortBuffer = NewError("base: tampon trop court");

template <std::endian Order>
struct ByteOrder {
  template <class T>
  static T Get(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      const size_t shift = Order == std::endian::big ? (sizeof(T) - 1 - i) * 8 : i * 8;
      v |= static_cast<T>(static_cast<T>(p[i]) << shift);
    }
    return v;
  }
  template <class T>
  static void Put(uint8_t* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) {
      const size_t shift = Order == std::endian::big ? (sizeof(T) - 1 - i) * 8 : i * 8;
      p[i] = static_cast<uint8_t>(v >> shift);
    }
  }
  // Fixed-offset access for callers that checked the length once.
  static uint16_t U16(ByteView b, size_t off) { return Get<uint16_t>(b.data() + off); }
  static uint32_t U32(ByteView b, size_t off) { return Get<uint32_t>(b.data() + off); }
  static uint64_t U64(ByteView b, size_t off) { return Get<uint64_t>(b.data() + off); }
  static void PutU16(std::span<uint8_t> b, size_t off, uint16_t v) { Put(b.data() + off, v); }
  static void PutU32(std::span<uint8_t> b, size_t off, uint32_t v) { Put(b.data() + off, v); }
  static void PutU64(std::span<uint8_t> b, size_t off, uint64_t v) { Put(b.data() + off, v); }
};

using BigEndian = ByteOrder<std::endian::big>;
using LittleEndian = ByteOrder<std::endian::little>;

template <std::endian Order>
class Reader {
 public:
  // `shortErr` is what every read past the end returns (the caller's own
  // fixed error for short buffers).
  explicit Reader(ByteView buf, Error shortErr = ErrShortBuffer)
      : buf_(buf), shortErr_(std::move(shortErr)) {}

  Result<uint8_t> U8() { return read<uint8_t>(); }
  Result<uint16_t> U16() { return read<uint16_t>(); }
  Result<uint32_t> U32() { return read<uint32_t>(); }
  Result<uint64_t> U64() { return read<uint64_t>(); }
  Result<int64_t> I64() {
    auto v = read<uint64_t>();
    if (!v) return std::unexpected(v.error());
    return static_cast<int64_t>(*v);
  }
  // A view of the next n bytes, valid as long as the buffer.
  Result<ByteView> Take(size_t n) {
    if (n > Remaining()) return std::unexpected(shortErr_);
    ByteView v = buf_.subspan(off_, n);
    off_ += n;
    return v;
  }
  Error Skip(size_t n) {
    if (n > Remaining()) return shortErr_;
    off_ += n;
    return {};
  }

  size_t Offset() const { return off_; }
  size_t Remaining() const { return buf_.size() - off_; }
  ByteView Rest() const { return buf_.subspan(off_); }

 private:
  template <class T>
  Result<T> read() {
    if (sizeof(T) > Remaining()) return std::unexpected(shortErr_);
    T v = ByteOrder<Order>::template Get<T>(buf_.data() + off_);
    off_ += sizeof(T);
    return v;
  }

  ByteView buf_;
  size_t off_ = 0;
  Error shortErr_;
};

// Appends to a growing buffer; cannot fail.
template <std::endian Order>
class Appender {
 public:
  explicit Appender(Bytes& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { put(v); }
  void U32(uint32_t v) { put(v); }
  void U64(uint64_t v) { put(v); }
  void I64(int64_t v) { put(static_cast<uint64_t>(v)); }
  void Append(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }

 private:
  template <class T>
  void put(T v) {
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    ByteOrder<Order>::Put(out_.data() + at, v);
  }
  Bytes& out_;
};

// Fills a fixed buffer from its start; fails without writing past its end.
template <std::endian Order>
class Writer {
 public:
  explicit Writer(std::span<uint8_t> buf, Error shortErr = ErrShortBuffer)
      : buf_(buf), shortErr_(std::move(shortErr)) {}
  Error U8(uint8_t v) { return put(v); }
  Error U16(uint16_t v) { return put(v); }
  Error U32(uint32_t v) { return put(v); }
  Error U64(uint64_t v) { return put(v); }
  Error I64(int64_t v) { return put(static_cast<uint64_t>(v)); }
  Error Append(ByteView b) {
    if (b.size() > Remaining()) return shortErr_;
    std::copy(b.begin(), b.end(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ += b.size();
    return {};
  }
  Error Zeros(size_t n) {
    if (n > Remaining()) return shortErr_;
    std::fill_n(buf_.begin() + static_cast<ptrdiff_t>(off_), n, uint8_t{0});
    off_ += n;
    return {};
  }
  size_t Offset() const { return off_; }
  size_t Remaining() const { return buf_.size() - off_; }

 private:
  template <class T>
  Error put(T v) {
    if (sizeof(T) > Remaining()) return shortErr_;
    ByteOrder<Order>::Put(buf_.data() + off_, v);
    off_ += sizeof(T);
    return {};
  }
  std::span<uint8_t> buf_;
  size_t off_ = 0;
  Error shortErr_;
};

using BigEndianReader = Reader<std::endian::big>;
using LittleEndianReader = Reader<std::endian::little>;
using BigEndianAppender = Appender<std::endian::big>;
using LittleEndianAppender = Appender<std::endian::little>;
using BigEndianWriter = Writer<std::endian::big>;
using LittleEndianWriter = Writer<std::endian::little>;

}  // namespace velmorfs::base
