/*
 * Names the three kinds of refusal as shared error values that callers tell apart with base::Is.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::smb::spnego {

inline const base::Error ErrStructure = base::NewError("spnego: structure malformee");
inline const base::Error ErrForm = base::NewError("spnego: forme non supportee");
inline const base::Error ErrCap = base::NewError("spnego: longueur au-dela du plafond");

}  // namespace velmorfs::smb::spnego
