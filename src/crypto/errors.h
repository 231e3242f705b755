#pragma once

#include "base/error.h"

namespace velmorfs::crypto {

inline const base::Error ErrSuiteInconnue = base::NewError("crypto: identifiant de suite inconnu");
inline const base::Error ErrSuiteEnveloppe =
    base::NewError("crypto: suite incompatible avec l enveloppe de bloc");
inline const base::Error ErrLongueurCle = base::NewError("crypto: longueur de cle non conforme");
inline const base::Error ErrLongueurNonce =
    base::NewError("crypto: longueur de nonce non conforme");
inline const base::Error ErrLongueurSel = base::NewError("crypto: longueur de sel non conforme");
inline const base::Error ErrSelNul = base::NewError("crypto: sel absent ou nul");
inline const base::Error ErrLongueurInfo =
    base::NewError("crypto: longueur de champ info non conforme");
inline const base::Error ErrLongueurSortie =
    base::NewError("crypto: longueur de sortie non conforme");
inline const base::Error ErrAuthentification = base::NewError("crypto: authentification en echec");
inline const base::Error ErrPrimitive = base::NewError("crypto: primitive en echec");

// A secret key of the wrong length, with a coefficient out of its range, or
// whose parts disagree (t0 or tr not those of its own s1, s2 and rho).
inline const base::Error ErrCleMLDSAMalformee = base::NewError("crypto: cle ML-DSA malformee");
// A key-generation seed that is not 32 bytes.
inline const base::Error ErrGraineMLDSA = base::NewError("crypto: graine ML-DSA non conforme");
// A context string longer than 255 bytes.
inline const base::Error ErrContexteMLDSA = base::NewError("crypto: contexte ML-DSA trop long");

}  // namespace velmorfs::crypto
