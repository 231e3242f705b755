// The chain of versions: the walk from the head down the PrevBlock links,
// the version list, and the lookup of one version by address.

#include <algorithm>

#include "commit/superblock.h"
#include "store/errors.h"
#include "versions/catalog.h"
#include "versions/internal.h"
#include "volume/errors.h"

namespace velmorfs::versions {

namespace {

// Ends a lookup's walk once the version is found; never leaves this file.
const base::Error errFound = base::NewError("versions: version trouvee");

}  // namespace

void applyReservationRule(std::vector<RacineDatee>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    RacineDatee& r = list[i];
    r.Reservation = r.Reservation && i + 1 < list.size() && !r.InodeRoot.empty() &&
                    r.InodeRoot == list[i + 1].InodeRoot;
  }
}

Catalog::Catalog(volume::Volume& vol, Limits limits) : trees_(vol), limits_(limits) {}

base::Result<ParcoursChaine> Catalog::parcourirChaine(const base::Context& ctx,
                                                      base::Duration retention,
                                                      const Visitor& visitor) const {
  base::Bytes adresse = trees_.etat().second;
  if (adresse.empty()) return base::Fail(volume::ErrNotMounted);
  const base::TimePoint limit = trees_.horloge().Now() - retention;

  ParcoursChaine p;
  bool headSet = false;
  for (int rang = 0; rang < limits_.ChainLinks; ++rang) {
    if (endOfChain(adresse)) {
      p.ChaineComplete = true;
      return p;
    }
    base::Result<commit::Superblock> sb = trees_.readSuperblock(ctx, adresse);
    if (!sb) {
      // A superblock deleted by compaction ends the chain; any other failure
      // only cuts the list short.
      p.ChaineComplete = base::Is(sb.error(), store::ErrBlockNotFound);
      return p;
    }
    const base::TimePoint t = timestampOf(*sb);
    if (!headSet) {
      p.DernierEnregistrement = t;
      headSet = true;
    }
    p.PremierEnregistrement = t;
    // Each link is judged by its own timestamp: a device whose clock ran
    // ahead keeps its older link retained.
    const bool held = rang == 0 || t > limit;
    ++(held ? p.RacinesRetenues : p.RacinesExpirees);
    if (visitor) {
      RacineDatee r;
      r.Adresse = adresse;
      r.Horodatage = t;
      r.Rang = rang;
      r.Retenue = held;
      r.InodeRoot = sb->InodeRoot;
      r.TreeGeneration = sb->TreeGeneration;
      r.Reservation = (sb->Features.Compat & commit::kCompatReservation) != 0;
      VELMORFS_TRY(visitor(r));
    }
    adresse = std::move(sb->PrevBlock);
  }
  return p;
}

base::Result<VersionList> Catalog::Versions(const base::Context& ctx,
                                            base::Duration retention) const {
  const base::Context noBringBack = store::SansRamener(ctx);
  trees_.prechargerSuperblocs(noBringBack);
  VersionList out;
  VELMORFS_ASSIGN_OR_RETURN(out.Walk,
                            parcourirChaine(noBringBack, retention, [&](const RacineDatee& r) {
                              out.Versions.push_back(r);
                              return base::Error{};
                            }));
  applyReservationRule(out.Versions);
  out.Versions = fusionnerHistorique(ctx, std::move(out.Versions), retention);
  return out;
}

base::Result<RacineDatee> Catalog::resoudreVersion(const base::Context& ctx, base::ByteView adresse,
                                                   base::Duration retention) const {
  if (adresse.empty()) return base::Fail(volume::ErrUnknownVersion);
  std::optional<RacineDatee> found;
  auto walk = parcourirChaine(ctx, retention, [&](const RacineDatee& r) {
    if (!std::ranges::equal(r.Adresse, adresse)) return base::Error{};
    found = r;
    return errFound;
  });
  if (!walk && !base::Is(walk.error(), errFound)) return base::Fail(walk.error());
  if (!found) found = chercherDansHistorique(ctx, adresse, retention);
  if (!found) return base::Fail(volume::ErrUnknownVersion);
  if (!found->Retenue) return base::Fail(volume::ErrVersionExpired);
  return std::move(*found);
}

}  // namespace velmorfs::versions
