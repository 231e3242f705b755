#pragma once

#include "base/error.h"

namespace velmorfs::authz {

inline const base::Error ErrSuiteAbsente = base::NewError("authz: suite absente");
inline const base::Error ErrSourceAleaAbsente = base::NewError("authz: source d alea absente");
inline const base::Error ErrAucuneCleCapability = base::NewError("authz: aucune cle de capability");
inline const base::Error ErrPseudonymeAbsent = base::NewError("authz: pseudonyme absent");
inline const base::Error ErrLotVide = base::NewError("authz: lot vide");
// No signing key was given, or it was dropped by Close.
inline const base::Error ErrAucuneCleSignature = base::NewError("authz: aucune cle de signature");

}  // namespace velmorfs::authz
