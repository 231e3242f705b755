/*
 * Encodes and decodes the bodies of the API's requests and answers. A Marshal writes its fields in
 * wire order and the matching Unmarshal reads them back in the same order through a cursor, so a
 * change to one side needs the same change on the other. The decoders share decodeWhole, which
 * stops at the first field that fails and refuses bytes left over. Request encoders leave zero
 * handles and the data ceiling unchecked; decoders enforce the ceiling on data lengths and, for
 * some records, a non-zero handle.
 */
#include "api/records.h"

#include <algorithm>
#include <limits>

#include "api/codec.h"
#include "api/errors.h"
#include "api/frame.h"
#include "base/endian.h"

namespace velmorfs::api {

namespace {

// A handle that must name an open file, refused as soon as it is read,
// whatever follows it.
base::Result<Handle> nonZeroHandle(cursor& c) {
  // When too few bytes are left for a u64, the cursor's own error is returned, not
  // ErrInvalidHandle.
  VELMORFS_ASSIGN_OR_RETURN(uint64_t h, c.u64());
  if (h == 0) return base::Fail(ErrInvalidHandle);
  return h;
}

base::Error tooLong(size_t n) {
  return base::Errorf("{}: {} octets, plafond {}", ErrFrameCap, n, kMaxDataLen);
}

// A u32 length of data, refused above the ceiling before the data is read.
base::Result<uint32_t> dataLen(cursor& c) {
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, c.u32());
  if (n > kMaxDataLen) return base::Fail(tooLong(n));
  return n;
}

// A length field followed by that many bytes.
base::Result<base::Bytes> lengthAndData(cursor& c) {
  // dataLen has already bounded n, so bytesN is never asked for more than kMaxDataLen bytes.
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, dataLen(c));
  return c.bytesN(n);
}

// Request encoders let a client send any length the field can carry.
base::Result<uint32_t> lengthField(base::ByteView data) {
  // Without this check the cast would keep only the low 32 bits of the size: 4,294,967,296 bytes
  // would be announced as 0.
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::Errorf("{}: {} octets, plafond {}", ErrFrameCap, data.size(),
                                   std::numeric_limits<uint32_t>::max()));
  }
  return static_cast<uint32_t>(data.size());
}

// The size is checked before anything is appended, so a refused length adds nothing to b.
base::Error appendLengthAndData(builder& b, base::ByteView data) {
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, lengthField(data));
  b.u32(n);
  b.bytes(data);
  return {};
}

// Decodes a whole body with `read`, then refuses what is left over.
template <class T, class Read>
base::Result<T> decodeWhole(base::ByteView body, Read read) {
  cursor c(body);
  T rec;
  // The callback fills rec field by field, and its first error leaves the function, so a
  // half-filled record is never returned.
  VELMORFS_TRY(read(c, rec));
  // Sizes must match exactly: an OpenRequest takes 16 bytes, so a 17-byte body is refused here and
  // a 15-byte one already at its last u32.
  VELMORFS_TRY(c.exhausted());
  return rec;
}

}  // namespace

// Request records.

base::Result<base::Bytes> OpenRequest::Marshal() const {
  builder b(16);
  b.u64(NodeID);
  b.u32(AccessMode);
  b.u32(ShareMode);
  return std::move(b).result();
}

base::Result<OpenRequest> UnmarshalOpenRequest(base::ByteView body) {
  return decodeWhole<OpenRequest>(body, [](cursor& c, OpenRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.NodeID, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.AccessMode, c.u32());
    VELMORFS_ASSIGN_OR_RETURN(r.ShareMode, c.u32());
    return {};
  });
}

base::Result<base::Bytes> ReadRequest::Marshal() const {
  builder b(24);
  b.u64(Handle);
  b.u64(Offset);
  b.u32(Length);
  // These bring the record to 8 + 8 + 4 + 4 = 24 bytes. The decoder has to consume them as well,
  // or its check for leftover bytes would refuse the body.
  b.reserved(4);
  return std::move(b).result();
}

