/*
 * Defines the errors returned when an inode record, its variable zone or a table page breaks a
 * rule. The inode code passes one of them first to base::Errorf and adds the details after it;
 * base::Is still recognises it in the longer error.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::inode {

inline const base::Error ErrShortBuffer = base::NewError("inode: tampon trop court");
inline const base::Error ErrReservedZone = base::NewError("inode: zone reservee non nulle");
inline const base::Error ErrNodeInvalidID = base::NewError("inode: NodeID invalide");
inline const base::Error ErrInvalidType = base::NewError("inode: type de noeud invalide");
inline const base::Error ErrACLTooLarge = base::NewError("inode: ACL trop volumineuse");
inline const base::Error ErrStreamTooLarge =
    base::NewError("inode: flux alternatifs trop volumineux");
inline const base::Error ErrXattrsTooLarge =
    base::NewError("inode: attributs etendus trop volumineux");
inline const base::Error ErrNameTooLong = base::NewError("inode: nom trop long");
// Covers more than size: a zone over capacity, too many announced sections and a section type
// given twice all report it.
inline const base::Error ErrZoneVariable = base::NewError("inode: zone variable en depassement");

// Inode-table pages and their walks.
inline const base::Error ErrAddressLength =
    base::NewError("inode: longueur d adresse non conforme");
inline const base::Error ErrNodeIDPresent = base::NewError("inode: NodeID deja present");
inline const base::Error ErrPageFull = base::NewError("inode: page pleine");
inline const base::Error ErrEntryCount =
    base::NewError("inode: nombre d entrees de page incoherent");
inline const base::Error ErrNodeIDNotFound = base::NewError("inode: NodeID introuvable");

}  // namespace velmorfs::inode
