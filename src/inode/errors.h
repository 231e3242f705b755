#pragma once

#include "base/error.h"

namespace velmorfs::inode {

inline const base::Error ErrTamponCourt = base::NewError("inode: tampon trop court");
inline const base::Error ErrZoneReservee = base::NewError("inode: zone reservee non nulle");
inline const base::Error ErrNodeIDInvalide = base::NewError("inode: NodeID invalide");
inline const base::Error ErrTypeInvalide = base::NewError("inode: type de noeud invalide");
inline const base::Error ErrACLTooLarge = base::NewError("inode: ACL trop volumineuse");
inline const base::Error ErrStreamTooLarge =
    base::NewError("inode: flux alternatifs trop volumineux");
inline const base::Error ErrXattrsVolumineux =
    base::NewError("inode: attributs etendus trop volumineux");
inline const base::Error ErrNomTropLong = base::NewError("inode: nom trop long");
inline const base::Error ErrZoneVariable = base::NewError("inode: zone variable en depassement");

// Inode-table pages and their walks.
inline const base::Error ErrLongueurAdresse =
    base::NewError("inode: longueur d adresse non conforme");
inline const base::Error ErrNodeIDPresent = base::NewError("inode: NodeID deja present");
inline const base::Error ErrPageFull = base::NewError("inode: page pleine");
inline const base::Error ErrEntryCount =
    base::NewError("inode: nombre d entrees de page incoherent");
inline const base::Error ErrNodeIDNotFound = base::NewError("inode: NodeID introuvable");

}  // namespace velmorfs::inode