base::Result<ReadRequest> UnmarshalReadRequest(base::ByteView body) {
  return decodeWhole<ReadRequest>(body, [](cursor& c, ReadRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, nonZeroHandle(c));
    VELMORFS_ASSIGN_OR_RETURN(r.Offset, c.u64());
    // No data follows this length; it is the amount asked for, held to the same ceiling as data
    // that is sent.
    VELMORFS_ASSIGN_OR_RETURN(r.Length, dataLen(c));
    return c.reserved(4);
  });
}

base::Result<base::Bytes> WriteRequest::Marshal() const {
  // Building the head first means that a Data too long for the u32 length fails before the buffer
  // for the whole record is made.
  VELMORFS_ASSIGN_OR_RETURN(auto head, MarshalHead());
  builder b(kWriteHeadSize + Data.size());
  b.bytes(head);
  b.bytes(Data);
  return std::move(b).result();
}

// Builds the fixed part without copying Data. The handle fills bytes 0 to 7, the offset 8 to 15
// and the data length 16 to 19, and UnmarshalWriteRequest expects the data straight after them.
base::Result<std::array<uint8_t, kWriteHeadSize>> WriteRequest::MarshalHead() const {
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, lengthField(Data));
  std::array<uint8_t, kWriteHeadSize> head{};
  base::BigEndian::PutU64(head, 0, Handle);
  base::BigEndian::PutU64(head, 8, Offset);
  base::BigEndian::PutU32(head, 16, n);
  return head;
}

base::Result<WriteRequest> UnmarshalWriteRequest(base::ByteView body) {
  return decodeWhole<WriteRequest>(body, [](cursor& c, WriteRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, nonZeroHandle(c));
    VELMORFS_ASSIGN_OR_RETURN(r.Offset, c.u64());
    // Length and data are read in two steps because lengthAndData goes through bytesN, while this
    // record takes its data with viewN.
    VELMORFS_ASSIGN_OR_RETURN(uint32_t n, dataLen(c));
    VELMORFS_ASSIGN_OR_RETURN(r.Data, c.viewN(n));
    return {};
  });
}

base::Result<base::Bytes> HandleRequest::Marshal() const {
  builder b(8);
  // A zero handle is written as it stands; UnmarshalHandleRequest is what refuses it.
  b.u64(Handle);
  return std::move(b).result();
}

base::Result<HandleRequest> UnmarshalHandleRequest(base::ByteView body) {
  return decodeWhole<HandleRequest>(body, [](cursor& c, HandleRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, nonZeroHandle(c));
    return {};
  });
}

base::Result<base::Bytes> TruncateRequest::Marshal() const {
  builder b(16);
  b.u64(Handle);
  b.u64(Size);
  return std::move(b).result();
}

base::Result<TruncateRequest> UnmarshalTruncateRequest(base::ByteView body) {
  return decodeWhole<TruncateRequest>(body, [](cursor& c, TruncateRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, nonZeroHandle(c));
    // This is not a length of data in the message, so no ceiling applies and any u64 passes.
    VELMORFS_ASSIGN_OR_RETURN(r.Size, c.u64());
    return {};
  });
}

base::Result<base::Bytes> NodeRequest::Marshal() const {
  builder b(8);
  b.u64(NodeID);
  return std::move(b).result();
}

base::Result<NodeRequest> UnmarshalNodeRequest(base::ByteView body) {
  return decodeWhole<NodeRequest>(body, [](cursor& c, NodeRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.NodeID, c.u64());
    return {};
  });
}

base::Result<base::Bytes> SetattrRequest::Marshal() const {
  // The attributes have 8 + 4 + 4 bytes before them and the handle's 8 after; with kAttrsSize at
  // 88 the record is 112 bytes.
  builder b(16 + kAttrsSize + 8);
  b.u64(NodeID);
  b.u32(Mask);
  b.reserved(4);
  b.attrs(Attrs);
  b.u64(Handle);
  return std::move(b).result();
}

