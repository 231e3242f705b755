#include "volume/composed_names.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace velmorfs::volume {

namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 1 when
// it is not one (so an invalid byte is a character of its own).
size_t characterLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = byte(0);
  size_t n = 1;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  if (byte(1) < low || byte(1) > high) return 1;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 1;
  }
  return n;
}

// Offsets where the characters of s begin.
std::vector<size_t> debuts(std::string_view s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size(); i += characterLength(s.substr(i))) out.push_back(i);
  return out;
}

}  // namespace

std::string composerNom(std::string_view base, std::string_view middle,
                        std::string_view extension) {
  const auto total = [&] { return base.size() + middle.size() + extension.size(); };
  if (total() > kNameComposeMax) {
    std::vector<size_t> d = debuts(base);
    while (total() > kNameComposeMax && !base.empty()) {
      base = base.substr(0, d.back());
      d.pop_back();
    }
  }
  if (total() > kNameComposeMax) {
    std::vector<size_t> d = debuts(extension);
    while (total() > kNameComposeMax && extension.size() > 1) {
      extension = extension.substr(0, d.back());
      d.pop_back();
    }
  }
  std::string nom;
  nom.reserve(total());
  nom.append(base).append(middle).append(extension);
  return nom;
}

struct tm heureLocale(base::TimePoint t) {
  const time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) {
    // Only a year beyond an int fails; such a clock dates nothing usefully.
    local = tm{};
    local.tm_year = 70;
    local.tm_mday = 1;
  }
  return local;
}

}  // namespace velmorfs::volume
