// The restore of the whole volume, and the bring-back from the store's
// quarantine that both restores offer.

#include <chrono>

#include "base/log.h"
#include "store/errors.h"
#include "versions/restore.h"
#include "versions/restored_names.h"
#include "volume/errors.h"

namespace velmorfs::versions {

using namespace std::chrono_literals;

Restoration::Restoration(volume::Volume& vol, Limits limits)
    : vol_(vol), trees_(vol), acces_(vol), catalogue_(vol, limits), limits_(limits) {}

// Shared frame of a restore: body publishes and fills the result, while the write check, the
// opening of the version, the bring-back and the duration are handled around it. An error at any
// step up to and including body returns at once, without a bring-back.
base::Result<ResultatRestauration> Restoration::restaurer(const base::Context& ctx,
                                                          base::ByteView adresse,
                                                          base::Duration retention, bool ramener,
                                                          const Body& body) {
  // Must stay first: a read-only volume has to fail before the restoration is marked and before
  // the version is opened.
  VELMORFS_TRY(acces_.verifierEcriture());
  const base::TimePoint debut = trees_.horloge().Now();
  auto [marked, fin] = acces_.debutRestauration(ctx);
  // Ends the mark on every way out, including the early returns inside the macros below.
  const base::CancelOnExit endMark{fin};

  VELMORFS_ASSIGN_OR_RETURN(const VueVersion view,
                            catalogue_.OuvrirVersion(marked, adresse, retention));
  ResultatRestauration r;
  VELMORFS_TRY(body(marked, view, r));
  // Reached only once body has succeeded. ramenerPour returns nothing, so a failed bring-back
  // shows in the result's flags and does not turn a published restore into an error.
  if (ramener) ramenerPour(marked, view, r);
  r.Duree = trees_.horloge().Now() - debut;
  return r;
}

base::Result<ResultatRestauration> Restoration::RestaurerVolume(const base::Context& ctx,
                                                                base::ByteView adresse,
                                                                base::Duration retention,
                                                                bool ramener) {
  return restaurer(
      ctx, adresse, retention, ramener,
      [&](const base::Context& marked, const VueVersion& view,
          ResultatRestauration& r) -> base::Error {
        VELMORFS_ASSIGN_OR_RETURN(
            r.Adresse,
            acces_.publierVersion(marked, volume::VersionRestored{view.Adresse(), view.InodeRoot(),
                                                                  view.TreeGeneration()}));
        base::Log("volume: restauration du volume a la version du {}",
                  horodatageRFC3339(view.Horodatage()));
        return {};
      });
}

base::Result<int64_t> Restoration::RamenerDepuis(const base::Context& ctx, base::TimePoint depuis) {
  // A null Historique means there is no return from quarantine to ask for; ramenerPour then
  // reports it as a plain failure.
  volume::Historique* h = trees_.config().Historique;
  if (h == nullptr) return base::Fail(volume::ErrNoReturnFromQuarantine);
  return h->Ramener(ctx, depuis);
}

void Restoration::ramenerPour(const base::Context& ctx, const VueVersion& view,
                              ResultatRestauration& r) {
  // Starts one hour before the version's timestamp: for a version of 17:05, 16:05 is passed.
  base::Result<int64_t> n = RamenerDepuis(ctx, view.Horodatage() - 1h);
  if (n) {
    r.Ramenes = *n;
    return;
  }
  // A refusal sets its own flag and returns, so RamenerRefuse and RamenerEchoue are not both set
  // by one call.
  if (base::Is(n.error(), store::ErrRefusedForDevice)) {
    r.RamenerRefuse = true;
    base::Log(
        "volume: retour de quarantaine refuse a ce poste — le gestionnaire du volume doit le "
        "demander");
    return;
  }
  base::Log("volume: retour de quarantaine: {}", n.error());
  r.RamenerEchoue = true;
}

}  // namespace velmorfs::versions
