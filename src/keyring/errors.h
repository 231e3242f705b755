#pragma once

#include "base/error.h"

namespace velmorfs::keyring {

inline const base::Error ErrKeyLength =
    base::NewError("keyring: longueur de cle de conteneur non conforme");
inline const base::Error ErrSaltLength = base::NewError("keyring: longueur de sel non conforme");
inline const base::Error ErrKeyFileErased = base::NewError("keyring: trousseau efface");
// A generation whose container key the provider does not hold. Searches for
// the generation that sealed a block skip it.
inline const base::Error ErrUnknownGeneration =
    base::NewError("crypto: generation de cle d arbre inconnue");

}  // namespace velmorfs::keyring
