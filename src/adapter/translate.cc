// From the volume's errors and inodes to the Adapter API's statuses and
// records.

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "adapter/adapter.h"
#include "adapter/session_handler.h"
#include "base/log.h"
#include "base/repeat_limit.h"
#include "commit/errors.h"
#include "extent/errors.h"
#include "inode/errors.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::adapter {

namespace {

using api::ErrorCode;

// translate scans the rows from the top and the first match wins, so an error that matches two
// rows gets the code of the earlier one. The length must equal the number of rows: a row too many
// does not compile, while a missing one leaves a null pointer at the end that translate would
// dereference.
constexpr std::array<std::pair<const base::Error*, ErrorCode>, 25> kTranslations = {{
    {&namespace_::ErrNameNotFound, ErrorCode::ObjectNotFound},
    {&inode::ErrNodeIDNotFound, ErrorCode::ObjectNotFound},
    {&volume::ErrNodeAbsent, ErrorCode::ObjectNotFound},
    {&namespace_::ErrNameAlreadyPresent, ErrorCode::ObjectExists},
    {&volume::ErrNotMounted, ErrorCode::VolumeNotMounted},
    {&namespace_::ErrNameTooLong, ErrorCode::NameTooLong},
    {&inode::ErrNameTooLong, ErrorCode::NameTooLong},
    {&namespace_::ErrEmptyName, ErrorCode::InvalidName},
    {&namespace_::ErrForbiddenCharacter, ErrorCode::InvalidName},
    {&volume::ErrAttributeAbsent, ErrorCode::ObjectNotFound},
    {&volume::ErrEmptyAttributeName, ErrorCode::InvalidName},
    {&volume::ErrIsDirectory, ErrorCode::IsADirectory},
    {&volume::ErrNotDirectory, ErrorCode::NotADirectory},
    {&volume::ErrDirectoryNotEmpty, ErrorCode::DirectoryNotEmpty},
    {&volume::ErrMaximumSize, ErrorCode::FileTooLarge},
    {&extent::ErrOverCapacity, ErrorCode::FileTooLarge},
    {&inode::ErrXattrsTooLarge, ErrorCode::InsufficientSpace},
    {&inode::ErrZoneVariable, ErrorCode::InsufficientSpace},
    {&commit::ErrInodeConflict, ErrorCode::ConcurrencyConflict},
    {&volume::ErrReadOnly, ErrorCode::LectureSeule},
    {&store::ErrStoreFull, ErrorCode::InsufficientSpace},
    {&store::ErrQuotaExceeded, ErrorCode::QuotaExceeded},
    // Refusals the daemon used to answer as internal errors: another device
    // holds the document, its lease could not be asked for, and a directory
    // whose one index page is full.
    {&volume::ErrDocumentOpenElsewhere, ErrorCode::SharingViolation},
    {&volume::ErrUnavailableExclusion, ErrorCode::UnavailableStore},
    {&volume::ErrFullIndex, ErrorCode::InsufficientSpace},
}};

// Rounds up to a multiple of kBlockSize: 1 gives 65,536, 65,537 gives 131,072, and 0 or an exact
// multiple stays as it is.
uint64_t roundUpToBlock(uint64_t size) {
  const uint64_t rest = size % kBlockSize;
  if (rest == 0) return size;
  const uint64_t low = size - rest;
  // Only the last multiple that 64 bits can hold, 2^64 - 65,536, passes this test. Adding a block
  // to it would wrap to 0, so that multiple itself is returned, which is then below size.
  if (low > std::numeric_limits<uint64_t>::max() - kBlockSize) return low;
  return low + kBlockSize;
}

}  // namespace

api::ErrorCode translate(const base::Error& err) {
  if (!err) return ErrorCode::Success;
  for (const auto& [fixed, code] : kTranslations) {
    if (base::Is(err, *fixed)) return code;
  }
  // An error without a row ends here, and FailureAnswer takes this code as its cue to log the
  // cause. Adding a row for an error therefore also ends its logging.
  return ErrorCode::InternalError;
}

api::Answer FailureAnswer(const base::Error& err) {
  const ErrorCode code = translate(err);
  // The limiter below is static, so all sessions share it, and it is built at the first internal
  // error.
  if (code == ErrorCode::InternalError) {
    // Built after the system clock it times with, so gone before it.
    static base::RepeatLimit causes("adapter: erreur interne",
                                    [](std::string line) { base::LogLine(line); });
    causes.Write(fmt::format("adapter: erreur interne: {}", err));
  }
  return StatusAnswer(code);
}

api::Answer PayloadAnswer(base::Result<base::Bytes> payload) {
  // The error held by the result is not passed through translate: whatever it is, the status is
  // InternalError.
  if (!payload) return StatusAnswer(ErrorCode::InternalError);
  return {.Status = ErrorCode::Success, .Payload = std::move(*payload)};
}

api::Attrs attrsOf(const inode::Inode& ino) {
  api::Attrs a;
  a.NodeID = ino.NodeID;
  a.RealSize = ino.RealSize;
  // Derived from the size alone, not from the space the node really takes: 100,000 bytes are
  // reported as 131,072.
  a.AllocSize = roundUpToBlock(ino.RealSize);
  a.CreateSec = ino.Created.Seconds;
  a.CreateNs = ino.Created.Nanos;
  a.ModifySec = ino.Modified.Seconds;
  a.ModifyNs = ino.Modified.Nanos;
  a.AccessSec = ino.Accessed.Seconds;
  a.AccessNs = ino.Accessed.Nanos;
  a.MetaSec = ino.Changed.Seconds;
  a.MetaNs = ino.Changed.Nanos;
  a.Mode = ino.ModePOSIX;
  a.Flags = ino.WindowsAtt;
  a.Type = ino.Type == inode::Type::Directory ? 2 : 1;
  const auto links = static_cast<uint16_t>(ino.LinkCount & 0xFFFF);
  // The record never carries 0 links: a count of 0, or one whose low 16 bits are 0 such as 65,536,
  // is sent as 1.
  a.Links = links == 0 ? 1 : links;
  return a;
}

}  // namespace velmorfs::adapter
