#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmorfs::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline const Error ErrBase64 = NewError("base64: encodage invalide");

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Bytes as an owned string, e.g. an address as a map key.
inline std::string ToString(ByteView b) { return std::string(AsText(b)); }
inline Bytes CopyOf(ByteView b) { return Bytes(b.begin(), b.end()); }
inline bool SameBytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Lower-case hexadecimal, two digits a byte (the %x of bytes).
std::string Hex(ByteView bytes);
// Parses hexadecimal of either case; odd length or another character fails.
Result<Bytes> ParseHex(std::string_view text);

// A double-quoted string with Go's %q escapes: \a \b \f \n \r \t \v \\ \"
// escaped, other control bytes and invalid UTF-8 as \xNN, printable Unicode
// as it is.
std::string Quote(std::string_view text);
inline std::string Quote(ByteView bytes) { return Quote(AsText(bytes)); }

// Unpadded URL-safe base64. Decoding is strict: no padding, no other
// alphabet, no non-zero trailing bits, no impossible length.
std::string Base64URL(ByteView bytes);
Result<Bytes> ParseBase64URL(std::string_view text);

}  // namespace velmorfs::base
