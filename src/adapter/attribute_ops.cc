// Attributes, extended attributes and the file system's size.

#include "adapter/session_handler.h"
#include "api/attrs.h"

namespace velmorfs::adapter {

namespace {

// What statfs reports besides the space.
constexpr uint32_t kNameMax = 1'020;

}  // namespace

// Reads the inode from the volume at the moment of the call, so operations that end here (setattr,
// truncate, create, lookup) answer with the attributes as they stand after their own work, not
// with the values the request carried.
api::Answer SessionHandler::attrsFor(const base::Context& ctx, uint64_t nodeID) {
  auto ino = v_->InodeOf(ctx, nodeID);
  if (!ino) return FailureAnswer(ino.error());
  return PayloadAnswer(api::AttrsResponse{.Attrs = attrsOf(*ino)}.Marshal());
}

api::Answer SessionHandler::statfs(const base::Context&, const NoRecord&, openFile*) {
  const volume::Capacity c = v_->Espace();
  api::StatfsResponse r;
  // An unknown capacity is not an error: both byte counts keep the defaults of StatfsResponse, and
  // the answer still succeeds with the block size and the name limit.
  if (c.Connu) {
    r.TotalBytes = c.Total;
    r.FreeBytes = c.Libre;
  }
  r.BlockSize = kBlockSize;
  r.NameMax = kNameMax;
  return PayloadAnswer(r.Marshal());
}

api::Answer SessionHandler::getattr(const base::Context& ctx, const api::NodeRequest& req,
                                    openFile*) {
  return attrsFor(ctx, req.NodeID);
}

api::Answer SessionHandler::setattr(const base::Context& ctx, const api::SetattrRequest& req,
                                    openFile*) {
  const api::Attrs& a = req.Attrs;
  volume::ChangementsAttributs c;
  // Each mask bit says whether its field counts: 1 size, 2 mode, 4 flags, 8 modification, 16
  // access, 32 creation. The values are copied whatever the mask, so only the Avec fields tell a
  // requested change from a leftover value. A mask of 9, for example, asks for the size and the
  // modification time.
  c.AvecTaille = (req.Mask & 1) != 0;
  c.Taille = a.RealSize;
  c.AvecMode = (req.Mask & 2) != 0;
  c.Mode = a.Mode;
  c.AvecAttributs = (req.Mask & 4) != 0;
  c.Attributs = a.Flags;
  c.AvecModification = (req.Mask & 8) != 0;
  c.Modification = {.Seconds = a.ModifySec, .Nanos = a.ModifyNs};
  c.AvecAcces = (req.Mask & 16) != 0;
  c.Acces = {.Seconds = a.AccessSec, .Nanos = a.AccessNs};
  c.AvecCreation = (req.Mask & 32) != 0;
  c.Creation = {.Seconds = a.CreateSec, .Nanos = a.CreateNs};
  // A non-zero handle must be open on this very node, otherwise the answer is InvalidHandle before
  // the volume is touched. With handle 0 the node itself selects the session's epoch, so the
  // parent and the name stay empty.
  auto octx = contexteOperation(ctx, req.Handle, 0, 0, {}, req.NodeID);
  if (!octx) return StatusAnswer(octx.error());
  if (base::Error err = v_->Setattr(*octx, req.NodeID, c)) return FailureAnswer(err);
  return attrsFor(ctx, req.NodeID);
}

api::Answer SessionHandler::getxattr(const base::Context& ctx, const api::XattrRequest& req,
                                     openFile*) {
  auto value = v_->Getxattr(ctx, req.NodeID, req.Name);
  if (!value) return FailureAnswer(value.error());
  return PayloadAnswer(api::ReadResponse{.Data = std::move(*value)}.Marshal());
}

api::Answer SessionHandler::setxattr(const base::Context& ctx, const api::XattrRequest& req,
                                     openFile*) {
  auto octx = contexteOperation(ctx, req.Handle, 0, 0, {}, req.NodeID);
  if (!octx) return StatusAnswer(octx.error());
  // The volume's result goes through FailureAnswer whether or not it holds an error; there is no
  // separate success answer because the operation has no payload.
  return FailureAnswer(v_->Setxattr(*octx, req.NodeID, req.Name, req.Value));
}

api::Answer SessionHandler::listxattr(const base::Context& ctx, const api::NodeRequest& req,
                                      openFile*) {
  auto names = v_->Listxattr(ctx, req.NodeID);
  if (!names) return FailureAnswer(names.error());
  return PayloadAnswer(api::XattrListResponse{.Names = std::move(*names)}.Marshal());
}

api::Answer SessionHandler::removexattr(const base::Context& ctx, const api::XattrRequest& req,
                                        openFile*) {
  // Same handle and epoch check as setxattr: removing an attribute is also a change made through a
  // descriptor.
  auto octx = contexteOperation(ctx, req.Handle, 0, 0, {}, req.NodeID);
  if (!octx) return StatusAnswer(octx.error());
  return FailureAnswer(v_->Removexattr(*octx, req.NodeID, req.Name));
}

}  // namespace velmorfs::adapter
