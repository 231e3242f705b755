#pragma once

#include "base/error.h"

namespace velmorfs::extent {

inline const base::Error ErrOverCapacity =
    base::NewError("extent: offset au-dela de la capacite maximale");
inline const base::Error ErrShortBuffer = base::NewError("extent: tampon trop court");
inline const base::Error ErrPointerCount = base::NewError("extent: nombre de pointeurs incoherent");
inline const base::Error ErrPointerLength =
    base::NewError("extent: longueur de pointeur non conforme");
// A hole: an expected condition that readers treat as zeros.
inline const base::Error ErrHole =
    base::NewError("extent: bloc absent, trou dans un fichier creux");

}  // namespace velmorfs::extent
