/*
 * Turns an NFSv4 status code into a short label. The listed codes map to fixed text through one
 * switch, and any other value falls to the default, which keeps the number so that nothing is
 * lost. The function holds no state and returns a fresh string on each call.
 */
#include "nfs/statuses.h"

#include <fmt/format.h>

namespace velmorfs::nfs {

std::string DescriptionErreur(uint32_t status) {
  switch (status) {
    case NFS4_OK:
      return "OK";
    case NFS4ERR_PERM:
      return "PERM";
    case NFS4ERR_NOENT:
      return "NOENT";
    case NFS4ERR_IO:
      return "IO";
    case NFS4ERR_ACCESS:
      return "ACCESS";
    case NFS4ERR_EXIST:
      return "EXIST";
    case NFS4ERR_NOTDIR:
      return "NOTDIR";
    case NFS4ERR_ISDIR:
      return "ISDIR";
    case NFS4ERR_INVAL:
      return "INVAL";
    case NFS4ERR_NAMETOOLONG:
      return "NAMETOOLONG";
    case NFS4ERR_NOTEMPTY:
      return "NOTEMPTY";
    case NFS4ERR_STALE:
      return "STALE";
    case NFS4ERR_BADHANDLE:
      return "BADHANDLE";
    case NFS4ERR_BAD_COOKIE:
      return "BAD_COOKIE";
    case NFS4ERR_NOTSUPP:
      return "NOTSUPP";
    case NFS4ERR_TOOSMALL:
      return "TOOSMALL";
    case NFS4ERR_SERVERFAULT:
      return "SERVERFAULT";
    case NFS4ERR_BADTYPE:
      return "BADTYPE";
    case NFS4ERR_NOFILEHANDLE:
      return "NOFILEHANDLE";
    case NFS4ERR_STALE_CLIENTID:
      return "STALE_CLIENTID";
    case NFS4ERR_BAD_STATEID:
      return "BAD_STATEID";
    case NFS4ERR_BAD_SEQID:
      return "BAD_SEQID";
    case NFS4ERR_NOT_SAME:
      return "NOT_SAME";
    case NFS4ERR_RESTOREFH:
      return "RESTOREFH";
    case NFS4ERR_BADXDR:
      return "BAD_XDR";
    case NFS4ERR_BADNAME:
      return "BADNAME";
    // A code without a label shows up in decimal, so 99999 gives "erreur 99999". A status added to
    // the protocol constants still yields usable text before it gets its own case here.
    default:
      return fmt::format("erreur {}", status);
  }
}

}  // namespace velmorfs::nfs
