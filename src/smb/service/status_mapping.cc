/*
 * Turns an error into the one status a client gets, by two tables searched in turn. The first is
 * matched against any cause in the error's tree, the second only along a chain of single causes,
 * so an error that wraps two causes can hit the first and not the second. An error in neither
 * table is traced and gets the default status.
 */
#include "smb/service/status_mapping.h"

#include "base/context.h"
#include "commit/errors.h"
#include "inode/errors.h"
#include "namespace/errors.h"
#include "smb/frame.h"
#include "smb/trace.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::smb {
namespace {

// Points at the fixed error instead of copying it, so the tables do not depend on those errors
// being constructed first.
struct Ligne {
  const base::Error* error;
  uint32_t status;
};

// Searched among every cause, in order.
const Ligne kAllCauses[] = {
    {&volume::ErrDocumentOpenElsewhere, kSharingViolation},
    {&commit::ErrInodeConflict, kSharingViolation},
    {&volume::ErrReadOnly, kMediaWriteProtected},
    {&store::ErrStoreFull, kDiskFull},
    {&store::ErrQuotaExceeded, kDiskFull},
    // No status says "directory full": the nearest is the disk's.
    {&volume::ErrFullIndex, kDiskFull},
};

// Searched along single causes, in order.
const Ligne kSimpleCauses[] = {
    {&namespace_::ErrNameNotFound, kObjectNameNotFound},
    {&namespace_::ErrNameAlreadyPresent, kObjectNameCollision},
    {&namespace_::ErrNameTooLong, kObjectNameInvalid},
    {&namespace_::ErrForbiddenCharacter, kObjectNameInvalid},
    {&volume::ErrNotDirectory, kNotADirectory},
    {&volume::ErrIsDirectory, kFileIsADirectory},
    {&volume::ErrDirectoryNotEmpty, kDirectoryNotEmpty},
    {&volume::ErrMaximumSize, kInsufficientResources},
    {&inode::ErrXattrsTooLarge, kFileTooLarge},
    {&volume::ErrAttributeAbsent, kObjectNameNotFound},
    {&base::ErrCanceled, kCancelled},
    {&base::ErrDeadlineExceeded, kCancelled},
};

}  // namespace

bool estErreur(const base::Error& err, const base::Error& target) {
  // A fixed error wraps nothing, so Is(target, e) compares identities only.
  for (base::Error e = err; e;) {
    if (base::Is(target, e)) return true;
    if (e.Causes().size() != 1) return false;
    e = e.Causes().front();
  }
  return false;
}

uint32_t traduireErreur(const base::Error& err) {
  if (!err) return kSuccess;
  // This table wins over the other: an error wrapping ErrNameNotFound and ErrStoreFull side by
  // side gives kDiskFull.
  for (const Ligne& l : kAllCauses) {
    if (base::Is(err, *l.error)) return l.status;
  }
  for (const Ligne& l : kSimpleCauses) {
    if (estErreur(err, *l.error)) return l.status;
  }
  tracerDetail("erreur non traduite: {}", err);
  return kInvalidDeviceRequest;
}

}  // namespace velmorfs::smb
