#pragma once

#include "base/error.h"

namespace velmorfs::velmorfsd {

// The daemon's own errors carry no component name: the process prints them
// after "velmorfsd: ".
inline const base::Error ErrContainerRequired = base::NewError("-container est requis");
inline const base::Error ErrNoStoreAddress =
    base::NewError("la jonction n a transmis aucune adresse de magasin, et -store est absent");
// The stop's final publication failed: its lines are written already.
inline const base::Error ErrUnpublished = base::NewError("arret: modifications non publiees");
inline const base::Error ErrFuse =
    base::NewError("fuse: adaptateur disponible sous Linux seulement — employer --smb");

// The compaction supervisor's refusals to start, and a wait without a run.
inline const base::Error ErrCompactionInProgress =
    base::NewError("compactage deja en cours sur ce volume");
inline const base::Error ErrOtherVolumeCompacting =
    base::NewError("un autre volume du poste compacte");
inline const base::Error ErrNoRun = base::NewError("aucune execution");

}  // namespace velmorfs::velmorfsd
