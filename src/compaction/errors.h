#pragma once

#include "base/error.h"

namespace velmorfs::compaction {

// A run over a chain whose walk stopped short: the versions beyond it might
// reach blocks the walk would call reclaimable.
inline const base::Error ErrIncompleteChain = base::NewError(
    "volume: chaine de versions incomplete, compactage refuse — des blocs seraient supprimes a "
    "tort");

}  // namespace velmorfs::compaction
