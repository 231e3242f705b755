#pragma once

#include "base/error.h"

namespace velmorfs::api {

// Frames, the field codec and the records of the Adapter API.
inline const base::Error ErrTamponCourt = base::NewError("api: tampon trop court");
inline const base::Error ErrCadrePlafond = base::NewError("api: cadre au-dela du plafond");
inline const base::Error ErrZoneReservee = base::NewError("api: zone reservee non nulle");
inline const base::Error ErrOpcodeInconnu = base::NewError("api: opcode inconnu");
inline const base::Error ErrHandleInvalide = base::NewError("api: handle invalide");
inline const base::Error ErrNomTropLong = base::NewError("api: nom trop long");
inline const base::Error ErrOctetsExcedentaires = base::NewError("api: octets excedentaires");

// Administration records.
inline const base::Error ErrCorpsAdminMalforme =
    base::NewError("api: corps d administration malforme");
inline const base::Error ErrTropDeVersions = base::NewError("api: trop de versions annoncees");
inline const base::Error ErrTropDEntrees = base::NewError("api: trop d entrees annoncees");

// The handle table has no slot left; it wraps nothing.
inline const base::Error ErrTableSaturee = base::NewError("api: table de handles saturee");

}  // namespace velmorfs::api
