#include "smb/ntlm/utf16.h"

namespace velmorfs::smb::ntlm {

namespace {

constexpr char32_t kRemplacement = 0xFFFD;

// Decodes one character at s[i], advancing i; a byte that does not start
// a valid, minimal, non-surrogate sequence is U+FFFD and advances by one.
char32_t lireUTF8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kRemplacement;
  }
  if (i + n > s.size()) {
    ++i;
    return kRemplacement;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kRemplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kRemplacement;
  }
  i += n;
  return c;
}

void ecrireUTF8(std::string& out, char32_t c) {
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

void ecrireUnite(base::Bytes& out, char16_t u) {
  out.push_back(static_cast<uint8_t>(u));
  out.push_back(static_cast<uint8_t>(u >> 8));
}

}  // namespace

base::Bytes versUTF16(std::string_view texte) {
  base::Bytes out;
  out.reserve(2 * texte.size());
  for (size_t i = 0; i < texte.size();) {
    const char32_t c = lireUTF8(texte, i);
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      ecrireUnite(out, static_cast<char16_t>(0xD800 + (v >> 10)));
      ecrireUnite(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      ecrireUnite(out, static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string depuisUTF16(base::ByteView octets) {
  std::string out;
  if (octets.size() % 2 != 0) return out;
  const size_t n = octets.size() / 2;
  auto unite = [&](size_t k) {
    return static_cast<char16_t>(octets[2 * k] | (octets[2 * k + 1] << 8));
  };
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const char16_t u = unite(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      const char16_t bas = unite(k + 1);
      if (bas >= 0xDC00 && bas <= 0xDFFF) {
        ecrireUTF8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (bas - 0xDC00)));
        ++k;
        continue;
      }
    }
    ecrireUTF8(out, (u >= 0xD800 && u <= 0xDFFF) ? kRemplacement : u);
  }
  return out;
}

std::string majuscules(std::string_view texte) {
  std::string out(texte);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace velmorfs::smb::ntlm
