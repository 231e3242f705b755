#pragma once

// Inside the adapter: the handler of one session and its dispatch table.
// Each served opcode is one route {opcode, request decoder, handler, needs
// an open handle, changes the volume}; Dispatch decodes the record, answers
// an undecodable one "argument invalide", resolves the handle and refuses a
// change to a read-only volume, all in one place, before any handler runs.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "adapter/adapter.h"
#include "api/frame.h"
#include "api/records.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/kept_buffers.h"
#include "inode/inode.h"

namespace velmorfs::adapter {

class SessionHandler;

// One served opcode.
struct Route {
  api::Opcode op;
  // Decodes the body and runs the handler (made by Bind in dispatch.cc).
  api::Answer (*serve)(SessionHandler& s, const Route& r, const base::Context& ctx,
                       base::ByteView body);
  // The record's Handle must name an open file, handed to the handler.
  bool needsOpenHandle;
  // Refused with "lecture seule" while the volume is read-only.
  bool changesVolume;
};

// An empty record: the body is not read.
struct NoRecord {};

// A context, or the status that refuses the request.
using ContextOrStatus = std::expected<base::Context, api::ErrorCode>;

class SessionHandler final : public api::Handler {
 public:
  SessionHandler(std::shared_ptr<volume::Volume> v, api::HandleTable& table)
      : v_(std::move(v)), table_(table) {}

  api::Answer Dispatch(const base::Context& ctx, const api::Frame& request) override;
  // Keeps a large payload's buffer for a later read's answer.
  void Sent(api::Answer answer) override;

  // The open file under a handle: 4 when the table refuses it.
  std::expected<std::shared_ptr<openFile>, api::ErrorCode> resolveFile(api::Handle h) const;
  bool ReadOnly() const { return v_->LectureSeule().first; }

  // --- Handlers (one source file per group). `file` is the open file of the
  // record's handle on routes that need one, null on the others. ---
  // attribute_ops.cc
  api::Answer statfs(const base::Context& ctx, const NoRecord& req, openFile* file);
  api::Answer getattr(const base::Context& ctx, const api::NodeRequest& req, openFile* file);
  api::Answer setattr(const base::Context& ctx, const api::SetattrRequest& req, openFile* file);
  api::Answer getxattr(const base::Context& ctx, const api::XattrRequest& req, openFile* file);
  api::Answer setxattr(const base::Context& ctx, const api::XattrRequest& req, openFile* file);
  api::Answer listxattr(const base::Context& ctx, const api::NodeRequest& req, openFile* file);
  api::Answer removexattr(const base::Context& ctx, const api::XattrRequest& req, openFile* file);
  // namespace_ops.cc
  api::Answer lookup(const base::Context& ctx, const api::LookupRequest& req, openFile* file);
  api::Answer readdir(const base::Context& ctx, const api::ReaddirRequest& req, openFile* file);
  api::Answer create(const base::Context& ctx, const api::CreateRequest& req, openFile* file);
  api::Answer mkdir(const base::Context& ctx, const api::CreateRequest& req, openFile* file);
  api::Answer unlink(const base::Context& ctx, const api::UnlinkRequest& req, openFile* file);
  api::Answer rmdir(const base::Context& ctx, const api::UnlinkRequest& req, openFile* file);
  api::Answer rename(const base::Context& ctx, const api::RenameRequest& req, openFile* file);
  // file_ops.cc
  api::Answer open(const base::Context& ctx, const api::OpenRequest& req, openFile* file);
  api::Answer read(const base::Context& ctx, const api::ReadRequest& req, openFile* file);
  api::Answer write(const base::Context& ctx, const api::WriteRequest& req, openFile* file);
  api::Answer truncate(const base::Context& ctx, const api::TruncateRequest& req, openFile* file);
  api::Answer close(const base::Context& ctx, const api::HandleRequest& req, openFile* file);
  api::Answer fsync(const base::Context& ctx, const api::HandleRequest& req, openFile* file);

 private:
  // The node's attributes as an AttrsResponse.
  api::Answer attrsFor(const base::Context& ctx, uint64_t nodeID);
  static base::Context descriptorContext(const base::Context& ctx, const openFile& f) {
    return volume::AvecEpoque(ctx, f.nodeID, f.epoque);
  }
  // epochs.cc: the context of an operation by name (expected NodeID, parent
  // and name) or by node: the descriptor it is made through, if any.
  ContextOrStatus contexteOperation(const base::Context& ctx, api::Handle h, uint64_t expected,
                                    uint64_t parent, std::string_view name,
                                    std::optional<uint64_t> node);
  // The smallest stale epoch this session holds open on the node.
  std::optional<volume::Epoque> epoquePerimeeDeSession(uint64_t nodeID) const;
  // The smallest stale epoch per node this session holds open.
  std::map<uint64_t, volume::Epoque> staleEpochs() const;
  base::Context epoqueDeSession(const base::Context& ctx, uint64_t parent, std::string_view name,
                                std::optional<uint64_t> node);

  // A buffer of at least `size` bytes for an answer, sized to it: one kept
  // from an earlier answer when there is one, so that a stream of large
  // reads neither zero-fills nor faults in a new mebibyte each time.
  base::Bytes payloadBuffer(size_t size);

  const std::shared_ptr<volume::Volume> v_;
  api::HandleTable& table_;
  // Answers at least this large give their buffer back for later ones, as
  // many as the large reads an adapter commonly keeps in flight: with fewer,
  // every few answers zero-fill a fresh buffer.
  static constexpr size_t kLargePayload = 64 << 10;
  static constexpr size_t kSpare = 8;
  base::KeptBuffers spare_{kSpare, kLargePayload};
};

// The block size of the attribute records (AllocSize) and of statfs.
inline constexpr uint32_t kBlockSize = 65'536;

// --- Answers shared by the handlers (translate.cc) ---
inline api::Answer StatusAnswer(api::ErrorCode code) { return {.Status = code, .Payload = {}}; }
// The translated failure; one that is no more than an internal error (255)
// leaves its cause in the log, rate-limited, since the status says nothing.
api::Answer FailureAnswer(const base::Error& err);
// An encoded payload; an encoding failure answers 255.
api::Answer PayloadAnswer(base::Result<base::Bytes> payload);
// The attribute record of a node.
api::Attrs attrsOf(const inode::Inode& ino);

}  // namespace velmorfs::adapter
