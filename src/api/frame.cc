/*
 * Encodes and decodes the frame header and the status that opens an answer body. Requests and
 * answers are both written through MarshalHeaderLen, and UnmarshalHeader begins with PeekBodyLen,
 * so the same ceiling check serves both directions. UnmarshalAnswer gets its status and its
 * refusals from UnmarshalAnswerStatus, then copies the payload.
 */
#include "api/frame.h"

#include <algorithm>

#include "api/codec.h"
#include "api/errors.h"
#include "base/endian.h"

namespace velmorfs::api {

bool ValidOpcode(Opcode op) {
  // Built once: a request's opcode is tested on every frame.
  static const std::array<bool, 65536> valid = [] {
    std::array<bool, 65536> v{};
    for (Opcode o : kValidOpcodes) v[o] = true;
    return v;
  }();
  // The table has an entry for each 16-bit value, so no opcode can index past it.
  return valid[op];
}

namespace {

base::Error headerTooShort(size_t n) {
  return base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, n, kHeaderSize);
}

// Takes a size_t so that a length above 32 bits is refused before MarshalHeaderLen narrows it.
base::Error checkBodyLen(size_t n) {
  if (n > kMaxBodyLen) {
    return base::Errorf("{}: {} octets, plafond {}", ErrFrameCap, n, kMaxBodyLen);
  }
  return {};
}

}  // namespace

base::Error MarshalHeaderLen(std::span<uint8_t> buf, Opcode op, uint64_t requestID,
                             size_t bodyLen) {
  if (buf.size() < kHeaderSize) return headerTooShort(buf.size());
  VELMORFS_TRY(checkBodyLen(bodyLen));
  // Both checks come before the first write, which is what leaves the buffer untouched on failure.
  base::BigEndianWriter w(buf.first(kHeaderSize), ErrShortBuffer);
  VELMORFS_TRY(w.U32(static_cast<uint32_t>(bodyLen)));
  VELMORFS_TRY(w.U16(op));
  VELMORFS_TRY(w.U16(0));
  return w.U64(requestID);
}

base::Result<uint32_t> PeekBodyLen(base::ByteView buf) {
  if (buf.size() < kHeaderSize) return base::Fail(headerTooShort(buf.size()));
  VELMORFS_ASSIGN_OR_RETURN(uint32_t n, base::BigEndianReader(buf, ErrShortBuffer).U32());
  VELMORFS_TRY(checkBodyLen(n));
  return n;
}

base::Result<std::pair<Frame, uint32_t>> UnmarshalHeader(base::ByteView buf) {
  VELMORFS_ASSIGN_OR_RETURN(uint32_t bodyLen, PeekBodyLen(buf));
  // PeekBodyLen has already refused a buffer under 16 bytes, as first(kHeaderSize) requires.
  base::BigEndianReader r(buf.first(kHeaderSize), ErrShortBuffer);
  VELMORFS_TRY(r.Skip(4));
  Frame f;
  VELMORFS_ASSIGN_OR_RETURN(f.Op, r.U16());
  VELMORFS_ASSIGN_OR_RETURN(uint16_t reserved, r.U16());
  if (reserved != 0) return base::Fail(ErrReservedZone);
  if (!ValidOpcode(f.Op)) return base::Fail(base::Errorf("{}: 0x{:04X}", ErrUnknownOpcode, f.Op));
  VELMORFS_ASSIGN_OR_RETURN(f.RequestID, r.U64());
  return std::pair{std::move(f), bodyLen};
}

base::Result<base::Bytes> MarshalRequest(Opcode op, uint64_t requestID, base::ByteView body) {
  base::Bytes out(kHeaderSize);
  out.reserve(kHeaderSize + body.size());
  VELMORFS_TRY(MarshalHeaderLen(out, op, requestID, body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Result<std::array<uint8_t, kAnswerHeadSize>> MarshalAnswerHead(uint64_t requestID,
                                                                     ErrorCode status,
                                                                     size_t payloadLen) {
  // A refusal never carries a payload; checked before the addition so a
  // huge length cannot wrap.
  if (status != ErrorCode::Success) payloadLen = 0;
  // Without this, a length of SIZE_MAX would become 3 once the status size is added, and would
  // pass as a small body.
  VELMORFS_TRY(checkBodyLen(payloadLen));
  std::array<uint8_t, kAnswerHeadSize> head{};
  // The ceiling is tested again with the status included: 1,048,588 payload bytes make 1,048,592
  // and pass, while 1,048,589 get through the check above and fail here.
  VELMORFS_TRY(MarshalHeaderLen(head, OpResponse, requestID, kStatusSize + payloadLen));
  base::BigEndian::PutU32(head, kHeaderSize, static_cast<uint32_t>(status));
  return head;
}

base::Result<Answer> UnmarshalAnswer(base::ByteView body) {
  VELMORFS_ASSIGN_OR_RETURN(const ErrorCode status, UnmarshalAnswerStatus(body, body.size()));
  if (status != ErrorCode::Success) return Answer{status, {}};
  // The status was decoded, so the body holds at least the four bytes skipped here.
  return Answer{status, base::Bytes(body.begin() + kStatusSize, body.end())};
}

base::Result<ErrorCode> UnmarshalAnswerStatus(base::ByteView first, size_t bodyLen) {
  // The smallest length bounds the read: with five bytes at hand for a 3-byte body, the cursor
  // sees three and u32 reports a short buffer.
  cursor c(first.first(std::min({first.size(), bodyLen, kStatusSize})));
  VELMORFS_ASSIGN_OR_RETURN(uint32_t status, c.u32());
  if (status != static_cast<uint32_t>(ErrorCode::Success) && bodyLen > kStatusSize) {
    return base::Fail(
        base::Errorf("{}: {} octets excedentaires", ErrExcessBytes, bodyLen - kStatusSize));
  }
  return static_cast<ErrorCode>(status);
}

}  // namespace velmorfs::api
