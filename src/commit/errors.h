#pragma once

#include "base/error.h"

namespace velmorfs::commit {

inline const base::Error ErrAddressLength =
    base::NewError("commit: longueur d adresse non conforme");
inline const base::Error ErrSaltLength = base::NewError("commit: longueur de sel non conforme");
inline const base::Error ErrSignatureLength =
    base::NewError("commit: longueur de signature non conforme");
inline const base::Error ErrShortBuffer = base::NewError("commit: tampon trop court");
inline const base::Error ErrReservedZone = base::NewError("commit: zone reservee non nulle");
inline const base::Error ErrCorruptJournal = base::NewError("commit: journal corrompu");
// Another device changed a NodeID this publication also changes.
inline const base::Error ErrInodeConflict = base::NewError("commit: conflit sur un inode");

// Copy-on-write of the inode table and the publication protocol.
inline const base::Error ErrTreeTooDeep = base::NewError("commit: arbre de plus de 32 niveaux");
inline const base::Error ErrTableTooDeep = base::NewError("commit: table d inodes trop profonde");
inline const base::Error ErrNothingToValidate = base::NewError("commit: rien a valider");
inline const base::Error ErrNoReader =
    base::NewError("commit: la racine a change et aucun lecteur de superbloc n est fourni");
// A root reference may answer this when a swap is refused because the root
// moved: the swap surely did not happen.
inline const base::Error ErrModifiedRoot = base::NewError("commit: racine modifiee depuis la base");
inline const base::Error ErrAttemptsExhausted =
    base::NewError("commit: tentatives de rejeu epuisees");
inline const base::Error ErrInvalidReservation =
    base::NewError("commit: reservation sans taille ou sans lecteur de superbloc");
inline const base::Error ErrCounterExhausted = base::NewError("commit: compteur de NodeID epuise");
// A publication context without one of the hooks every publication needs.
inline const base::Error ErrIncompleteContext =
    base::NewError("commit: contexte de publication incomplet");

}  // namespace velmorfs::commit
