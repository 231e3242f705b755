/*
 * Decodes and encodes XDR over byte buffers. The reader walks a view with pos_ and checks the
 * remaining length before it touches any bytes; a failed check goes through poser, and the
 * recorded error then stops the later reads. The writer appends to dst_, except for PutUint32At,
 * which overwrites in place.
 */
#include "nfs/xdr.h"

#include <algorithm>

#include "base/endian.h"
#include "nfs/errors.h"

namespace velmorfs::nfs {

void Lecteur::poser(base::Error err) {
  if (!err_) err_ = std::move(err);
}

bool Lecteur::disponible(size_t n, const char* what) {
  if (err_) return false;
  if (Reste() < n) {
    poser(base::Errorf("{}: {} octets pour un {}", ErrTruncatedBuffer, Reste(), what));
    return false;
  }
  return true;
}

uint32_t Lecteur::Uint32() {
  if (!disponible(4, "uint32")) return 0;
  const uint32_t v = base::BigEndian::U32(buf_, pos_);
  pos_ += 4;
  return v;
}

uint64_t Lecteur::Uint64() {
  if (!disponible(8, "uint64")) return 0;
  const uint64_t v = base::BigEndian::U64(buf_, pos_);
  pos_ += 8;
  return v;
}

bool Lecteur::Bool() {
  const uint32_t v = Uint32();
  // After an earlier error Uint32 gives 0, so this test adds nothing. A word such as 2 is refused,
  // but its 4 bytes are already consumed.
  if (v > 1) {
    poser(base::MakeError(fmt::format("xdr: booleen de valeur {}", v), {}));
    return false;
  }
  return v == 1;
}

base::Bytes Lecteur::Opaque(size_t n) {
  if (err_) return {};
  // Checked before the padding is added, so the sum below cannot overflow.
  if (n > kCap) {
    poser(base::Errorf("{}: {} octets demandes", ErrLengthCap, n));
    return {};
  }
  // For n = 5 the padding is 3 and the total 8; for n = 4 there is none.
  const size_t total = n + alignement(n);
  if (Reste() < total) {
    poser(base::Errorf("{}: {} octets pour {} demandes", ErrTruncatedBuffer, Reste(), total));
    return {};
  }
  const auto donnees = buf_.subspan(pos_, n);
  const auto padding = buf_.subspan(pos_ + n, total - n);
  // pos_ has not moved yet, so a refused opaque leaves the reader at its first data byte.
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) {
    poser(ErrPadding);
    return {};
  }
  pos_ += total;
  return base::Bytes(donnees.begin(), donnees.end());
}

base::Bytes Lecteur::OpaqueVariable() {
  const uint32_t n = Uint32();
  if (err_) return {};
  // Opaque would refuse this too; testing here makes the text say the length was announced by the
  // peer.
  if (n > kCap) {
    poser(base::Errorf("{}: {} octets annonces", ErrLengthCap, n));
    return {};
  }
  return Opaque(n);
}

std::string Lecteur::Chaine() {
  const base::Bytes b = OpaqueVariable();
  return std::string(base::AsText(b));
}

void Ecrivain::Uint32(uint32_t v) { base::BigEndianAppender(dst_).U32(v); }
void Ecrivain::Uint64(uint64_t v) { base::BigEndianAppender(dst_).U64(v); }

void Ecrivain::Opaque(base::ByteView b) {
  base::BigEndianAppender a(dst_);
  a.Append(b);
  a.Zeros(alignement(b.size()));
}

void Ecrivain::PutUint32At(size_t at, uint32_t v) { base::BigEndian::PutU32(dst_, at, v); }

std::span<uint8_t> Ecrivain::Extend(size_t n) {
  const size_t debut = dst_.size();
  dst_.resize(debut + n);
  return std::span<uint8_t>(dst_).subspan(debut);
}

void Ecrivain::OpaqueVariable(base::ByteView b) {
  Uint32(static_cast<uint32_t>(b.size()));
  Opaque(b);
}

}  // namespace velmorfs::nfs
