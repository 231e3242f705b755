// Names: lookups, paged listings, creation, removal and renaming.

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "adapter/session_handler.h"
#include "api/attrs.h"
#include "api/codec.h"
#include "api/frame.h"

namespace velmorfs::adapter {

namespace {

using api::ErrorCode;

// The largest answer payload one frame carries (the status takes 4 bytes).
constexpr size_t kPayloadMax = api::kMaxBodyLen - api::kStatusSize;
// A listing answer: count, Eof and 3 reserved bytes, then per entry a name
// (length u16 and bytes), the attributes and the cookie.
constexpr size_t kListingHead = 8;
constexpr size_t kEntryFixedSize = 2 + api::kAttrsSize + 8;

uint64_t cookieOf(size_t index, uint64_t nodeID) {
  const uint64_t position = std::min<uint64_t>(index + 1, 0xFFFF);
  return position << 48 | (nodeID & kCookieNodeMask);
}

// Where a listing resumes after the entry a cookie names: right after that
// entry (the one nearest its old position when several match), else at the
// position it had, where its successor now stands.
size_t resumeAt(const std::vector<namespace_::Entry>& entries, uint64_t cookie) {
  if (cookie == 0) return 0;
  const uint64_t position = cookie >> 48;  // 1-based
  const uint64_t id = cookie & kCookieNodeMask;
  const uint64_t old = position == 0 ? 0 : position - 1;
  std::optional<size_t> found;
  uint64_t distance = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < entries.size(); ++i) {
    if ((entries[i].NodeID & kCookieNodeMask) != id) continue;
    const uint64_t d = i > old ? i - old : old - i;
    if (d < distance) {
      distance = d;
      found = i;
    }
  }
  if (found) return *found + 1;
  return static_cast<size_t>(std::min<uint64_t>(old, entries.size()));
}

}  // namespace

api::Answer SessionHandler::lookup(const base::Context& ctx, const api::LookupRequest& req,
                                   openFile*) {
  auto n = v_->Lookup(ctx, req.Parent, req.Name);
  if (!n) return FailureAnswer(n.error());
  return attrsFor(ctx, *n);
}

api::Answer SessionHandler::readdir(const base::Context& ctx, const api::ReaddirRequest& req,
                                    openFile*) {
  auto dir = v_->InodeOf(ctx, req.NodeID);
  if (!dir) return FailureAnswer(dir.error());
  if (dir->Type != inode::Type::Directory) return StatusAnswer(ErrorCode::NotADirectory);
  auto entries = v_->Readdir(ctx, req.NodeID);
  if (!entries) return FailureAnswer(entries.error());

  const size_t ceiling = req.MaxLen == 0 ? kPayloadMax : std::min<size_t>(req.MaxLen, kPayloadMax);
  if (ceiling < kListingHead) return StatusAnswer(ErrorCode::InvalidArgument);
  api::ReaddirResponse r;
  size_t size = kListingHead;
  size_t i = resumeAt(*entries, req.Cookie);
  for (; i < entries->size(); ++i) {
    const namespace_::Entry& e = (*entries)[i];
    if (e.Name.size() > api::kMaxNameLen) return StatusAnswer(ErrorCode::InternalError);
    const size_t t = kEntryFixedSize + e.Name.size();
    if (t > ceiling - size) break;
    auto ino = v_->InodeOf(ctx, e.NodeID);
    // Removed by another session since the entries were read: left out,
    // as if the listing had come a moment later.
    if (!ino && base::Is(ino.error(), volume::ErrNodeAbsent)) continue;
    if (!ino) return FailureAnswer(ino.error());
    r.Entries.push_back({.Name = e.Name, .Attrs = attrsOf(*ino), .Cookie = cookieOf(i, e.NodeID)});
    size += t;
  }
  // Not even the next entry fits in what the adapter takes.
  if (r.Entries.empty() && i < entries->size()) return StatusAnswer(ErrorCode::InvalidArgument);
  r.Eof = i >= entries->size();
  return PayloadAnswer(r.Marshal());
}

api::Answer SessionHandler::create(const base::Context& ctx, const api::CreateRequest& req,
                                   openFile*) {
  auto n = v_->Create(ctx, req.Parent, req.Name);
  if (!n) return FailureAnswer(n.error());
  return attrsFor(ctx, *n);
}

api::Answer SessionHandler::mkdir(const base::Context& ctx, const api::CreateRequest& req,
                                  openFile*) {
  auto n = v_->Mkdir(ctx, req.Parent, req.Name);
  if (!n) return FailureAnswer(n.error());
  return attrsFor(ctx, *n);
}

api::Answer SessionHandler::unlink(const base::Context& ctx, const api::UnlinkRequest& req,
                                   openFile*) {
  auto octx = contexteOperation(ctx, req.Handle, req.ExpectedNodeID, req.Parent, req.Name, {});
  if (!octx) return StatusAnswer(octx.error());
  return FailureAnswer(v_->Unlink(*octx, req.Parent, req.Name));
}

api::Answer SessionHandler::rmdir(const base::Context& ctx, const api::UnlinkRequest& req,
                                  openFile*) {
  auto octx = contexteOperation(ctx, req.Handle, req.ExpectedNodeID, req.Parent, req.Name, {});
  if (!octx) return StatusAnswer(octx.error());
  return FailureAnswer(v_->Rmdir(*octx, req.Parent, req.Name));
}

api::Answer SessionHandler::rename(const base::Context& ctx, const api::RenameRequest& req,
                                   openFile*) {
  auto octx =
      contexteOperation(ctx, req.Handle, req.ExpectedNodeID, req.OldParent, req.OldName, {});
  if (!octx) return StatusAnswer(octx.error());
  return FailureAnswer(v_->Rename(*octx, req.OldParent, req.OldName, req.NewParent, req.NewName));
}

}  // namespace velmorfs::adapter
