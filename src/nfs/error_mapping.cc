#include "nfs/error_mapping.h"

#include "base/context.h"
#include "namespace/errors.h"
#include "nfs/statuses.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::nfs {

namespace {
struct Match {
  const base::Error* error;
  uint32_t status;
};

// Order matters: an error wrapping two of these takes the first.
const Match kTable[] = {
    {&namespace_::ErrNameNotFound, NFS4ERR_NOENT},
    {&namespace_::ErrNameAlreadyPresent, NFS4ERR_EXIST},
    {&volume::ErrNotDirectory, NFS4ERR_NOTDIR},
    {&volume::ErrIsDirectory, NFS4ERR_ISDIR},
    {&volume::ErrDirectoryNotEmpty, NFS4ERR_NOTEMPTY},
    {&volume::ErrMaximumSize, NFS4ERR_FBIG},
    // A handle whose node is gone: the client looks its name up again.
    {&volume::ErrNodeAbsent, NFS4ERR_STALE},
    {&volume::ErrOwnDescendant, NFS4ERR_INVAL},
    {&namespace_::ErrNameTooLong, NFS4ERR_NAMETOOLONG},
    {&namespace_::ErrEmptyName, NFS4ERR_BADNAME},
    {&namespace_::ErrForbiddenCharacter, NFS4ERR_BADNAME},
    {&base::ErrCanceled, NFS4ERR_DELAY},
    {&base::ErrDeadlineExceeded, NFS4ERR_DELAY},
    {&volume::ErrReadOnly, NFS4ERR_ROFS},
    {&store::ErrStoreFull, NFS4ERR_NOSPC},
    // No status says "directory full": the nearest is the file system's.
    {&volume::ErrFullIndex, NFS4ERR_NOSPC},
    {&store::ErrQuotaExceeded, NFS4ERR_DQUOT},
    {&volume::ErrVersionInConflict, NFS4ERR_OPENMODE},
};
}  // namespace

uint32_t traduireErreur(const base::Error& err) {
  if (!err) return NFS4_OK;
  for (const auto& c : kTable) {
    if (base::Is(err, *c.error)) return c.status;
  }
  return NFS4ERR_SERVERFAULT;
}

}  // namespace velmorfs::nfs