base::Result<SetattrRequest> UnmarshalSetattrRequest(base::ByteView body) {
  return decodeWhole<SetattrRequest>(body, [](cursor& c, SetattrRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.NodeID, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Mask, c.u32());
    VELMORFS_TRY(c.reserved(4));
    VELMORFS_ASSIGN_OR_RETURN(r.Attrs, c.attrs());
    // Read with plain u64, so zero passes decoding here, unlike in a read or write request.
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, c.u64());
    return {};
  });
}

base::Result<base::Bytes> XattrRequest::Marshal() const {
  // The 22 is 8 for the node, 2 for the name's length, 4 for the value's length and 8 for the
  // handle.
  builder b(22 + Name.size() + Value.size());
  b.u64(NodeID);
  VELMORFS_TRY(b.name(Name));
  VELMORFS_TRY(appendLengthAndData(b, Value));
  b.u64(Handle);
  return std::move(b).result();
}

base::Result<XattrRequest> UnmarshalXattrRequest(base::ByteView body) {
  return decodeWhole<XattrRequest>(body, [](cursor& c, XattrRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.NodeID, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Name, c.name());
    VELMORFS_ASSIGN_OR_RETURN(r.Value, lengthAndData(c));
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, c.u64());
    return {};
  });
}

base::Result<base::Bytes> LookupRequest::Marshal() const {
  builder b(10 + Name.size());
  b.u64(Parent);
  VELMORFS_TRY(b.name(Name));
  return std::move(b).result();
}

base::Result<LookupRequest> UnmarshalLookupRequest(base::ByteView body) {
  return decodeWhole<LookupRequest>(body, [](cursor& c, LookupRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Parent, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Name, c.name());
    return {};
  });
}

base::Result<base::Bytes> ReaddirRequest::Marshal() const {
  builder b(24);
  b.u64(NodeID);
  b.u64(Cookie);
  b.u32(MaxLen);
  b.reserved(4);
  return std::move(b).result();
}

base::Result<ReaddirRequest> UnmarshalReaddirRequest(base::ByteView body) {
  return decodeWhole<ReaddirRequest>(body, [](cursor& c, ReaddirRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.NodeID, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Cookie, c.u64());
    // Not held to kMaxDataLen, unlike Length in a read request; whoever uses MaxLen gets the value
    // as sent.
    VELMORFS_ASSIGN_OR_RETURN(r.MaxLen, c.u32());
    return c.reserved(4);
  });
}

base::Result<base::Bytes> CreateRequest::Marshal() const {
  builder b(22 + Name.size());
  b.u64(Parent);
  VELMORFS_TRY(b.name(Name));
  b.u32(Mode);
  b.u32(AccessMode);
  b.u32(ShareMode);
  return std::move(b).result();
}

base::Result<CreateRequest> UnmarshalCreateRequest(base::ByteView body) {
  return decodeWhole<CreateRequest>(body, [](cursor& c, CreateRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Parent, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Name, c.name());
    VELMORFS_ASSIGN_OR_RETURN(r.Mode, c.u32());
    VELMORFS_ASSIGN_OR_RETURN(r.AccessMode, c.u32());
    VELMORFS_ASSIGN_OR_RETURN(r.ShareMode, c.u32());
    return {};
  });
}

base::Result<base::Bytes> UnlinkRequest::Marshal() const {
  builder b(26 + Name.size());
  b.u64(Parent);
  VELMORFS_TRY(b.name(Name));
  b.u64(Handle);
  b.u64(ExpectedNodeID);
  return std::move(b).result();
}

