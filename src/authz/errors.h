#pragma once

#include "base/error.h"

namespace velmorfs::authz {

inline const base::Error ErrSuiteMissing = base::NewError("authz: suite absente");
inline const base::Error ErrNoRandomSource = base::NewError("authz: source d alea absente");
inline const base::Error ErrNoCapabilityKey = base::NewError("authz: aucune cle de capability");
inline const base::Error ErrMissingPseudonym = base::NewError("authz: pseudonyme absent");
inline const base::Error ErrEmptyBatch = base::NewError("authz: lot vide");
// No signing key was given, or it was dropped by Close.
inline const base::Error ErrNoSignatureKey = base::NewError("authz: aucune cle de signature");

}  // namespace velmorfs::authz
