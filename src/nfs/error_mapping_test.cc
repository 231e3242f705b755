#include "nfs/error_mapping.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "commit/errors.h"
#include "namespace/errors.h"
#include "nfs/statuses.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::nfs {
namespace {

TEST(TraduireErreur, FixedValuesThroughTheEnvelopes) {
  struct Case {
    const char* nom;
    base::Error err;
    uint32_t statut;
  };
  const Case cases[] = {
      {"missing name", namespace_::ErrNomIntrouvable, NFS4ERR_NOENT},
      {"name taken", namespace_::ErrNomDejaPresent, NFS4ERR_EXIST},
      {"not a directory", volume::ErrPasRepertoire, NFS4ERR_NOTDIR},
      {"a directory", volume::ErrEstRepertoire, NFS4ERR_ISDIR},
      {"not empty", volume::ErrRepertoireNonVide, NFS4ERR_NOTEMPTY},
      {"too large", volume::ErrTailleMaximum, NFS4ERR_FBIG},
      {"name too long", namespace_::ErrNomTropLong, NFS4ERR_NAMETOOLONG},
      {"empty name", namespace_::ErrNomVide, NFS4ERR_BADNAME},
      {"forbidden character", namespace_::ErrCaractereInterdit, NFS4ERR_BADNAME},
      {"cancelled", base::ErrCanceled, NFS4ERR_DELAY},
      {"deadline", base::ErrDeadlineExceeded, NFS4ERR_DELAY},
      {"read-only", volume::ErrLectureSeule, NFS4ERR_ROFS},
      {"store full", store::ErrMagasinPlein, NFS4ERR_NOSPC},
      {"full name index", base::Errorf("creation: {}", volume::ErrIndexPlein), NFS4ERR_NOSPC},
      {"quota", store::ErrQuotaDepasse, NFS4ERR_DQUOT},
      {"soft quota limit", volume::ErrLimiteDouce, NFS4ERR_DQUOT},
      {"descriptor set aside", volume::ErrVersionEnConflit, NFS4ERR_OPENMODE},
      {"bare inode conflict", commit::ErrConflitInode, NFS4ERR_SERVERFAULT},
      {"name no longer designates", volume::ErrNomNeDesignePlus, NFS4ERR_SERVERFAULT},
      {"missing inode", volume::ErrNoeudAbsent, NFS4ERR_STALE},
      {"directory into its own subtree", volume::ErrPropreDescendant, NFS4ERR_INVAL},
      {"missing block", store::ErrBlocIntrouvable, NFS4ERR_SERVERFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(traduireErreur(c.err), c.statut);
    const base::Error twice =
        base::Errorf("couche 2: {}", base::Errorf("couche 1 {}: {}", 7, c.err));
    EXPECT_EQ(traduireErreur(twice), c.statut);
    const base::Error twoCauses = base::Errorf("{} puis {}", base::NewError("autre"), c.err);
    EXPECT_EQ(traduireErreur(twoCauses), c.statut);
  }
}

TEST(TraduireErreur, TableOrder) {
  // A missing name wins over a read-only state; a read-only state over a
  // full store.
  EXPECT_EQ(
      traduireErreur(base::Errorf("{} {}", volume::ErrLectureSeule, namespace_::ErrNomIntrouvable)),
      NFS4ERR_NOENT);
  EXPECT_EQ(traduireErreur(base::Errorf("{} {}", store::ErrMagasinPlein, volume::ErrLectureSeule)),
            NFS4ERR_ROFS);
}

TEST(TraduireErreur, CancelledContextAndSuccess) {
  auto [ctx, annuler] = base::WithCancel(base::Background());
  annuler();
  EXPECT_EQ(traduireErreur(base::Errorf("volume: lecture: {}", ctx.Err())), NFS4ERR_DELAY);
  EXPECT_EQ(traduireErreur(base::Error()), NFS4_OK);
  EXPECT_EQ(traduireErreur(base::NewError("volume: autre chose")), NFS4ERR_SERVERFAULT);
}

}  // namespace
}  // namespace velmorfs::nfs
