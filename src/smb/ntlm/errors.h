/*
 * Shared NTLM errors: broken layout, wrong message type, and a login refused for its account or
 * proof.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::smb::ntlm {

inline const base::Error ErrMalformed = base::NewError("ntlm: message malforme");
inline const base::Error ErrUnexpectedType = base::NewError("ntlm: type de message inattendu");
inline const base::Error ErrRefused = base::NewError("ntlm: authentification refusee");

}  // namespace velmorfs::smb::ntlm