base::Result<UnlinkRequest> UnmarshalUnlinkRequest(base::ByteView body) {
  return decodeWhole<UnlinkRequest>(body, [](cursor& c, UnlinkRequest& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Parent, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Name, c.name());
    // Zero is let through for the handle, and the expected node is not checked either, so whoever
    // receives the record must deal with both.
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.ExpectedNodeID, c.u64());
    return {};
  });
}

base::Result<base::Bytes> RenameRequest::Marshal() const {
  // The 40 is two parents with two 2-byte name lengths (20), the flags (4), then the handle and
  // the expected node (16).
  builder b(40 + OldName.size() + NewName.size());
  b.u64(OldParent);
  VELMORFS_TRY(b.name(OldName));
  b.u64(NewParent);
  VELMORFS_TRY(b.name(NewName));
  b.u32(Flags);
  b.u64(Handle);
  b.u64(ExpectedNodeID);
  return std::move(b).result();
}

base::Result<RenameRequest> UnmarshalRenameRequest(base::ByteView body) {
  return decodeWhole<RenameRequest>(body, [](cursor& c, RenameRequest& r) -> base::Error {
    // Each parent is followed by its own name; reading both parents first would take the old
    // name's bytes for an id.
    VELMORFS_ASSIGN_OR_RETURN(r.OldParent, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.OldName, c.name());
    VELMORFS_ASSIGN_OR_RETURN(r.NewParent, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.NewName, c.name());
    VELMORFS_ASSIGN_OR_RETURN(r.Flags, c.u32());
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.ExpectedNodeID, c.u64());
    return {};
  });
}

// Answer payloads.

base::Result<base::Bytes> OpenResponse::Marshal() const {
  builder b(8 + kAttrsSize);
  b.u64(Handle);
  b.attrs(Attrs);
  return std::move(b).result();
}

base::Result<OpenResponse> UnmarshalOpenResponse(base::ByteView payload) {
  return decodeWhole<OpenResponse>(payload, [](cursor& c, OpenResponse& r) -> base::Error {
    // The daemon never issues handle 0.
    VELMORFS_ASSIGN_OR_RETURN(r.Handle, nonZeroHandle(c));
    VELMORFS_ASSIGN_OR_RETURN(r.Attrs, c.attrs());
    return {};
  });
}

base::Result<base::Bytes> ReadResponse::Marshal() const {
  // Unlike the request encoders, this one enforces the ceiling; UnmarshalReadResponse would refuse
  // a longer answer through dataLen.
  if (Data.size() > kMaxDataLen) return base::Fail(tooLong(Data.size()));
  builder b(4 + Data.size());
  b.u32(static_cast<uint32_t>(Data.size()));
  b.bytes(Data);
  return std::move(b).result();
}

base::Result<ReadResponse> UnmarshalReadResponse(base::ByteView payload) {
  return decodeWhole<ReadResponse>(payload, [](cursor& c, ReadResponse& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Data, lengthAndData(c));
    return {};
  });
}

base::Result<base::Bytes> CountResponse::Marshal() const {
  builder b(4);
  b.u32(Count);
  return std::move(b).result();
}

base::Result<CountResponse> UnmarshalCountResponse(base::ByteView payload) {
  return decodeWhole<CountResponse>(payload, [](cursor& c, CountResponse& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Count, c.u32());
    return {};
  });
}

base::Result<base::Bytes> AttrsResponse::Marshal() const {
  builder b(kAttrsSize);
  b.attrs(Attrs);
  return std::move(b).result();
}

base::Result<AttrsResponse> UnmarshalAttrsResponse(base::ByteView payload) {
  return decodeWhole<AttrsResponse>(payload, [](cursor& c, AttrsResponse& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.Attrs, c.attrs());
    return {};
  });
}

base::Result<base::Bytes> XattrListResponse::Marshal() const {
  // An estimate: a name takes 2 bytes of length plus its characters, so 32 leaves room for 30.
  builder b(4 + 32 * Names.size());
  b.u32(static_cast<uint32_t>(Names.size()));
  for (const std::string& n : Names) VELMORFS_TRY(b.name(n));
  return std::move(b).result();
}

