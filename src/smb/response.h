#pragma once

// Compound requests cut into members, answers composed (error body,
// padding of chained members, ids of the session) and signed with
// HMAC-SHA-256 under the NTLM session key.

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/primitives.h"
#include "smb/frame.h"

namespace velmorfs::smb {

// One member of a received message: its header and its bytes (header to
// the end of the member, padding included).
struct CompoundMember {
  EnTete header;
  base::ByteView octets;
  base::ByteView Body() const { return octets.subspan(kHeaderSize); }
};

// Cuts a message into its members; a header or NextCommand fault refuses
// the whole message.
base::Result<std::vector<CompoundMember>> SplitMembers(base::ByteView message);

// What the session puts into an answer's header and signature.
struct Identity {
  uint64_t sessionID = 0;
  uint32_t treeID = 0;
  uint16_t credits = 0;
  // The session's signing key, keyed once per session; none: unsigned.
  std::shared_ptr<const crypto::HMACSHA256Key> cle;
};

// One complete answer member: the request's header with the status, the
// session's ids and the granted credits; the 8-byte error body when an
// error comes without one; padded to 8 bytes when chained; signed when a
// key is given.
base::Bytes composerReponse(const Identity& id, uint32_t status, base::ByteView body, bool chained,
                            const EnTete& request);

// Signs one member in place: flag 0x08, zero signature, HMAC-SHA-256 over
// the member, its first 16 bytes as signature. Nothing without a key or
// for fewer than 64 bytes.
void Signer(std::span<uint8_t> member, const crypto::HMACSHA256Key* cle);
// The same under raw key bytes; nothing for an empty key.
void Signer(std::span<uint8_t> member, base::ByteView cle);

// Whether a signed member's signature is the one `cle` gives.
bool ValidSignature(base::ByteView member, const crypto::HMACSHA256Key& cle);
bool ValidSignature(base::ByteView member, base::ByteView cle);

}  // namespace velmorfs::smb
