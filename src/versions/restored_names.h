#pragma once

// The names a restore gives: the restored name (the version's date before
// the extension), the free name among a name and its numbered variants, and
// the walk over the variants that exist. Lookups go through the current
// tree, names compared normalised and case-folded.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "volume/volume.h"

namespace velmorfs::versions {

// Name and its variants: the name itself, then variants 2 to this.
inline constexpr int kLastVariant = 98;

// "rapport (restauré le 03-02 17h05).pdf" for report.pdf and a version of
// the 3rd of February at 17:05, local time.
std::string nomRestaure(std::string_view nom, base::TimePoint version);

// "2026-02-03T17:05:00+01:00": local time with its offset, "Z" at UTC.
std::string horodatageRFC3339(base::TimePoint t);

// What a name designates in a directory of the current tree.
struct Courant {
  uint64_t nodeID = 0;
  bool found = false;
  bool repertoire = false;
};
// A missing name is not an error; other lookup and inode errors are.
base::Result<Courant> chercherCourant(const base::Context& ctx, volume::Volume& vol, uint64_t dir,
                                      std::string_view nom);

// The first of the name and its variants 2 to 98 that is free in the
// directory; "aucun nom libre pour %q" when all are taken.
base::Result<std::string> nomLibre(const base::Context& ctx, volume::Volume& vol, uint64_t dir,
                                   std::string_view nom);

// Hands the name and then its variants to the visitor while they exist,
// until the visitor answers true.
using NameVisitor = std::function<bool(uint64_t nodeID, bool repertoire)>;
base::Error candidatsNom(const base::Context& ctx, volume::Volume& vol, uint64_t dir,
                         std::string_view nom, const NameVisitor& visitor);

}  // namespace velmorfs::versions
