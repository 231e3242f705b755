#pragma once

#include "base/error.h"

namespace velmorfs::velmorfsd {

// The daemon's own errors carry no component name: the process prints them
// after "velmorfsd: ".
inline const base::Error ErrConteneurRequis = base::NewError("-container est requis");
inline const base::Error ErrAucuneAdresseMagasin =
    base::NewError("la jonction n a transmis aucune adresse de magasin, et -store est absent");
inline const base::Error ErrFuse =
    base::NewError("fuse: adaptateur disponible sous Linux seulement — employer --smb");

}  // namespace velmorfs::velmorfsd
