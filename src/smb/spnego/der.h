#pragma once

// The little DER the tokens need: one element at a time (identifier,
// length, content), object identifiers, and a writer of tag-length-value.
// Lengths up to 65,536 are read and up to 65,535 written.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::smb::spnego {

// Classes as they stand in the identifier byte.
inline constexpr uint8_t kUniversal = 0x00;
inline constexpr uint8_t kApplication = 0x40;
inline constexpr uint8_t kContext = 0x80;

inline constexpr uint32_t kTagOID = 6;
inline constexpr uint32_t kTagBytes = 4;
inline constexpr uint32_t kTagSequence = 16;

inline constexpr size_t kMaxLength = 65536;

struct Element {
  uint8_t infoClass = 0;  // kUniversal, kApplication, kContext or 0xC0
  bool built = false;
  uint32_t tag = 0;
  base::ByteView content;
  base::ByteView suite;  // the bytes after the element
};

struct Longueur {
  size_t valeur = 0;
  size_t octets = 0;  // how many bytes the length itself took
};

base::Result<Longueur> lireLongueur(base::ByteView b);
base::Result<Element> lireElement(base::ByteView b);

struct OID {
  std::string pointed;  // dotted form, "1.3.6.1.5.5.2"
  base::ByteView suite;
};
base::Result<OID> lireOID(base::ByteView b);

// One tag byte, the length, the content.
base::Bytes encoder(uint8_t tag, base::ByteView content);
// The whole DER element (06, length, content) of a constant identifier.
base::Bytes encoderOID(std::string_view pointed);

}  // namespace velmorfs::smb::spnego
