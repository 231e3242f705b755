#pragma once

// XDR (RFC 4506) as the NFS server reads and writes it: big-endian 32-bit
// words, opaques padded with zeros to a multiple of 4.
//
// The reader keeps the first error it meets: every later read returns a
// zero value without moving, so an operation decodes all its arguments and
// looks at Err() once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::nfs {

// The largest opaque, record or reply: 1 MiB.
inline constexpr size_t kCap = 1 << 20;

// Zero bytes that pad n bytes to a multiple of 4.
constexpr size_t alignement(size_t n) { return (4 - n % 4) % 4; }

class Lecteur {
 public:
  explicit Lecteur(base::ByteView octets) : buf_(octets) {}

  uint32_t Uint32();
  uint64_t Uint64();
  bool Bool();
  // n bytes and their padding; a copy of the n bytes.
  base::Bytes Opaque(size_t n);
  // A 32-bit length, then Opaque of that length.
  base::Bytes OpaqueVariable();
  // OpaqueVariable taken as text, without any character check.
  std::string Chaine();

  size_t Reste() const { return buf_.size() - pos_; }
  // The bytes not read yet.
  base::ByteView RemainingBytes() const { return buf_.subspan(pos_); }
  const base::Error& Err() const { return err_; }
  // Records err unless an error is recorded already.
  void poser(base::Error err);

 private:
  bool disponible(size_t n, const char* what);

  base::ByteView buf_;
  size_t pos_ = 0;
  base::Error err_;
};

inline Lecteur NouveauLecteur(base::ByteView octets) { return Lecteur(octets); }

class Ecrivain {
 public:
  void Uint32(uint32_t v);
  void Uint64(uint64_t v);
  void Bool(bool v) { Uint32(v ? 1 : 0); }
  // The bytes, then zero padding.
  void Opaque(base::ByteView b);
  void OpaqueVariable(base::ByteView b);
  void Chaine(std::string_view s) { OpaqueVariable(base::AsBytes(s)); }

  const base::Bytes& Octets() const { return dst_; }
  base::Bytes Prendre() && { return std::move(dst_); }
  size_t Longueur() const { return dst_.size(); }

  // A whole reply is written into one writer, each operation's body after
  // the words before it, so that a READ's data is copied once. An
  // operation sees its own body as Body(): what was written since
  // BeginBody, which gives the previous beginning for EndBody.
  base::ByteView Body() const { return base::ByteView(dst_).subspan(body_); }
  size_t BeginBody() { return std::exchange(body_, dst_.size()); }
  void EndBody(size_t previous) { body_ = previous; }
  // Drops what was written after the first n bytes.
  void Truncate(size_t n) { dst_.resize(n); }
  // Writes v at byte `at`, over a word written before.
  void PutUint32At(size_t at, uint32_t v);
  // n zero bytes to fill; the span lasts until the next write.
  std::span<uint8_t> Extend(size_t n);
  void Reserve(size_t n) { dst_.reserve(n); }

 private:
  base::Bytes dst_;
  size_t body_ = 0;
};

inline Ecrivain NouvelEcrivain() { return Ecrivain(); }

}  // namespace velmorfs::nfs
