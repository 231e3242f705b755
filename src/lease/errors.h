/*
 * Defines the errors that Manager returns once closed or for an unheld handle.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::lease {

inline const base::Error ErrStoppedManager = base::NewError("lease: gestionnaire arrete");
inline const base::Error ErrLeaseNotHeld = base::NewError("lease: bail non detenu");

}  // namespace velmorfs::lease
