#pragma once

// Bodies of the Adapter API's served operations: the request records the
// daemon decodes and the adapter encodes, and the answer payloads (the
// bytes after a status of 0) the daemon encodes and the adapter decodes.
// All integers are big-endian; a name is a u16 length and at most 765
// bytes; a request decoder refuses a body with bytes after its last field.
//
//   OpenRequest      NodeID u64, AccessMode u32, ShareMode u32            16
//   ReadRequest      Handle u64 (!=0), Offset u64, Length u32, 4 reserved  24
//   WriteRequest     Handle u64 (!=0), Offset u64, len u32, Data          20 + data
//   HandleRequest    Handle u64 (!=0)                                       8
//   TruncateRequest  Handle u64 (!=0), Size u64                            16
//   NodeRequest      NodeID u64                                             8
//   SetattrRequest   NodeID u64, Mask u32, 4 reserved, Attrs, Handle u64  112
//   XattrRequest     NodeID u64, Name, len u32, Value, Handle u64         22 + name + value
//   LookupRequest    Parent u64, Name                                     10 + name
//   ReaddirRequest   NodeID u64, Cookie u64, MaxLen u32, 4 reserved       24
//   CreateRequest    Parent u64, Name, Mode u32, AccessMode u32,
//                    ShareMode u32                                        22 + name
//   UnlinkRequest    Parent u64, Name, Handle u64, ExpectedNodeID u64     26 + name
//   RenameRequest    OldParent u64, OldName, NewParent u64, NewName,
//                    Flags u32, Handle u64, ExpectedNodeID u64            40 + names
//
//   OpenResponse       Handle u64, Attrs                                  96
//   ReadResponse       len u32, Data                                      4 + data
//   CountResponse      Count u32                                           4
//   AttrsResponse      Attrs                                              88
//   XattrListResponse  count u32, count names                             4 + names
//   StatfsResponse     TotalBytes u64, FreeBytes u64, two u64 sent as 0,
//                      BlockSize u32, NameMax u32                         40
//   ReaddirResponse    count u32, Eof u8, 3 reserved, count DirEntry      8 + entries
//   DirEntry           Name, Attrs, Cookie u64
//
// Data, values and read lengths are at most 1,048,576 bytes.
//
// Request encoders write the values they are given (a zero handle, a length
// above the ceiling), so a client can also send what the daemon refuses;
// they fail only where the field codec does (a name above 765 bytes).

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "api/attrs.h"
#include "api/handles.h"
#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::api {

// Request records.

// The fields of a write request before its data.
inline constexpr size_t kWriteHeadSize = 20;

struct OpenRequest {
  uint64_t NodeID = 0;
  uint32_t AccessMode = 0;
  uint32_t ShareMode = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const OpenRequest&) const = default;
};

struct ReadRequest {
  api::Handle Handle = 0;
  uint64_t Offset = 0;
  uint32_t Length = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const ReadRequest&) const = default;
};

// Data is a view: the bytes a client sends from where they lie, or the
// part of the body a request was decoded from (which outlives its
// handling), so a write's data is never copied on its way to the volume.
struct WriteRequest {
  api::Handle Handle = 0;
  uint64_t Offset = 0;
  base::ByteView Data;
  base::Result<base::Bytes> Marshal() const;
  // The fields before the data (handle, offset, length), for a sender that
  // sends the data from where it lies.
  base::Result<std::array<uint8_t, kWriteHeadSize>> MarshalHead() const;
  bool operator==(const WriteRequest& o) const {
    return Handle == o.Handle && Offset == o.Offset && std::ranges::equal(Data, o.Data);
  }
};

struct HandleRequest {
  api::Handle Handle = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const HandleRequest&) const = default;
};

struct TruncateRequest {
  api::Handle Handle = 0;
  uint64_t Size = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const TruncateRequest&) const = default;
};

struct NodeRequest {
  uint64_t NodeID = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const NodeRequest&) const = default;
};

struct SetattrRequest {
  uint64_t NodeID = 0;
  uint32_t Mask = 0;
  api::Attrs Attrs;
  api::Handle Handle = 0;  // 0 for none
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const SetattrRequest&) const = default;
};

struct XattrRequest {
  uint64_t NodeID = 0;
  std::string Name;
  base::Bytes Value;
  api::Handle Handle = 0;  // 0 for none
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const XattrRequest&) const = default;
};

