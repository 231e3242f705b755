// The dispatch table of the Adapter API and the steps every request shares.

#include <array>
#include <memory>
#include <utility>

#include "adapter/adapter.h"
#include "adapter/session_handler.h"

namespace velmorfs::adapter {

namespace {

using api::ErrorCode;

// Lets an operation without a record go through Bind like the others. The body is ignored, so
// bytes sent with such a request do not make it fail.
base::Result<NoRecord> noRecord(base::ByteView) { return NoRecord{}; }

// Never shown: any record that does not decode answers "argument invalide".
const base::Error errSetattrMask = base::NewError("adapter: setattr mask out of range");

// Setattr's mask: size, mode, flags, modification, access, creation; a
// record with any other bit does not decode.
constexpr uint32_t kSetattrMask = 63;
// The mask is checked here so that setattr can test its six bits without meeting an unknown one.
// 63 is 1+2+4+8+16+32, all the low six bits, so a plain comparison is enough: any higher bit makes
// the value at least 64. A record that already failed to decode is passed on with its own error.
base::Result<api::SetattrRequest> decodeSetattr(base::ByteView body) {
  auto req = api::UnmarshalSetattrRequest(body);
  if (req && req->Mask > kSetattrMask) return base::Fail(errSetattrMask);
  return req;
}

// The serve step of one route: decode, resolve the handle, check the
// volume is writable, then run the handler.
template <auto Decode, auto Handle>
api::Answer Bind(SessionHandler& s, const Route& r, const base::Context& ctx, base::ByteView body) {
  // The order of the steps decides which status wins: a malformed record answers InvalidArgument
  // even with a bad handle, and a bad handle is reported before a read-only volume.
  auto req = Decode(body);
  if (!req) return StatusAnswer(ErrorCode::InvalidArgument);
  std::shared_ptr<openFile> file;
  // Records without a Handle field must still compile, hence the compile-time test. Marking a
  // route kHandle has no effect when its record lacks that field: the handler would then receive a
  // null file.
  if constexpr (requires { req->Handle; }) {
    if (r.needsOpenHandle) {
      auto f = s.resolveFile(req->Handle);
      if (!f) return StatusAnswer(f.error());
      // This shared pointer keeps the open file alive until the handler returns, even if its
      // handle leaves the table meanwhile; the handler itself only gets a raw pointer.
      file = std::move(*f);
    }
  }
  // Only routes marked kChanges are refused here. Close and fsync are marked kReads and therefore
  // still run on a read-only volume.
  if (r.changesVolume && s.ReadOnly()) return StatusAnswer(ErrorCode::LectureSeule);
  // The file is null on every kNoHandle route, so those handlers must not use it. Setattr and
  // unlink, for instance, check the handle in their record themselves.
  return (s.*Handle)(ctx, *req, file.get());
}

using S = SessionHandler;
// Names for the two flags of a route, so that the table below reads without counting bare true and
// false values.
constexpr bool kHandle = true;
constexpr bool kNoHandle = false;
constexpr bool kChanges = true;
constexpr bool kReads = false;

// clang-format off
constexpr std::array<Route, 20> kRoutes = {{
    {api::OpStatfs,      Bind<noRecord,                        &S::statfs>,      kNoHandle, kReads},
    {api::OpLookup,      Bind<api::UnmarshalLookupRequest,     &S::lookup>,      kNoHandle, kReads},
    {api::OpReaddir,     Bind<api::UnmarshalReaddirRequest,    &S::readdir>,     kNoHandle, kReads},
    {api::OpCreate,      Bind<api::UnmarshalCreateRequest,     &S::create>,      kNoHandle, kChanges},
    {api::OpMkdir,       Bind<api::UnmarshalCreateRequest,     &S::mkdir>,       kNoHandle, kChanges},
    {api::OpUnlink,      Bind<api::UnmarshalUnlinkRequest,     &S::unlink>,      kNoHandle, kChanges},
    {api::OpRmdir,       Bind<api::UnmarshalUnlinkRequest,     &S::rmdir>,       kNoHandle, kChanges},
    {api::OpRename,      Bind<api::UnmarshalRenameRequest,     &S::rename>,      kNoHandle, kChanges},
    {api::OpOpen,        Bind<api::UnmarshalOpenRequest,       &S::open>,        kNoHandle, kReads},
    {api::OpRead,        Bind<api::UnmarshalReadRequest,       &S::read>,        kHandle,   kReads},
    {api::OpWrite,       Bind<api::UnmarshalWriteRequest,      &S::write>,       kHandle,   kChanges},
    {api::OpTruncate,    Bind<api::UnmarshalTruncateRequest,   &S::truncate>,    kHandle,   kChanges},
    // A close removes the handle even when the volume cannot take the
    // file's last blocks: it resolves the handle itself.
    {api::OpClose,       Bind<api::UnmarshalHandleRequest,     &S::close>,       kNoHandle, kReads},
    {api::OpFsync,       Bind<api::UnmarshalHandleRequest,     &S::fsync>,       kHandle,   kReads},
    {api::OpGetattr,     Bind<api::UnmarshalNodeRequest,       &S::getattr>,     kNoHandle, kReads},
    {api::OpSetattr,     Bind<decodeSetattr,                   &S::setattr>,     kNoHandle, kChanges},
    {api::OpGetxattr,    Bind<api::UnmarshalXattrRequest,      &S::getxattr>,    kNoHandle, kReads},
    {api::OpSetxattr,    Bind<api::UnmarshalXattrRequest,      &S::setxattr>,    kNoHandle, kChanges},
    {api::OpListxattr,   Bind<api::UnmarshalNodeRequest,       &S::listxattr>,   kNoHandle, kReads},
    {api::OpRemovexattr, Bind<api::UnmarshalXattrRequest,      &S::removexattr>, kNoHandle, kChanges},
}};
// clang-format on

}  // namespace

// Finds the route by a linear scan and lets its serve function do the rest. The first match wins,
// so an operation listed twice would only ever reach its first route.
api::Answer SessionHandler::Dispatch(const base::Context& ctx, const api::Frame& request) {
  // These two operations are recognised but have no route. Answering them before the scan keeps
  // their status distinct from that of an operation nobody knows.
  if (request.Op == api::OpNotServed40 || request.Op == api::OpNotServed41) {
    return StatusAnswer(ErrorCode::OperationNotServed);
  }
  for (const Route& r : kRoutes) {
    if (r.op == request.Op) return r.serve(*this, r, ctx, request.Body);
  }
  return StatusAnswer(ErrorCode::UnknownOperation);
}

// Both failures give the same status: a handle the table does not hold, and one that holds
// something other than an open file. The result shares ownership, so the caller can keep using the
// file after the handle is closed.
std::expected<std::shared_ptr<openFile>, ErrorCode> SessionHandler::resolveFile(
    api::Handle h) const {
  auto value = table_.Resolve(h);
  if (!value) return std::unexpected(ErrorCode::InvalidHandle);
  // The table stores handle values of a general type; this cast yields null for any that is not an
  // openFile.
  auto f = std::dynamic_pointer_cast<openFile>(*value);
  if (f == nullptr) return std::unexpected(ErrorCode::InvalidHandle);
  return f;
}

std::unique_ptr<api::Handler> NewHandler(std::shared_ptr<volume::Volume> v,
                                         api::HandleTable& handles) {
  return std::make_unique<SessionHandler>(std::move(v), handles);
}

api::HandlerFactory NewHandlerFactory(std::shared_ptr<volume::Volume> v) {
  // The factory keeps its own reference to the volume and copies it into each handler, so all
  // sessions work on one volume while each handler uses the handle table of its session.
  return [v = std::move(v)](api::Session& s) { return NewHandler(v, s.Handles()); };
}

}  // namespace velmorfs::adapter
