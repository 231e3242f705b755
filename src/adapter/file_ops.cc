// Open files: open, read, write, truncate, close and fsync.

#include <span>

#include "adapter/session_handler.h"
#include "base/endian.h"
#include "volume/errors.h"
#include "volume/trace.h"

namespace velmorfs::adapter {

using api::ErrorCode;

// The inode is read first, so an absent node fails before any handle exists. The write epoch taken
// now is stored in the open file, and later staleness checks compare against it.
api::Answer SessionHandler::open(const base::Context& ctx, const api::OpenRequest& req, openFile*) {
  auto ino = v_->InodeOf(ctx, req.NodeID);
  if (!ino) return FailureAnswer(ino.error());
  const volume::Epoque e = v_->EpoqueEcriture(req.NodeID);
  auto h = table_.Open(std::make_shared<openFile>(req.NodeID, e));
  if (!h) return StatusAnswer(ErrorCode::InternalError);
  return PayloadAnswer(api::OpenResponse{.Handle = *h, .Attrs = attrsOf(*ino)}.Marshal());
}

api::Answer SessionHandler::read(const base::Context& ctx, const api::ReadRequest& req,
                                 openFile* file) {
  // The ReadResponse is built in place: its length, then the bytes read
  // straight into the payload.
  base::Bytes payload = payloadBuffer(4 + size_t{req.Length});
  // The first 4 bytes are left free for the count, which is known only after the read.
  const volume::IoCount c =
      v_->ReadAt(ctx, file->nodeID, std::span(payload).subspan(4), req.Offset);
  // End of file is a normal answer with a count of 0; other errors become a failure.
  if (c.Err && !base::Is(c.Err, volume::ErrEndOfFile)) return FailureAnswer(c.Err);
  const size_t n = c.Err ? 0 : c.N;
  // Cuts the buffer to what was read. A request for 4096 bytes that yields 100 leaves a payload of
  // 104 bytes, whose first four hold 100 in big-endian order.
  payload.resize(4 + n);
  base::BigEndian::PutU32(payload, 0, static_cast<uint32_t>(n));
  return {.Status = ErrorCode::Success, .Payload = std::move(payload)};
}

// Large buffers come from the spare one that Sent gives back; smaller ones are allocated afresh.
base::Bytes SessionHandler::payloadBuffer(size_t size) {
  return size >= kLargePayload ? spare_.Take(size) : base::Bytes(size);
}

void SessionHandler::Sent(api::Answer answer) { spare_.Give(std::move(answer.Payload)); }

api::Answer SessionHandler::write(const base::Context& ctx, const api::WriteRequest& req,
                                  openFile* file) {
  const volume::IoCount c =
      v_->WriteAt(descriptorContext(ctx, *file), file->nodeID, req.Data, req.Offset);
  // Blocks may be queued although the recording failed: the close must
  // still send them and hear of an abandonment.
  if (c.N > 0 || !c.Err) file->ecrit.store(true);
  if (c.Err) return FailureAnswer(c.Err);
  return PayloadAnswer(api::CountResponse{.Count = static_cast<uint32_t>(c.N)}.Marshal());
}

api::Answer SessionHandler::truncate(const base::Context& ctx, const api::TruncateRequest& req,
                                     openFile* file) {
  // Unlike a write, a failed truncate leaves the written mark as it was: the mark is set only
  // after this succeeds.
  if (base::Error err = v_->Truncate(descriptorContext(ctx, *file), file->nodeID, req.Size)) {
    return FailureAnswer(err);
  }
  file->ecrit.store(true);
  return attrsFor(ctx, file->nodeID);
}

api::Answer SessionHandler::close(const base::Context& ctx, const api::HandleRequest& req,
                                  openFile*) {
  base::Error closing;
  // Only a file marked as written needs the volume's closing step. A handle that does not resolve
  // is passed over here, since the table's Close below reports it.
  if (auto f = resolveFile(req.Handle); f && (*f)->ecrit.load()) {
    closing = v_->Fermer(descriptorContext(ctx, **f));
  }
  // Runs after the volume's step and whatever its outcome, so a failed closing still frees the
  // handle. An invalid handle takes precedence over the closing error.
  if (table_.Close(req.Handle)) return StatusAnswer(ErrorCode::InvalidHandle);
  return FailureAnswer(closing);
}

api::Answer SessionHandler::fsync(const base::Context& ctx, const api::HandleRequest&,
                                  openFile* file) {
  // Bind has already resolved the handle. The call names no node: the file reaches the volume only
  // through the descriptor's context.
  return FailureAnswer(
      v_->RendreDurable(volume::AvecCause(descriptorContext(ctx, *file), "fsync/adaptateur")));
}

}  // namespace velmorfs::adapter
