/*
 * Prints a duration by choosing units from its magnitude, with appendFrac placing the decimal
 * point.
 */
#include "base/duration.h"

#include <cstdint>

namespace velmorfs::base {

namespace {

// Appends v / 10^prec with its fractional digits, trailing zeros dropped.
void appendFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  // Digits come off the low end, so zeros are skipped until a nonzero one appears: 1500 with prec
  // 3 drops two zeros, keeps 5 and leaves v at 1, giving "1.5".
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  out += std::to_string(v);
  if (!frac.empty()) out += "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // Negating as unsigned stays defined even for the lowest int64_t, which has no positive
  // counterpart.
  const uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) {
    appendFrac(out, u, 3);
    return out + "µs";
  }
  if (u < 1'000'000'000) {
    appendFrac(out, u, 6);
    return out + "ms";
  }
  const uint64_t secNs = u % 60'000'000'000;
  const uint64_t minutes = u / 60'000'000'000;
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  // Zero minutes still print after hours: 3600s gives "1h0m0s".
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  appendFrac(out, secNs, 9);
  return out + "s";
}

}  // namespace velmorfs::base
