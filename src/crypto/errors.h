#pragma once

#include "base/error.h"

namespace velmorfs::crypto {

inline const base::Error ErrUnknownSuite = base::NewError("crypto: identifiant de suite inconnu");
inline const base::Error ErrEnvelopeSuite =
    base::NewError("crypto: suite incompatible avec l enveloppe de bloc");
inline const base::Error ErrKeyLength = base::NewError("crypto: longueur de cle non conforme");
inline const base::Error ErrNonceLength = base::NewError("crypto: longueur de nonce non conforme");
inline const base::Error ErrSaltLength = base::NewError("crypto: longueur de sel non conforme");
inline const base::Error ErrNullSalt = base::NewError("crypto: sel absent ou nul");
inline const base::Error ErrInfoLength =
    base::NewError("crypto: longueur de champ info non conforme");
inline const base::Error ErrOutputLength =
    base::NewError("crypto: longueur de sortie non conforme");
inline const base::Error ErrAuthentication = base::NewError("crypto: authentification en echec");
inline const base::Error ErrPrimitive = base::NewError("crypto: primitive en echec");

// A secret key of the wrong length, with a coefficient out of its range, or
// whose parts disagree (t0 or tr not those of its own s1, s2 and rho).
inline const base::Error ErrMalformedMLDSAKey = base::NewError("crypto: cle ML-DSA malformee");
// A key-generation seed that is not 32 bytes.
inline const base::Error ErrMLDSASeed = base::NewError("crypto: graine ML-DSA non conforme");
// A context string longer than 255 bytes.
inline const base::Error ErrMLDSAContext = base::NewError("crypto: contexte ML-DSA trop long");

}  // namespace velmorfs::crypto
