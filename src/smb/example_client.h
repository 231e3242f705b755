#pragma once

// A client's side of the SMB2 exchange, written by hand for tests and fuzz
// harnesses: request members, and SPNEGO around the NTLM messages of the
// published NTLMv2 example (user "User", domain "Domain", password
// "Password", server name "Server", server challenge 0123456789abcdef),
// whose session key is 55×16.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/endian.h"
#include "smb/ntlm/utf16.h"

namespace velmorfs::smb::example {

using base::Bytes;
using LE = base::LittleEndian;

inline const Bytes kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
inline const Bytes kSessionKey = Bytes(16, 0x55);

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// DER tag, short or one-byte long length, content.
inline Bytes Tlv(uint8_t tag, const Bytes& c) {
  Bytes out{tag};
  if (c.size() >= 128) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(c.size()));
  return Cat({out, c});
}

inline Bytes Hex(std::string_view h) { return base::ParseHex(h).value_or(Bytes{}); }

inline const Bytes kNegotiateNtlm = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,
                                     1,   0,   0,   0,   0x35, 0x82, 0x88, 0xE0};

// The client's first SPNEGO token: NTLMSSP offered, its NEGOTIATE inside.
inline Bytes InitialToken() {
  return Tlv(0x60,
             Cat({Hex("06062b0601050502"),
                  Tlv(0xA0, Tlv(0x30, Cat({Tlv(0xA0, Tlv(0x30, Hex("060a2b06010401823702020a"))),
                                           Tlv(0xA2, Tlv(0x04, kNegotiateNtlm))})))}));
}

// The example's AUTHENTICATE; a wrong password flips a bit of the proof;
// without key exchange the message carries no encrypted session key.
inline Bytes Authenticate(bool goodPassword = true, bool keyExchange = true) {
  const auto u = [](std::string_view s) { return ntlm::versUTF16(s); };
  Bytes nt = Cat({Hex("68cd0ab851e51c96aabc927bebef6a1c"),
                  Hex("0101000000000000"),
                  Bytes(8, 0),
                  Bytes(8, 0xAA),
                  Bytes(4, 0),
                  {2, 0, 12, 0},
                  u("Domain"),
                  {1, 0, 12, 0},
                  u("Server"),
                  Bytes(8, 0)});
  if (!goodPassword) nt[0] ^= 1;
  const Bytes domain = u("Domain"), user = u("User");
  const Bytes key = keyExchange ? Hex("c5dad2544fc9799094ce1ce90bc9d03e") : Bytes{};
  Bytes head = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
  uint32_t offset = 64;
  const Bytes empty;
  for (const Bytes* f :
       std::initializer_list<const Bytes*>{&empty, &nt, &domain, &user, &empty, &key}) {
    base::Appender<std::endian::little> a(head);
    a.U16(static_cast<uint16_t>(f->size()));
    a.U16(static_cast<uint16_t>(f->size()));
    a.U32(offset);
    offset += static_cast<uint32_t>(f->size());
  }
  head.resize(64, 0);
  return Cat({head, nt, domain, user, key});
}

// The client's second token around an NTLM message.
inline Bytes ResponseToken(const Bytes& ntlmMessage) {
  return Tlv(0xA1, Tlv(0x30, Tlv(0xA2, Tlv(0x04, ntlmMessage))));
}

struct Request {
  uint16_t command = 0;
  Bytes body;
  uint64_t messageID = 1;
  uint16_t creditRequest = 1;
  uint16_t creditCharge = 1;
  uint32_t flags = 0;
  uint32_t treeID = 0;
};

// One request member; `chained` pads it to 8 bytes and sets NextCommand.
inline Bytes Member(const Request& r, bool chained = false) {
  Bytes b(64, 0);
  b[0] = 0xFE, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  LE::PutU16(b, 4, 64);
  LE::PutU16(b, 6, r.creditCharge);
  LE::PutU16(b, 12, r.command);
  LE::PutU16(b, 14, r.creditRequest);
  LE::PutU32(b, 16, r.flags);
  LE::PutU64(b, 24, r.messageID);
  LE::PutU32(b, 36, r.treeID);
  b.insert(b.end(), r.body.begin(), r.body.end());
  if (chained) {
    b.resize((b.size() + 7) / 8 * 8, 0);
    LE::PutU32(b, 20, static_cast<uint32_t>(b.size()));
  }
  return b;
}

// Members compounded into one message, the last one unchained.
inline Bytes Compound(const std::vector<Request>& requests) {
  Bytes out;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Bytes m = Member(requests[i], i + 1 < requests.size());
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

inline Bytes NegotiateBody(std::vector<uint16_t> dialects, uint16_t structureSize = 36) {
  Bytes b(36, 0);
  LE::PutU16(b, 0, structureSize);
  LE::PutU16(b, 2, static_cast<uint16_t>(dialects.size()));
  for (uint16_t d : dialects) {
    b.push_back(static_cast<uint8_t>(d));
    b.push_back(static_cast<uint8_t>(d >> 8));
  }
  return b;
}

inline Bytes SessionSetupBody(const Bytes& token) {
  Bytes b(24, 0);
  LE::PutU16(b, 0, 25);
  LE::PutU16(b, 12, 64 + 24);
  LE::PutU16(b, 14, static_cast<uint16_t>(token.size()));
  return Cat({b, token});
}

inline Bytes TreeConnectBody(const Bytes& path) {
  Bytes b(8, 0);
  LE::PutU16(b, 0, 9);
  LE::PutU16(b, 4, 64 + 8);
  LE::PutU16(b, 6, static_cast<uint16_t>(path.size()));
  return Cat({b, path});
}

}  // namespace velmorfs::smb::example
