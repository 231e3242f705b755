/*
 * Checks the translation from errors to statuses as pairs, then the trace left by the default row.
 * The pairs cover an error bare, under one or more wrappings and beside a second cause, since the
 * two tables search differently there. The second test switches the detail trace on and has to
 * switch it off again.
 */
#include "smb/service/status_mapping.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "commit/errors.h"
#include "inode/errors.h"
#include "namespace/errors.h"
#include "namespace/names.h"
#include "smb/frame.h"
#include "smb/trace.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::smb {
namespace {

TEST(TraduireErreur, Table) {
  // Stands for an error in neither table; beside a known one it gives the second cause that ends
  // the walk along single causes.
  const base::Error other = base::NewError("autre");
  // An error that wraps several causes at once, as the coordination's
  // refusals do.
  const auto two = [](const base::Error& a, const base::Error& b) {
    // Both arguments are wrapped as causes, in this order, so the rows can put the known error
    // first or second.
    return base::Errorf("{}: {}", a, b);
  };
  struct Case {
    const char* name;
    base::Error err;
    uint32_t status;
  };
  // Rows come in contrasts: ErrStoreFull beside `other` is still found and gives kDiskFull, while
  // ErrNameNotFound beside `other` is not and falls to the default. The last row has the fixed
  // error's text but another identity, so comparing messages would fail here.
  const Case cases[] = {
      {"none", {}, 0},
      {"document held, wrapped once",
       base::Errorf("NodeID 9: {}", volume::ErrDocumentOpenElsewhere), kSharingViolation},
      {"document held beside the store's error",
       two(volume::ErrDocumentOpenElsewhere, store::ErrLeaseHeld), kSharingViolation},
      {"store's error first, then the document held",
       two(store::ErrLeaseHeld, volume::ErrDocumentOpenElsewhere), kSharingViolation},
      {"inode conflict behind two causes",
       two(other, base::Errorf("x: {}", commit::ErrInodeConflict)), kSharingViolation},
      {"read-only", base::Errorf("a: {}", base::Errorf("b: {}", volume::ErrReadOnly)),
       kMediaWriteProtected},
      {"store full beside another cause", two(other, store::ErrStoreFull), kDiskFull},
      {"quota", store::ErrQuotaExceeded, kDiskFull},
      {"name not found, wrapped once", base::Errorf("lookup: {}", namespace_::ErrNameNotFound),
       kObjectNameNotFound},
      {"name not found, wrapped three times",
       base::Errorf("a: {}",
                    base::Errorf("b: {}", base::Errorf("c: {}", namespace_::ErrNameNotFound))),
       kObjectNameNotFound},
      {"name not found behind two causes", two(other, namespace_::ErrNameNotFound),
       kInvalidDeviceRequest},
      {"name present", namespace_::ErrNameAlreadyPresent, kObjectNameCollision},
      {"name too long", namespace_::ErrNameTooLong, kObjectNameInvalid},
      {"reserved name", base::Errorf("volume: {}", namespace_::RefuseDotNames("..")),
       kObjectNameInvalid},
      {"not a directory", base::Errorf("NodeID 4: {}", volume::ErrNotDirectory), kNotADirectory},
      {"is a directory", volume::ErrIsDirectory, kFileIsADirectory},
      {"directory not empty", volume::ErrDirectoryNotEmpty, kDirectoryNotEmpty},
      {"size beyond the maximum", volume::ErrMaximumSize, kInsufficientResources},
      {"extended attributes too large", inode::ErrXattrsTooLarge, kFileTooLarge},
      {"extended attribute absent", volume::ErrAttributeAbsent, kObjectNameNotFound},
      {"cancelled", base::Errorf("store: {}", base::ErrCanceled), kCancelled},
      {"deadline passed", base::ErrDeadlineExceeded, kCancelled},
      {"cancelled behind two causes", two(other, base::ErrCanceled), kInvalidDeviceRequest},
      {"full name index", base::Errorf("creation: {}", volume::ErrFullIndex), kDiskFull},
      {"anything else", base::Errorf("x: {}", other), kInvalidDeviceRequest},
      {"an error of the same text is not the fixed one",
       base::NewError("namespace: nom introuvable"), kInvalidDeviceRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traduireErreur(c.err), c.status);
  }
}

TEST(TraduireErreur, TheDefaultRowGoesToTheDetailTrace) {
  ForceTraces(false, true);
  base::LogCapture journal;
  // No row matches "y", so this call writes the one expected line. The next is translated by a row
  // and must add none.
  EXPECT_EQ(traduireErreur(base::Errorf("x: {}", base::NewError("y"))), kInvalidDeviceRequest);
  EXPECT_EQ(traduireErreur(namespace_::ErrNameNotFound), kObjectNameNotFound);
  // Switched off again so the trace does not stay on for tests that follow.
  ForceTraces(false, false);
  const std::string t = journal.Text();
  EXPECT_NE(t.find("[smb] erreur non traduite: x: y\n"), std::string::npos) << t;
  // Counting line ends shows that the translated error stayed silent.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
}

}  // namespace
}  // namespace velmorfs::smb
