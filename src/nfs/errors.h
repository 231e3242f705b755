#pragma once

// Fixed errors of the NFS server. The transport's carry "rpc:", the XDR
// codec's "xdr:", the listener's "nfs:"; callers and tests find them by
// identity through any wrapping.

#include "base/error.h"

namespace velmorfs::nfs {

// A record, or a reply, larger than 1 MiB.
inline const base::Error ErrMessageCap = base::NewError("rpc: message au-dela du plafond");
// A peer whose source port is 1024 or above, or that is not a TCP peer.
inline const base::Error ErrUnprivilegedPort = base::NewError("rpc: port source non privilegie");
// A listen address that is not a loopback IP literal.
inline const base::Error ErrListenRefused = base::NewError("rpc: ecoute hors boucle locale");
// A call header that is not a version 2 call.
inline const base::Error ErrMalformedCall = base::NewError("rpc: appel malforme");

// XDR decoding.
inline const base::Error ErrTruncatedBuffer = base::NewError("xdr: tampon tronque");
inline const base::Error ErrLengthCap = base::NewError("xdr: longueur au-dela du plafond");
inline const base::Error ErrPadding = base::NewError("xdr: remplissage non nul");

}  // namespace velmorfs::nfs
