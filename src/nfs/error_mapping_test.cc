/*
 * Checks the translation of volume, namespace, store and context errors into NFS statuses. Each
 * error is tried bare, wrapped and joined to an unrelated one, since callers add text on the way
 * up and the match must go by identity. Further tests fix which status wins when two known errors
 * are joined, and what success, a cancelled context and an unknown error give.
 */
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
    const char* name;
    base::Error err;
    uint32_t status;
  };
  // The soft quota limit has no row of its own in the table, so it reaches NFS4ERR_DQUOT only by
  // wrapping the store's quota error. The rows expecting NFS4ERR_SERVERFAULT are errors that match
  // nothing.
  const Case cases[] = {
      {"missing name", namespace_::ErrNameNotFound, NFS4ERR_NOENT},
      {"name taken", namespace_::ErrNameAlreadyPresent, NFS4ERR_EXIST},
      {"not a directory", volume::ErrNotDirectory, NFS4ERR_NOTDIR},
      {"a directory", volume::ErrIsDirectory, NFS4ERR_ISDIR},
      {"not empty", volume::ErrDirectoryNotEmpty, NFS4ERR_NOTEMPTY},
      {"too large", volume::ErrMaximumSize, NFS4ERR_FBIG},
      {"name too long", namespace_::ErrNameTooLong, NFS4ERR_NAMETOOLONG},
      {"empty name", namespace_::ErrEmptyName, NFS4ERR_BADNAME},
      {"forbidden character", namespace_::ErrForbiddenCharacter, NFS4ERR_BADNAME},
      {"cancelled", base::ErrCanceled, NFS4ERR_DELAY},
      {"deadline", base::ErrDeadlineExceeded, NFS4ERR_DELAY},
      {"read-only", volume::ErrReadOnly, NFS4ERR_ROFS},
      {"store full", store::ErrStoreFull, NFS4ERR_NOSPC},
      {"full name index", base::Errorf("creation: {}", volume::ErrFullIndex), NFS4ERR_NOSPC},
      {"quota", store::ErrQuotaExceeded, NFS4ERR_DQUOT},
      {"soft quota limit", volume::ErrSoftLimit, NFS4ERR_DQUOT},
      {"descriptor set aside", volume::ErrVersionInConflict, NFS4ERR_OPENMODE},
      {"bare inode conflict", commit::ErrInodeConflict, NFS4ERR_SERVERFAULT},
      {"name no longer designates", volume::ErrNameNoLongerDesignates, NFS4ERR_SERVERFAULT},
      {"missing inode", volume::ErrNodeAbsent, NFS4ERR_STALE},
      {"directory into its own subtree", volume::ErrOwnDescendant, NFS4ERR_INVAL},
      {"missing block", store::ErrBlockNotFound, NFS4ERR_SERVERFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traduireErreur(c.err), c.status);
    // Two layers of wrapping, to show that the search goes deeper than the first cause.
    const base::Error twice =
        base::Errorf("couche 2: {}", base::Errorf("couche 1 {}: {}", 7, c.err));
    EXPECT_EQ(traduireErreur(twice), c.status);
    // The unknown error comes first, so the search must go on to the second cause.
    const base::Error twoCauses = base::Errorf("{} puis {}", base::NewError("autre"), c.err);
    EXPECT_EQ(traduireErreur(twoCauses), c.status);
  }
}

// Both pairs are written in the reverse of the table's order, so a search led by position in the
// message would fail.
TEST(TraduireErreur, TableOrder) {
  // A missing name wins over a read-only state; a read-only state over a
  // full store.
  EXPECT_EQ(traduireErreur(base::Errorf("{} {}", volume::ErrReadOnly, namespace_::ErrNameNotFound)),
            NFS4ERR_NOENT);
  EXPECT_EQ(traduireErreur(base::Errorf("{} {}", store::ErrStoreFull, volume::ErrReadOnly)),
            NFS4ERR_ROFS);
}

TEST(TraduireErreur, CancelledContextAndSuccess) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The error comes from a context really cancelled, and must give the status that makes a client
  // retry.
  EXPECT_EQ(traduireErreur(base::Errorf("volume: lecture: {}", ctx.Err())), NFS4ERR_DELAY);
  EXPECT_EQ(traduireErreur(base::Error()), NFS4_OK);
  EXPECT_EQ(traduireErreur(base::NewError("volume: autre chose")), NFS4ERR_SERVERFAULT);
}

}  // namespace
}  // namespace velmorfs::nfs
