/*
 * Converts text between UTF-8 and UTF-16LE one character at a time and raises ASCII letters.
 * versUTF16 takes code points from readUTF8 and splits those above U+FFFF; depuisUTF16 joins the
 * pairs again and emits through writeUTF8. Malformed input reports no error: it turns into U+FFFD,
 * or into the empty text for an odd byte count.
 */
#include "smb/ntlm/utf16.h"

namespace velmorfs::smb::ntlm {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at s[i], advancing i; a byte that does not start
// a valid, minimal, non-surrogate sequence is U+FFFD and advances by one.
char32_t readUTF8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n;
  char32_t c;
  // The smallest value that needs n bytes, used below to refuse overlong forms: C0 AF decodes to
  // 0x2F, which is under 0x80.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Tested before the loop reads s[i + k]. Only the lead byte is given up; those after it are
  // decoded afresh.
  if (i + n > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += n;
  return c;
}

// Expects a code point up to U+10FFFF that is no surrogate; depuisUTF16 replaces lone surrogates
// before calling.
void writeUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void writeUnit(base::Bytes& out, char16_t u) {
  out.push_back(static_cast<uint8_t>(u));
  out.push_back(static_cast<uint8_t>(u >> 8));
}

}  // namespace

base::Bytes versUTF16(std::string_view text) {
  base::Bytes out;
  // Enough for any input: a single byte yields at most one unit, and four bytes yield two.
  out.reserve(2 * text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = readUTF8(text, i);
    if (c >= 0x10000) {
      // v fits in 20 bits, ten for each unit: U+1F600 gives v = 0xF600, hence 0xD83D and 0xDE00.
      const char32_t v = c - 0x10000;
      writeUnit(out, static_cast<char16_t>(0xD800 + (v >> 10)));
      writeUnit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      writeUnit(out, static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string depuisUTF16(base::ByteView octets) {
  std::string out;
  if (octets.size() % 2 != 0) return out;
  const size_t n = octets.size() / 2;
  auto unit = [&](size_t k) {
    return static_cast<char16_t>(octets[2 * k] | (octets[2 * k + 1] << 8));
  };
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      const char16_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        writeUTF8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (low - 0xDC00)));
        // Steps over the low unit as well; when there is no match, the next unit is examined on
        // its own.
        ++k;
        continue;
      }
    }
    writeUTF8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

std::string majuscules(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they pass unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace velmorfs::smb::ntlm
