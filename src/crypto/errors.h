#pragma once

#include "base/error.h"

namespace velmorfs::crypto {

inline const base::Error ErrSuiteInconnue = base::NewError("crypto: identifiant de suite inconnu");
inline const base::Error ErrSuiteEnveloppe =
    base::NewError("crypto: suite incompatible avec l enveloppe de bloc");
inline const base::Error ErrLongueurCle = base::NewError("crypto: longueur de cle non conforme");
inline const base::Error ErrLongueurNonce = base::NewError("crypto: longueur de nonce non conforme");
inline const base::Error ErrLongueurSel = base::NewError("crypto: longueur de sel non conforme");
inline const base::Error ErrSelNul = base::NewError("crypto: sel absent ou nul");
inline const base::Error ErrLongueurInfo =
    base::NewError("crypto: longueur de champ info non conforme");
inline const base::Error ErrLongueurSortie = base::NewError("crypto: longueur de sortie non conforme");
inline const base::Error ErrAuthentification = base::NewError("crypto: authentification en echec");
inline const base::Error ErrPrimitive = base::NewError("crypto: primitive en echec");

}  // namespace velmorfs::crypto
