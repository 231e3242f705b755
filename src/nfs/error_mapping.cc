#include "nfs/error_mapping.h"

#include "base/context.h"
#include "namespace/errors.h"
#include "nfs/statuses.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::nfs {

namespace {
struct Match {
  const base::Error* erreur;
  uint32_t statut;
};

// Order matters: an error wrapping two of these takes the first.
const Match kTable[] = {
    {&namespace_::ErrNomIntrouvable, NFS4ERR_NOENT},
    {&namespace_::ErrNomDejaPresent, NFS4ERR_EXIST},
    {&volume::ErrPasRepertoire, NFS4ERR_NOTDIR},
    {&volume::ErrEstRepertoire, NFS4ERR_ISDIR},
    {&volume::ErrRepertoireNonVide, NFS4ERR_NOTEMPTY},
    {&volume::ErrTailleMaximum, NFS4ERR_FBIG},
    // A handle whose node is gone: the client looks its name up again.
    {&volume::ErrNoeudAbsent, NFS4ERR_STALE},
    {&volume::ErrPropreDescendant, NFS4ERR_INVAL},
    {&namespace_::ErrNomTropLong, NFS4ERR_NAMETOOLONG},
    {&namespace_::ErrNomVide, NFS4ERR_BADNAME},
    {&namespace_::ErrCaractereInterdit, NFS4ERR_BADNAME},
    {&base::ErrCanceled, NFS4ERR_DELAY},
    {&base::ErrDeadlineExceeded, NFS4ERR_DELAY},
    {&volume::ErrLectureSeule, NFS4ERR_ROFS},
    {&store::ErrMagasinPlein, NFS4ERR_NOSPC},
    // No status says "directory full": the nearest is the file system's.
    {&volume::ErrIndexPlein, NFS4ERR_NOSPC},
    {&store::ErrQuotaDepasse, NFS4ERR_DQUOT},
    {&volume::ErrVersionEnConflit, NFS4ERR_OPENMODE},
};
}  // namespace

uint32_t traduireErreur(const base::Error& err) {
  if (!err) return NFS4_OK;
  for (const auto& c : kTable) {
    if (base::Is(err, *c.erreur)) return c.statut;
  }
  return NFS4ERR_SERVERFAULT;
}

}  // namespace velmorfs::nfs
