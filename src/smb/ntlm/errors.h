#pragma once

#include "base/error.h"

namespace velmorfs::smb::ntlm {

inline const base::Error ErrMalforme = base::NewError("ntlm: message malforme");
inline const base::Error ErrTypeInattendu = base::NewError("ntlm: type de message inattendu");
inline const base::Error ErrRefusee = base::NewError("ntlm: authentification refusee");

}  // namespace velmorfs::smb::ntlm
