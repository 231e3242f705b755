/*
 * Reads the volume's pending state under its write lock, and passes cache and quota calls straight
 * on to the volume.
 */
#include "volume/compaction_access.h"

#include <mutex>

namespace velmorfs::volume {

base::Duration CompactionAccess::Inactivite() const {
  // A writer at work already means the volume is not idle, so there is no point in waiting for it.
  std::unique_lock lock(v_->muWrite, std::try_to_lock);
  if (!lock.owns_lock()) return base::Duration::zero();
  if (!v_->journal.IsEmpty() || !v_->racineEnAttente.empty() || !v_->fileBlocs->vide()) {
    return base::Duration::zero();
  }
  return v_->horloge.Now() - v_->dernierCommit;
}

std::pair<bool, base::Bytes> CompactionAccess::ecrituresEtTete() const {
  // One lock covers both values, so the flag and the head describe the same moment.
  std::scoped_lock lock(v_->muWrite);
  const bool enAttente = v_->walNonPublie || v_->journal.NombreTentatives() > 0 ||
                         !v_->journal.IsEmpty() || !v_->racineEnAttente.empty() ||
                         !v_->fileBlocs->vide();
  return {enAttente, v_->etat().second};
}

void CompactionAccess::oublierCaches(base::ByteView adresse) const { v_->oublierCaches(adresse); }

void CompactionAccess::apresLiberation() const { v_->apresLiberation(); }

bool CompactionAccess::estGestionnaireConnu() const { return v_->estGestionnaireConnu(); }

}  // namespace velmorfs::volume
