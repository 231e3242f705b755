#pragma once

#include "base/error.h"

namespace velmorfs::namespace_ {

// Name rules.
inline const base::Error ErrNomVide = base::NewError("namespace: nom vide");
inline const base::Error ErrCaractereInterdit =
    base::NewError("namespace: caractere interdit dans un nom");
inline const base::Error ErrNomTropLong = base::NewError("namespace: nom trop long");

// Entry blocks and index pages.
inline const base::Error ErrTamponCourt = base::NewError("namespace: tampon trop court");
inline const base::Error ErrZoneReservee = base::NewError("namespace: zone reservee non nulle");
inline const base::Error ErrEntryCount = base::NewError("namespace: nombre d entrees incoherent");
inline const base::Error ErrTypeEntree = base::NewError("namespace: type d entree invalide");
inline const base::Error ErrNodeIDInvalide = base::NewError("namespace: NodeID invalide");
inline const base::Error ErrNomIntrouvable = base::NewError("namespace: nom introuvable");

// Raised by the volume when a name (compared case-insensitively) is taken.
inline const base::Error ErrNomDejaPresent = base::NewError("namespace: nom deja present");

}  // namespace velmorfs::namespace_
