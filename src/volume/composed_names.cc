#include "volume/composed_names.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace velmorfs::volume {

namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 1 when
// it is not one (so an invalid byte is a character of its own).
size_t longueurCaractere(std::string_view s) {
  const auto octet = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = octet(0);
  size_t n = 1;
  uint8_t bas = 0x80;
  uint8_t haut = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) bas = 0xA0;
    if (c == 0xED) haut = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) bas = 0x90;
    if (c == 0xF4) haut = 0x8F;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  if (octet(1) < bas || octet(1) > haut) return 1;
  for (size_t i = 2; i < n; ++i) {
    if (octet(i) < 0x80 || octet(i) > 0xBF) return 1;
  }
  return n;
}

// Offsets where the characters of s begin.
std::vector<size_t> debuts(std::string_view s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size(); i += longueurCaractere(s.substr(i))) out.push_back(i);
  return out;
}

}  // namespace

std::string composerNom(std::string_view base, std::string_view milieu,
                        std::string_view extension) {
  const auto total = [&] { return base.size() + milieu.size() + extension.size(); };
  if (total() > kNomComposeMax) {
    std::vector<size_t> d = debuts(base);
    while (total() > kNomComposeMax && !base.empty()) {
      base = base.substr(0, d.back());
      d.pop_back();
    }
  }
  if (total() > kNomComposeMax) {
    std::vector<size_t> d = debuts(extension);
    while (total() > kNomComposeMax && extension.size() > 1) {
      extension = extension.substr(0, d.back());
      d.pop_back();
    }
  }
  std::string nom;
  nom.reserve(total());
  nom.append(base).append(milieu).append(extension);
  return nom;
}

struct tm heureLocale(base::TimePoint t) {
  const time_t secondes = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm local {};
  if (localtime_r(&secondes, &local) == nullptr) {
    // Only a year beyond an int fails; such a clock dates nothing usefully.
    local = tm{};
    local.tm_year = 70;
    local.tm_mday = 1;
  }
  return local;
}

}  // namespace velmorfs::volume
