/*
 * Shared error values for the SMB code; being inline, each is a single object across the program.
 * The framing code puts the first three in front of its own details, so their text opens the final
 * message.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::smb {

// Framing and header.
inline const base::Error ErrTypeMessage = base::NewError("smb: type de message inconnu");
inline const base::Error ErrCapMessage = base::NewError("smb: message au-dela du plafond");
inline const base::Error ErrHeader = base::NewError("smb: en-tete invalide");

// Server construction.
inline const base::Error ErrEmptyShare = base::NewError("smb: nom de partage vide");
inline const base::Error ErrAccountSecret = base::NewError("smb: compte et secret requis");
inline const base::Error ErrRandomAbsent = base::NewError("smb: source d alea absente");

}  // namespace velmorfs::smb
