/*
 * Defines the base errors for directory names, entry blocks and index pages, which other code
 * returns as they are or puts in front of details with Errorf.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::namespace_ {

// Name rules.
inline const base::Error ErrEmptyName = base::NewError("namespace: nom vide");
inline const base::Error ErrForbiddenCharacter =
    base::NewError("namespace: caractere interdit dans un nom");
inline const base::Error ErrNameTooLong = base::NewError("namespace: nom trop long");

// Entry blocks and index pages.
inline const base::Error ErrShortBuffer = base::NewError("namespace: tampon trop court");
inline const base::Error ErrReservedZone = base::NewError("namespace: zone reservee non nulle");
// Covers more than counts: a slot out of range, a block over its capacity and index keys out of
// order also carry it.
inline const base::Error ErrEntryCount = base::NewError("namespace: nombre d entrees incoherent");
inline const base::Error ErrEntryType = base::NewError("namespace: type d entree invalide");
inline const base::Error ErrNodeInvalidID = base::NewError("namespace: NodeID invalide");
// Also what a tombstone yields in Get and MarkDeleted.
inline const base::Error ErrNameNotFound = base::NewError("namespace: nom introuvable");

// Raised by the volume when a name (compared case-insensitively) is taken.
inline const base::Error ErrNameAlreadyPresent = base::NewError("namespace: nom deja present");

}  // namespace velmorfs::namespace_
