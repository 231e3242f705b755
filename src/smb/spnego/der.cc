/*
 * Reads DER one element at a time and writes tag-length-value back. lireElement takes the
 * identifier byte, leaves the length to lireLongueur, and splits what follows into the element's
 * content and the bytes after it; callers descend through the first and move on through the
 * second. Both are views into the input, which must outlive them. lireOID builds on this but
 * copies the identifier out as text, and encoderOID goes the other way through base128 and
 * encoder.
 */
#include "smb/spnego/der.h"

#include <charconv>
#include <vector>

#include "smb/spnego/errors.h"

namespace velmorfs::smb::spnego {

using base::Bytes;
using base::ByteView;
using base::Errorf;
using base::Fail;

base::Result<Longueur> lireLongueur(ByteView b) {
  if (b.empty()) return Fail(ErrStructure);
  const uint8_t first = b[0];
  if (first < 0x80) return Longueur{first, 1};
  if (first == 0x80) return Fail(ErrForm);  // indefinite length
  const size_t n = first & 0x7F;
  // The count is checked before the loop reads b[1] to b[n], and four bytes fit v with room to
  // spare: 82 01 2C gives n = 2, v = 300 and three octets in all.
  if (n > 4 || b.size() < 1 + n) return Fail(ErrStructure);
  uint64_t v = 0;
  for (size_t i = 1; i <= n; ++i) v = (v << 8) | b[i];
  if (v > kMaxLength) return Fail(Errorf("{}: {} octets", ErrCap, v));
  return Longueur{static_cast<size_t>(v), 1 + n};
}

base::Result<Element> lireElement(ByteView b) {
  if (b.size() < 2) return Fail(ErrStructure);
  Element e;
  e.infoClass = b[0] & 0xC0;
  e.built = (b[0] & 0x20) != 0;
  e.tag = b[0] & 0x1F;
  if (e.tag == 31) return Fail(ErrForm);  // high-tag-number form
  VELMORFS_ASSIGN_OR_RETURN(Longueur len, lireLongueur(b.subspan(1)));
  // lireLongueur has made sure its own bytes are there, so debut is at most b.size() and the
  // subtraction below cannot wrap.
  const size_t debut = 1 + len.octets;
  const size_t rest = b.size() - debut;
  if (len.valeur > rest) {
    return Fail(Errorf("{}: {} octets annonces, {} disponibles", ErrStructure, len.valeur, rest));
  }
  e.content = b.subspan(debut, len.valeur);
  e.suite = b.subspan(debut + len.valeur);
  return e;
}

namespace {

// DER object identifier content to dotted text: base-128 components of at
// most 31 bits, minimally encoded, the first holding the first two arcs.
bool decoderOID(ByteView c, std::string& out) {
  if (c.empty()) return false;
  std::vector<uint32_t> arcs;
  size_t i = 0;
  while (i < c.size()) {
    if (c[i] == 0x80) return false;  // not minimal
    uint64_t v = 0;
    size_t n = 0;
    for (;;) {
      // Five bytes carry 35 bits, enough for a 31-bit component; content that ends in the middle
      // of a component stops here too.
      if (i >= c.size() || ++n > 5) return false;
      const uint8_t byte = c[i++];
      v = (v << 7) | (byte & 0x7F);
      if ((byte & 0x80) == 0) break;
    }
    if (v > 0x7FFFFFFF) return false;
    if (arcs.empty()) {
      // The first value is 40 times the first arc plus the second: 43 gives 1.3, and 80 or more
      // belongs to arc 2, so 120 gives 2.40.
      const auto first = static_cast<uint32_t>(v < 80 ? v / 40 : 2);
      arcs.push_back(first);
      arcs.push_back(static_cast<uint32_t>(v - first * 40));
    } else {
      arcs.push_back(static_cast<uint32_t>(v));
    }
  }
  out.clear();
  for (size_t k = 0; k < arcs.size(); ++k) {
    if (k) out += '.';
    out += std::to_string(arcs[k]);
  }
  return true;
}

void base128(Bytes& out, uint64_t v) {
  // Ten groups of seven bits hold any 64-bit value. They are cut low group first and written in
  // reverse: 311 gives 82 37.
  uint8_t tmp[10];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(tmp[--n] | 0x80);
  out.push_back(tmp[0]);
}

}  // namespace

base::Result<OID> lireOID(ByteView b) {
  VELMORFS_ASSIGN_OR_RETURN(Element e, lireElement(b));
  if (e.tag != kTagOID) return Fail(Errorf("{}: OID attendu", ErrStructure));
  OID oid;
  // Read behind a one-byte length, as a short-form decoder would.
  if (e.content.size() > 127 || !decoderOID(e.content, oid.pointed)) {
    return Fail(Errorf("{}: OID illisible", ErrStructure));
  }
  oid.suite = e.suite;
  return oid;
}

Bytes encoder(uint8_t tag, ByteView content) {
  Bytes out;
  const size_t n = content.size();
  out.reserve(4 + n);
  out.push_back(tag);
  // The shortest length form is chosen, as DER demands: 127 takes 7F, 128 takes 81 80, 300 takes
  // 82 01 2C.
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes encoderOID(std::string_view pointed) {
  std::vector<uint64_t> arcs;
  const char* p = pointed.data();
  const char* end = p + pointed.size();
  while (p < end) {
    uint64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc{} || (next != end && *next != '.')) {
      base::Fatal("spnego: OID constant illisible: " + std::string(pointed));
    }
    arcs.push_back(v);
    p = next == end ? end : next + 1;
  }
  // Under arcs 0 and 1 the second arc must stay below 40, or the sum would read back as another
  // identifier: 1.40 would give 80, which is 2.0.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    base::Fatal("spnego: OID constant illisible: " + std::string(pointed));
  }
  Bytes content;
  base128(content, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) base128(content, arcs[i]);
  return encoder(kTagOID, content);
}

}  // namespace velmorfs::smb::spnego
