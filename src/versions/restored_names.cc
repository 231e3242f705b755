// Restored names, free names and the dates of the restore log lines.

#include "versions/restored_names.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdlib>

#include "namespace/errors.h"
#include "volume/composed_names.h"

namespace velmorfs::versions {

namespace {

// The part before the extension and the extension (from the last "." that
// does not open the name).
std::pair<std::string_view, std::string_view> splitExtension(std::string_view nom) {
  // "archive.tar.gz" gives "archive.tar" and ".gz"; ".profile" has its only dot at 0 and stays
  // whole, with an empty extension. Both parts are views into nom, which must outlive them.
  const size_t point = nom.rfind('.');
  if (point == std::string_view::npos || point == 0) return {nom, {}};
  return {nom.substr(0, point), nom.substr(point)};
}

// The name for position k of the sequence: the name itself at 1, else
// variant k.
std::string variant(std::string_view nom, int k) {
  // The number goes before the extension: "n.txt" at 2 gives "n 2.txt".
  if (k == 1) return std::string(nom);
  const auto [base, extension] = splitExtension(nom);
  return volume::composerNom(base, fmt::format(" {}", k), extension);
}

}  // namespace

std::string nomRestaure(std::string_view nom, base::TimePoint version) {
  const struct tm l = volume::heureLocale(version);
  // tm_mon counts from 0, hence the + 1. The suffix takes 27 bytes, as "é" is two, which leaves
  // 228 of a 255-byte name for base and extension.
  const std::string suffix = fmt::format(" (restauré le {:02d}-{:02d} {:02d}h{:02d})", l.tm_mday,
                                         l.tm_mon + 1, l.tm_hour, l.tm_min);
  const auto [base, extension] = splitExtension(nom);
  return volume::composerNom(base, suffix, extension);
}

std::string horodatageRFC3339(base::TimePoint t) {
  const struct tm l = volume::heureLocale(t);
  std::string shift = "Z";
  if (l.tm_gmtoff != 0) {
    // The sign is written apart, so the division works on the absolute value: -12600 seconds is
    // 210 minutes, giving "-03:30".
    const long minutes = std::labs(l.tm_gmtoff) / 60;
    shift = fmt::format("{}{:02d}:{:02d}", l.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", l.tm_year + 1900, l.tm_mon + 1,
                     l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec, shift);
}

base::Result<Courant> chercherCourant(const base::Context& ctx, volume::Volume& vol, uint64_t dir,
                                      std::string_view nom) {
  base::Result<uint64_t> n = vol.Lookup(ctx, dir, nom);
  if (!n) {
    // Only a missing name becomes an empty Courant. Other errors must pass through, or nomLibre
    // would take a failed lookup for a free name.
    if (base::Is(n.error(), namespace_::ErrNameNotFound)) return Courant{};
    return base::Fail(n.error());
  }
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode ino, vol.InodeOf(ctx, *n));
  return Courant{*n, true, ino.Type == inode::Type::Directory};
}

base::Result<std::string> nomLibre(const base::Context& ctx, volume::Volume& vol, uint64_t dir,
                                   std::string_view nom) {
  // One lookup per candidate, up to 98. Nothing is created or reserved, so the answer holds only
  // while the directory stays unchanged.
  for (int k = 1; k <= kLastVariant; ++k) {
    std::string candidate = variant(nom, k);
    VELMORFS_ASSIGN_OR_RETURN(const Courant c, chercherCourant(ctx, vol, dir, candidate));
    if (!c.found) return candidate;
  }
  return base::Fail(base::Errorf("aucun nom libre pour {}", base::Quote(nom)));
}

base::Error candidatsNom(const base::Context& ctx, volume::Volume& vol, uint64_t dir,
                         std::string_view nom, const NameVisitor& visitor) {
  for (int k = 1; k <= kLastVariant; ++k) {
    VELMORFS_ASSIGN_OR_RETURN(const Courant c, chercherCourant(ctx, vol, dir, variant(nom, k)));
    // The walk ends at the first gap: with variants 2, 3 and 5 present, 5 is not visited. A gap, a
    // visitor's stop and the last variant all return no error, so the visitor must record what it
    // found.
    if (!c.found) return {};
    if (visitor(c.nodeID, c.repertoire)) return {};
  }
  return {};
}

}  // namespace velmorfs::versions
