/*
 * Converts the key channel's headers, key requests and key answers between structs and big-endian
 * wire bytes. The marshalling side checks lengths before it writes, and the unmarshalling side
 * checks them again on what arrives. A header goes ahead of its body, and its BodyLen and Op tell
 * the reader how much follows and how to read it. No state is kept between calls.
 */
#include "junction/messages.h"

#include <algorithm>

#include "base/endian.h"
#include "junction/errors.h"

namespace velmorfs::junction {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// UnmarshalHeader refuses whatever this refuses, so a new operation must be added here before a
// peer can receive it.
bool ValidOperation(Operation op) {
  return op == kOpKeyRequest || op == kOpReserved || op == kOpKeepalive || op == kOpReply;
}

Error MarshalHeader(std::span<uint8_t> buf, Operation op, uint64_t requestID, size_t bodyLen) {
  if (buf.size() < kHeaderLen) {
    return Errorf("{}: {} octets, requis {}", ErrShortBuffer, buf.size(), kHeaderLen);
  }
  // Tested on the full size_t, before the cast to 32 bits: a length of 2^32 + 1 would otherwise go
  // out as 1.
  if (bodyLen > kMaxBody)
    return Errorf("{}: {} octets, plafond {}", ErrBeyondCap, bodyLen, kMaxBody);
  base::BigEndian::PutU32(buf, 0, static_cast<uint32_t>(bodyLen));
  base::BigEndian::PutU16(buf, 4, op);
  base::BigEndian::PutU16(buf, 6, 0);
  base::BigEndian::PutU64(buf, 8, requestID);
  return {};
}

// Reads the first 16 bytes and ignores the rest of b; comparing BodyLen with the bytes that follow
// is left to the caller.
Result<Header> UnmarshalHeader(ByteView b) {
  if (b.size() < kHeaderLen) {
    return Fail(Errorf("{}: {} octets, requis {}", ErrShortBuffer, b.size(), kHeaderLen));
  }
  Header h;
  h.BodyLen = base::BigEndian::U32(b, 0);
  h.Op = base::BigEndian::U16(b, 4);
  h.RequestID = base::BigEndian::U64(b, 8);
  // A header with several faults reports the first one in this order: size cap, operation,
  // reserved zone.
  if (h.BodyLen > kMaxBody) {
    return Fail(Errorf("{}: {} octets, plafond {}", ErrBeyondCap, h.BodyLen, kMaxBody));
  }
  if (!ValidOperation(h.Op)) return Fail(Errorf("{}: 0x{:04X}", ErrUnknownOperation, h.Op));
  if (base::BigEndian::U16(b, 6) != 0) return Fail(ErrReservedZone);
  return h;
}

// The identifiers carry no length on the wire, so one of the wrong size would shift the fields
// after it; hence the exact checks before anything is written.
Result<Bytes> KeyRequest::Marshal() const {
  if (ContainerID.size() != kIdentifierLen) {
    return Fail(Errorf("{}: identifiant de conteneur de {} octets, attendu {}", ErrInvalidLength,
                       ContainerID.size(), kIdentifierLen));
  }
  if (DeviceID.size() != kIdentifierLen) {
    return Fail(Errorf("{}: identifiant de device de {} octets, attendu {}", ErrInvalidLength,
                       DeviceID.size(), kIdentifierLen));
  }
  if (Name.size() > kMaxName) {
    return Fail(
        Errorf("{}: nom de {} octets, plafond {}", ErrInvalidLength, Name.size(), kMaxName));
  }
  Bytes out;
  out.reserve(2 * kIdentifierLen + 2 + Name.size());
  base::BigEndianAppender w(out);
  w.Append(ContainerID);
  w.Append(DeviceID);
  w.U16(static_cast<uint16_t>(Name.size()));
  w.Append(base::AsBytes(Name));
  return out;
}

Result<KeyRequest> UnmarshalKeyRequest(ByteView b) {
  base::BigEndianReader r(b, ErrShortBuffer);
  KeyRequest req;
  VELMORFS_ASSIGN_OR_RETURN(ByteView container, r.Take(kIdentifierLen));
  VELMORFS_ASSIGN_OR_RETURN(ByteView device, r.Take(kIdentifierLen));
  VELMORFS_ASSIGN_OR_RETURN(uint16_t n, r.U16());
  if (n > kMaxName)
    return Fail(Errorf("{}: nom de {} octets, plafond {}", ErrInvalidLength, n, kMaxName));
  // The name must fill the rest of the body exactly: with n = 2, a remainder of 1 or 3 bytes is
  // refused, so nothing can trail the name.
  if (r.Remaining() != n) {
    return Fail(Errorf("{}: nom de {} octets, {} annonces", ErrInvalidLength, r.Remaining(), n));
  }
  req.ContainerID.assign(container.begin(), container.end());
  req.DeviceID.assign(device.begin(), device.end());
  req.Name.assign(base::AsText(r.Rest()));
  return req;
}

namespace {

// The error gives the field's label and sizes, not the secret's bytes.
Error checkSecretLen(const base::Secret& s, size_t want, std::string_view what) {
  if (s.size() != want) {
    return Errorf("{}: {} de {} octets, attendu {}", ErrInvalidLength, what, s.size(), want);
  }
  return {};
}

}  // namespace

Result<base::Secret> KeyResponse::Marshal() const {
  VELMORFS_TRY(checkSecretLen(ContainerKey, kContainerKeyLen, "cle de conteneur"));
  VELMORFS_TRY(checkSecretLen(JournalKey, kContainerKeyLen, "cle de journal"));
  VELMORFS_TRY(checkSecretLen(Salt, kSaltLen, "sel"));
  VELMORFS_TRY(checkSecretLen(SigningKey, kSigningKeyLen, "cle de signature"));
  if (StoreURL.size() > kStoreURLField) {
    return Fail(Errorf("{}: adresse de magasin de {} octets, plafond {}", ErrInvalidLength,
                       StoreURL.size(), kStoreURLField));
  }
  // A zero byte would cut the address short on the other side.
  if (StoreURL.find('\0') != std::string::npos) return Fail(ErrPadding);

  // The fields add up to the whole buffer: 32 + 8 + 32 + 32 + 32 + 256 + 4032 = 4424.
  base::Secret out(kKeyResponseLen);
  base::BigEndianWriter w(out.Mutable());
  VELMORFS_TRY(w.Append(ContainerKey.View()));
  VELMORFS_TRY(w.U64(Generation));
  VELMORFS_TRY(w.Append(DepotID));
  VELMORFS_TRY(w.Append(JournalKey.View()));
  VELMORFS_TRY(w.Append(Salt.View()));
  VELMORFS_TRY(w.Append(base::AsBytes(StoreURL)));
  // Keeps SigningKey at offset 392 whatever the address length: a 26-byte address is followed by
  // 230 zeros.
  VELMORFS_TRY(w.Zeros(kStoreURLField - StoreURL.size()));
  VELMORFS_TRY(w.Append(SigningKey.View()));
  return out;
}

Result<KeyResponse> UnmarshalKeyResponse(ByteView b) {
  // The fixed offsets below rely on this exact size; none of them is checked again.
  if (b.size() != kKeyResponseLen) {
    return Fail(Errorf("{}: {} octets, attendu {}", ErrShortBuffer, b.size(), kKeyResponseLen));
  }
  const ByteView field = b.subspan(136, kStoreURLField);
  // Searches backwards for the last non-zero byte. For 'a', 0, 'b', 0... it sits at index 2, so
  // url keeps 3 bytes and the zero inside is refused; an all-zero field gives an empty url.
  const auto last = std::find_if(field.rbegin(), field.rend(), [](uint8_t c) { return c != 0; });
  const ByteView url = field.first(static_cast<size_t>(field.rend() - last));
  if (std::find(url.begin(), url.end(), 0) != url.end()) return Fail(ErrPadding);

  KeyResponse k;
  k.ContainerKey = base::Secret(b.subspan(0, 32));
  k.Generation = base::BigEndian::U64(b, 32);
  std::copy_n(b.begin() + 40, 32, k.DepotID.begin());
  k.JournalKey = base::Secret(b.subspan(72, 32));
  k.Salt = base::Secret(b.subspan(104, 32));
  k.StoreURL.assign(base::AsText(url));
  k.SigningKey = base::Secret(b.subspan(392, kSigningKeyLen));
  return k;
}

}  // namespace velmorfs::junction
