#pragma once

#include <cstdint>

#include "base/error.h"

namespace velmorfs::nfs {

// The NFS status of a volume error: the fixed values it is or wraps, first
// match in a fixed order; anything unknown is SERVERFAULT; no error is 0.
uint32_t traduireErreur(const base::Error& err);

}  // namespace velmorfs::nfs
