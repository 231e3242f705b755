// Deleting the data blocks of abandoned changes that were already uploaded.
//
// Nothing references them once the changes are dropped, so they are removed
// at once in the background, but only where no other copy of the tree can
// name them: not after an intent journal was stored (the replay at the next
// mount may still publish it), not after a publication attempt (its answer
// may have been lost and the version be live), and only on the device that
// manages the container. Anything left is reclaimed later by the orphan
// sweep of a compaction.

#include <chrono>
#include <vector>

#include "base/log.h"
#include "store/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

constexpr base::Duration kRemovalDuration = std::chrono::minutes(10);

}  // namespace

bool engine::estGestionnaireConnu() const {
  auto [q, lu] = espace().quota();
  return lu != base::TimePoint{} && q.AvecDetail;
}

void engine::apresLiberation() { espace().refusLocal(); }

void engine::apresAbandon() {
  auto [blocs, overflowed] = fileBlocs().prendreEnvoyes();
  if (overflowed) {
    base::LogLine(
        "[velmorfsd] blocs abandonnes non supprimes : trop nombreux pour etre suivis, le "
        "compactage s en chargera");
    return;
  }
  if (blocs.empty()) return;
  if (pub_.walNonPublie() || pub_.journal().NombreTentatives() > 0 || !estGestionnaireConnu())
    return;
  // Refused once the orphan work is closed: the blocks stay for compaction.
  (void)background().launchOrphan([this, blocs = std::move(blocs)](const base::Context& ctx) {
    auto [limit, cancel] = base::WithTimeout(ctx, kRemovalDuration);
    supprimerAbandonnes(limit, blocs);
    cancel();
  });
}

void engine::supprimerAbandonnes(const base::Context& ctx,
                                 const std::vector<store::Address>& blocs) {
  int64_t removed = 0;
  const auto total = static_cast<int64_t>(blocs.size());
  for (const store::Address& a : blocs) {
    base::Error err = ctx.Err();
    if (!err) err = cfg().Store->Delete(ctx, a);
    if (base::Is(err, store::ErrBlockNotFound)) continue;
    if (err) {
      base::Log("[velmorfsd] suppression des blocs abandonnes interrompue apres {} sur {} : {}",
                removed, total, err.Text());
      if (removed > 0) apresLiberation();
      return;
    }
    ++removed;
  }
  base::Log("[velmorfsd] blocs abandonnes supprimes : {} sur {}", removed, total);
  if (removed > 0) apresLiberation();
}

}  // namespace velmorfs::volume
