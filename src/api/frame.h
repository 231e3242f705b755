#pragma once

// Adapter API frames. Every frame is a 16-byte header and a body:
//
//   0  4 body length (at most 1,048,592)
//   4  2 opcode (one of the 25 valid values)
//   6  2 reserved, zero
//   8  8 request identifier (an answer carries its request's)
//  16    body
//
// An answer has opcode 0xFFFF and a body of a 4-byte status followed by
// the payload, which is present only when the status is 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "api/status.h"
#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::api {

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxBodyLen = 1'048'592;  // 1 MiB + 16
inline constexpr size_t kMaxDataLen = 1'048'576;  // data and values in one record
inline constexpr size_t kStatusSize = 4;
inline constexpr size_t kAnswerHeadSize = kHeaderSize + kStatusSize;

using Opcode = uint16_t;

inline constexpr Opcode OpStatfs = 0x0003;
inline constexpr Opcode OpLookup = 0x0010;
inline constexpr Opcode OpReaddir = 0x0011;
inline constexpr Opcode OpCreate = 0x0012;
inline constexpr Opcode OpMkdir = 0x0013;
inline constexpr Opcode OpUnlink = 0x0014;
inline constexpr Opcode OpRmdir = 0x0015;
inline constexpr Opcode OpRename = 0x0016;
inline constexpr Opcode OpOpen = 0x0020;
inline constexpr Opcode OpRead = 0x0021;
inline constexpr Opcode OpWrite = 0x0022;
inline constexpr Opcode OpTruncate = 0x0023;
inline constexpr Opcode OpClose = 0x0024;
inline constexpr Opcode OpFsync = 0x0025;
inline constexpr Opcode OpGetattr = 0x0030;
inline constexpr Opcode OpSetattr = 0x0031;
inline constexpr Opcode OpGetxattr = 0x0032;
inline constexpr Opcode OpSetxattr = 0x0033;
inline constexpr Opcode OpListxattr = 0x0034;
inline constexpr Opcode OpRemovexattr = 0x0035;
// Valid in a header, never served: answered "operation non servie".
inline constexpr Opcode OpNotServed40 = 0x0040;
inline constexpr Opcode OpNotServed41 = 0x0041;
inline constexpr Opcode OpResponse = 0xFFFF;

// Every opcode a header may carry. 0x0001, 0x0002 and 0xFFFF in a request
// are answered "operation inconnue", OpNotServed40 and OpNotServed41
// "operation non servie"; the others are served.
inline constexpr std::array<Opcode, 25> kValidOpcodes = {
    0x0001,        0x0002,        OpStatfs,      OpLookup,   OpReaddir,  OpCreate,   OpMkdir,
    OpUnlink,      OpRmdir,       OpRename,      OpOpen,     OpRead,     OpWrite,    OpTruncate,
    OpClose,       OpFsync,       OpGetattr,     OpSetattr,  OpGetxattr, OpSetxattr, OpListxattr,
    OpRemovexattr, OpNotServed40, OpNotServed41, OpResponse,
};

bool ValidOpcode(Opcode op);

// One request: the header decoder fills Op and RequestID; the session reads
// the body.
struct Frame {
  Opcode Op = 0;
  uint64_t RequestID = 0;
  base::Bytes Body;
};

// Writes a header at the start of `buf`; nothing is written on failure
// (`buf` shorter than 16 bytes, `bodyLen` above the ceiling).
base::Error MarshalHeaderLen(std::span<uint8_t> buf, Opcode op, uint64_t requestID, size_t bodyLen);
// The body length of a header, without decoding the rest.
base::Result<uint32_t> PeekBodyLen(base::ByteView buf);
// The header's opcode and request identifier (Body left empty) and its body
// length. Checks, in order: length, reserved bytes, opcode.
base::Result<std::pair<Frame, uint32_t>> UnmarshalHeader(base::ByteView buf);

// A whole request frame: header and body. Any opcode is written, so a
// client can also send what the daemon refuses.
base::Result<base::Bytes> MarshalRequest(Opcode op, uint64_t requestID, base::ByteView body);

// The header and status of an answer (20 bytes); the payload, sent only
// when the status is 0, follows it on the wire.
base::Result<std::array<uint8_t, kAnswerHeadSize>> MarshalAnswerHead(uint64_t requestID,
                                                                     ErrorCode status,
                                                                     size_t payloadLen);

// The body of an answer frame: its status, and its payload when the status
// is 0. A non-zero status followed by bytes is refused.
struct Answer {
  ErrorCode Status = ErrorCode::Success;
  base::Bytes Payload;
  bool operator==(const Answer&) const = default;
};
base::Result<Answer> UnmarshalAnswer(base::ByteView body);
// The status of an answer whose body is `bodyLen` bytes long, from its
// first bytes (at least the status, or the whole body when shorter), with
// UnmarshalAnswer's refusals: a reader can then take the payload straight
// into its own buffer.
base::Result<ErrorCode> UnmarshalAnswerStatus(base::ByteView first, size_t bodyLen);

}  // namespace velmorfs::api
