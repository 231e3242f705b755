#include "namespace/names.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/bytes.h"
#include "namespace/errors.h"

namespace velmorfs::namespace_ {

// Checked here rather than left to utf8proc so the rule does not
// move with the library.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {

struct freeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// One utf8proc transformation of well-formed UTF-8. Only NFC and case
// folding go through here, each on its own: utf8proc's combined
// fold-and-compose reorders marks around U+0345 differently from folding
// an already composed string.
constexpr int kNFC = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
constexpr int kCaseFold = UTF8PROC_CASEFOLD;

bool ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

base::Result<std::string> transform(std::string_view s, int options) {
  // ASCII is its own NFC, and folds A-Z only, to a-z: most names are
  // ASCII, and a lookup folds each name it compares three times.
  if (ascii(s)) {
    if (options == kNFC) return std::string(s);
    if (options == kCaseFold) {
      std::string folded(s);
      for (char& c : folded) c = asciiLower(c);
      return folded;
    }
  }
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &raw,
                                          static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, freeDeleter> out(raw);
  if (n == UTF8PROC_ERROR_INVALIDUTF8) {
    return base::Fail(base::Errorf("{}: encodage UTF-8 invalide", ErrForbiddenCharacter));
  }
  if (n < 0) {
    base::Fatal(std::string("namespace: utf8proc: ") + utf8proc_errmsg(n));
  }
  return std::string(reinterpret_cast<const char*>(out.get()), static_cast<size_t>(n));
}

base::Result<std::string> nfc(std::string_view s) { return transform(s, kNFC); }

base::Result<std::string> caseFold(std::string_view s) { return transform(s, kCaseFold); }

}  // namespace

base::Result<std::string> Normalize(std::string_view name) {
  if (name.empty()) return base::Fail(ErrEmptyName);
  if (!ValidUTF8(name)) {
    return base::Fail(base::Errorf("{}: encodage UTF-8 invalide", ErrForbiddenCharacter));
  }
  VELMORFS_ASSIGN_OR_RETURN(std::string stored, nfc(name));
  for (const char c : stored) {
    if (c == '\0') return base::Fail(base::Errorf("{}: octet nul", ErrForbiddenCharacter));
    if (c == '/') return base::Fail(base::Errorf("{}: slash", ErrForbiddenCharacter));
  }
  if (stored.size() > kMaxNameLen) {
    return base::Fail(
        base::Errorf("{}: {} octets, maximum {}", ErrNameTooLong, stored.size(), kMaxNameLen));
  }
  return stored;
}

base::Result<std::string> Fold(std::string_view name) {
  VELMORFS_ASSIGN_OR_RETURN(std::string stored, Normalize(name));
  if (ascii(stored)) {
    // Folded in place: A-Z only, and NFC leaves ASCII as it is.
    for (char& c : stored) c = asciiLower(c);
    return stored;
  }
  VELMORFS_ASSIGN_OR_RETURN(std::string folded, caseFold(stored));
  return nfc(folded);
}

bool SameName(std::string_view a, std::string_view b) {
  // Two ASCII names, compared without folding copies (a lookup compares a
  // name with each candidate): equal but for the case of A-Z, and valid as
  // Normalize says of ASCII. Such names have the same bytes besides
  // letters, so `a` is valid when `b` is.
  if (ascii(a) && ascii(b)) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b,
                              [](char x, char y) { return asciiLower(x) == asciiLower(y); }) &&
           !a.empty() && a.size() <= kMaxNameLen &&
           a.find_first_of(std::string_view("\0/", 2)) == std::string_view::npos;
  }
  auto fa = Fold(a);
  if (!fa) return false;
  auto fb = Fold(b);
  if (!fb) return false;
  return *fa == *fb;
}

base::Error RefuseDotNames(std::string_view name) {
  if (name != "." && name != "..") return {};
  return base::Errorf("{}: nom reserve {}", ErrForbiddenCharacter, base::Quote(name));
}

}  // namespace velmorfs::namespace_