base::Result<XattrListResponse> UnmarshalXattrListResponse(base::ByteView payload) {
  return decodeWhole<XattrListResponse>(
      payload, [](cursor& c, XattrListResponse& r) -> base::Error {
        VELMORFS_ASSIGN_OR_RETURN(uint32_t count, c.u32());
        // The count is the sender's word: reserve no more than can fit.
        r.Names.reserve(std::min<size_t>(count, c.remaining() / 2));
        // A count larger than the names present ends in the cursor's error when the body runs out,
        // and a smaller one leaves bytes that decodeWhole refuses. A count of 1,000,000 with 10
        // bytes left reserves room for 5.
        for (uint32_t i = 0; i < count; ++i) {
          VELMORFS_ASSIGN_OR_RETURN(std::string n, c.name());
          r.Names.push_back(std::move(n));
        }
        return {};
      });
}

base::Result<base::Bytes> StatfsResponse::Marshal() const {
  builder b(40);
  b.u64(TotalBytes);
  b.u64(FreeBytes);
  // The two unused fields are written and read like the rest; leaving them out would shift the
  // fields behind them.
  b.u64(Unused1);
  b.u64(Unused2);
  b.u32(BlockSize);
  b.u32(NameMax);
  return std::move(b).result();
}

base::Result<StatfsResponse> UnmarshalStatfsResponse(base::ByteView payload) {
  return decodeWhole<StatfsResponse>(payload, [](cursor& c, StatfsResponse& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(r.TotalBytes, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.FreeBytes, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Unused1, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.Unused2, c.u64());
    VELMORFS_ASSIGN_OR_RETURN(r.BlockSize, c.u32());
    VELMORFS_ASSIGN_OR_RETURN(r.NameMax, c.u32());
    return {};
  });
}

base::Result<base::Bytes> ReaddirResponse::Marshal() const {
  // The 8 covers the count, the end flag and the reserved bytes (4 + 1 + 3); 128 per entry is an
  // estimate, 98 fixed bytes and 30 for the name.
  builder b(8 + 128 * Entries.size());
  b.u32(static_cast<uint32_t>(Entries.size()));
  b.u8(Eof ? 1 : 0);
  b.reserved(3);
  for (const DirEntry& e : Entries) {
    VELMORFS_TRY(b.name(e.Name));
    b.attrs(e.Attrs);
    b.u64(e.Cookie);
  }
  return std::move(b).result();
}

base::Result<ReaddirResponse> UnmarshalReaddirResponse(base::ByteView payload) {
  return decodeWhole<ReaddirResponse>(payload, [](cursor& c, ReaddirResponse& r) -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(uint32_t count, c.u32());
    VELMORFS_ASSIGN_OR_RETURN(uint8_t eof, c.u8());
    // Any non-zero byte counts as true, though the encoder writes only 0 or 1.
    r.Eof = eof != 0;
    VELMORFS_TRY(c.reserved(3));
    // An entry takes at least 98 bytes: reserve no more than can fit.
    r.Entries.reserve(std::min<size_t>(count, c.remaining() / (2 + kAttrsSize + 8)));
    // With 200 bytes left and a count of 50, room for two entries is reserved (200 / 98); the loop
    // still tries for 50 and fails at the first entry that is cut short.
    for (uint32_t i = 0; i < count; ++i) {
      DirEntry e;
      VELMORFS_ASSIGN_OR_RETURN(e.Name, c.name());
      VELMORFS_ASSIGN_OR_RETURN(e.Attrs, c.attrs());
      VELMORFS_ASSIGN_OR_RETURN(e.Cookie, c.u64());
      r.Entries.push_back(std::move(e));
    }
    return {};
  });
}

}  // namespace velmorfs::api
