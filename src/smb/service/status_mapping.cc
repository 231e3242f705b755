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

struct Ligne {
  const base::Error* erreur;
  uint32_t statut;
};

// Searched among every cause, in order.
const Ligne kToutesCauses[] = {
    {&volume::ErrDocumentOuvertAilleurs, kSharingViolation},
    {&commit::ErrConflitInode, kSharingViolation},
    {&volume::ErrLectureSeule, kMediaWriteProtected},
    {&store::ErrMagasinPlein, kDiskFull},
    {&store::ErrQuotaDepasse, kDiskFull},
    // No status says "directory full": the nearest is the disk's.
    {&volume::ErrIndexPlein, kDiskFull},
};

// Searched along single causes, in order.
const Ligne kCausesSimples[] = {
    {&namespace_::ErrNomIntrouvable, kObjectNameNotFound},
    {&namespace_::ErrNomDejaPresent, kObjectNameCollision},
    {&namespace_::ErrNomTropLong, kObjectNameInvalid},
    {&namespace_::ErrCaractereInterdit, kObjectNameInvalid},
    {&volume::ErrPasRepertoire, kNotADirectory},
    {&volume::ErrEstRepertoire, kFileIsADirectory},
    {&volume::ErrRepertoireNonVide, kDirectoryNotEmpty},
    {&volume::ErrTailleMaximum, kInsufficientResources},
    {&inode::ErrXattrsVolumineux, kFileTooLarge},
    {&volume::ErrAttributAbsent, kObjectNameNotFound},
    {&base::ErrCanceled, kCancelled},
    {&base::ErrDeadlineExceeded, kCancelled},
};

}  // namespace

bool estErreur(const base::Error& err, const base::Error& cible) {
  // A fixed error wraps nothing, so Is(cible, e) compares identities only.
  for (base::Error e = err; e;) {
    if (base::Is(cible, e)) return true;
    if (e.Causes().size() != 1) return false;
    e = e.Causes().front();
  }
  return false;
}

uint32_t traduireErreur(const base::Error& err) {
  if (!err) return kSucces;
  for (const Ligne& l : kToutesCauses) {
    if (base::Is(err, *l.erreur)) return l.statut;
  }
  for (const Ligne& l : kCausesSimples) {
    if (estErreur(err, *l.erreur)) return l.statut;
  }
  tracerDetail("erreur non traduite: {}", err);
  return kInvalidDeviceRequest;
}

}  // namespace velmorfs::smb