struct LookupRequest {
  uint64_t Parent = 0;
  std::string Name;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const LookupRequest&) const = default;
};

struct ReaddirRequest {
  uint64_t NodeID = 0;
  uint64_t Cookie = 0;
  uint32_t MaxLen = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const ReaddirRequest&) const = default;
};

struct CreateRequest {
  uint64_t Parent = 0;
  std::string Name;
  uint32_t Mode = 0;
  uint32_t AccessMode = 0;
  uint32_t ShareMode = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const CreateRequest&) const = default;
};

struct UnlinkRequest {
  uint64_t Parent = 0;
  std::string Name;
  api::Handle Handle = 0;       // 0 for none
  uint64_t ExpectedNodeID = 0;  // 0 for none
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const UnlinkRequest&) const = default;
};

struct RenameRequest {
  uint64_t OldParent = 0;
  std::string OldName;
  uint64_t NewParent = 0;
  std::string NewName;
  uint32_t Flags = 0;
  api::Handle Handle = 0;       // 0 for none
  uint64_t ExpectedNodeID = 0;  // 0 for none
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const RenameRequest&) const = default;
};

base::Result<OpenRequest> UnmarshalOpenRequest(base::ByteView body);
base::Result<ReadRequest> UnmarshalReadRequest(base::ByteView body);
base::Result<WriteRequest> UnmarshalWriteRequest(base::ByteView body);
base::Result<HandleRequest> UnmarshalHandleRequest(base::ByteView body);
base::Result<TruncateRequest> UnmarshalTruncateRequest(base::ByteView body);
base::Result<NodeRequest> UnmarshalNodeRequest(base::ByteView body);
base::Result<SetattrRequest> UnmarshalSetattrRequest(base::ByteView body);
base::Result<XattrRequest> UnmarshalXattrRequest(base::ByteView body);
base::Result<LookupRequest> UnmarshalLookupRequest(base::ByteView body);
base::Result<ReaddirRequest> UnmarshalReaddirRequest(base::ByteView body);
base::Result<CreateRequest> UnmarshalCreateRequest(base::ByteView body);
base::Result<UnlinkRequest> UnmarshalUnlinkRequest(base::ByteView body);
base::Result<RenameRequest> UnmarshalRenameRequest(base::ByteView body);

// Answer payloads.

struct OpenResponse {
  api::Handle Handle = 0;
  api::Attrs Attrs;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const OpenResponse&) const = default;
};

// Also the answer of OpGetxattr, with the value as Data.
struct ReadResponse {
  base::Bytes Data;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const ReadResponse&) const = default;
};

struct CountResponse {
  uint32_t Count = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const CountResponse&) const = default;
};

struct AttrsResponse {
  api::Attrs Attrs;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const AttrsResponse&) const = default;
};

struct XattrListResponse {
  std::vector<std::string> Names;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const XattrListResponse&) const = default;
};

struct StatfsResponse {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t Unused1 = 0;  // this system sends 0
  uint64_t Unused2 = 0;  // this system sends 0
  uint32_t BlockSize = 0;
  uint32_t NameMax = 0;
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const StatfsResponse&) const = default;
};

struct DirEntry {
  std::string Name;
  api::Attrs Attrs;
  uint64_t Cookie = 0;
  bool operator==(const DirEntry&) const = default;
};

struct ReaddirResponse {
  std::vector<DirEntry> Entries;
  bool Eof = false;  // the listing ends with this answer
  base::Result<base::Bytes> Marshal() const;
  bool operator==(const ReaddirResponse&) const = default;
};

base::Result<OpenResponse> UnmarshalOpenResponse(base::ByteView payload);
base::Result<ReadResponse> UnmarshalReadResponse(base::ByteView payload);
base::Result<CountResponse> UnmarshalCountResponse(base::ByteView payload);
base::Result<AttrsResponse> UnmarshalAttrsResponse(base::ByteView payload);
base::Result<XattrListResponse> UnmarshalXattrListResponse(base::ByteView payload);
base::Result<StatfsResponse> UnmarshalStatfsResponse(base::ByteView payload);
base::Result<ReaddirResponse> UnmarshalReaddirResponse(base::ByteView payload);

}  // namespace velmorfs::api
