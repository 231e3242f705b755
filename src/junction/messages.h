#pragma once

// Messages inside the key channel's sealed frames.
//
// Header (16 bytes, at the head of every plaintext):
//   0-3 body length (u32 BE, at most 8192) | 4-5 operation (u16 BE) | 6-7 zero
//   8-15 request identifier (u64 BE)
//
// Key request body (66..321 bytes):
//   0-31 container identifier | 32-63 device identifier
//   64-65 name length n (u16 BE, at most 255) | 66.. display name (n bytes)
//
// Key answer body (exactly 4,424 bytes):
//   0-31 container key | 32-39 generation (u64 BE) | 40-71 depot id
//   72-103 journal key | 104-135 container salt
//   136-391 store address, then zero bytes up to 256
//   392-4423 ML-DSA-65 private signing key (4,032 bytes)

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"

namespace velmorfs::junction {

using Operation = uint16_t;
inline constexpr Operation kOpKeyRequest = 1;  // key request, daemon to application
inline constexpr Operation kOpReserved = 2;    // valid in a header, never sent by the daemon
inline constexpr Operation kOpKeepalive = 3;   // empty body, daemon to application
inline constexpr Operation kOpReply = 0xFFFF;  // answer, application to daemon

bool ValidOperation(Operation op);

inline constexpr size_t kHeaderLen = 16;
inline constexpr size_t kMaxBody = 8192;

struct Header {
  Operation Op = 0;
  uint64_t RequestID = 0;
  uint32_t BodyLen = 0;
};

// Writes a header into the first 16 bytes of buf.
base::Error MarshalHeader(std::span<uint8_t> buf, Operation op, uint64_t requestID, size_t bodyLen);
base::Result<Header> UnmarshalHeader(base::ByteView b);

inline constexpr size_t kIdentifierLen = 32;
inline constexpr size_t kMaxName = 255;

struct KeyRequest {
  base::Bytes ContainerID;  // 32 bytes
  std::string Name;         // display name, at most 255 bytes
  base::Bytes DeviceID;     // 32 bytes

  base::Result<base::Bytes> Marshal() const;
};
// The key application's reading of a request body.
base::Result<KeyRequest> UnmarshalKeyRequest(base::ByteView b);

inline constexpr size_t kKeyResponseLen = 4424;
inline constexpr size_t kStoreURLField = 256;
inline constexpr size_t kContainerKeyLen = 32;
inline constexpr size_t kSaltLen = 32;
inline constexpr size_t kSigningKeyLen = 4032;

struct KeyResponse {
  base::Secret ContainerKey;  // 32 bytes
  uint64_t Generation = 0;
  std::array<uint8_t, 32> DepotID{};  // read, not used
  base::Secret JournalKey;            // 32 bytes; read, not used
  base::Secret Salt;                  // container salt, 32 bytes
  std::string StoreURL;               // empty: none given
  base::Secret SigningKey;            // ML-DSA-65 private key, 4,032 bytes

  // The 4,424-byte body, for the key application.
  base::Result<base::Secret> Marshal() const;
};
// Copies every field out of b; the caller wipes b.
base::Result<KeyResponse> UnmarshalKeyResponse(base::ByteView b);

}  // namespace velmorfs::junction
