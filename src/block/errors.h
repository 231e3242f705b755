/*
 * Names the block package's failures as inline constants, so that each is a single object however
 * many source files include it, and a caller can tell one failure from another by matching the
 * value instead of comparing message texts.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::block {

inline const base::Error ErrPlaintextTooLarge = base::NewError("block: plaintext trop grand");
inline const base::Error ErrBlockSize = base::NewError("block: taille de bloc non conforme");
inline const base::Error ErrDecryption = base::NewError("block: dechiffrement en echec");
inline const base::Error ErrAddress = base::NewError("block: adresse non conforme");
inline const base::Error ErrHeaderBuffer =
    base::NewError("block: tampon trop court pour un en-tete");
inline const base::Error ErrTypeStructure = base::NewError("block: type de structure inattendu");
inline const base::Error ErrVersionDisposition =
    base::NewError("block: version de disposition inconnue");
inline const base::Error ErrReservedZone = base::NewError("block: zone reservee non nulle");

}  // namespace velmorfs::block
