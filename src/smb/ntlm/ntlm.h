#pragma once

// NTLMv2 authentication of the SMB client against one account: the
// CHALLENGE answering the client's NEGOTIATE, the check of its
// AUTHENTICATE, and the session key that signs the answers after it.
//
// CHALLENGE (type 2), little-endian, no Version field:
//   0 "NTLMSSP\0" | 8 type 2 | 12 TargetName ref (len, len, offset 48)
//   20 flags 0xE08A8215 | 24 server challenge (8) | 32 zero (8)
//   40 TargetInfo ref (len, len, offset 48 + name length) | 48 name, info
// AUTHENTICATE (type 3) fields read: NtChallengeResponse (ref at 20),
// DomainName (28), UserName (36), EncryptedRandomSessionKey (52); a
// reference is Len u16, MaxLen u16, offset u32 from the message start.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/suite.h"

namespace velmorfs::smb::ntlm {

// 56, KEY_EXCH, 128, TARGET_INFO, EXTENDED_SESSIONSECURITY, TARGET_TYPE_SERVER,
// ALWAYS_SIGN, NTLM, SIGN, REQUEST_TARGET, UNICODE. SIGN is offered because
// the server signs every answer after the exchange, and a client that signs
// refuses a challenge without it as a downgrade.
inline constexpr uint32_t kChallengeFlags = 0xE08A8215;

// Windows FILETIME of a time: whole Unix seconds × 10^7 plus the offset of
// 1601 (the sub-second part is dropped).
uint64_t versTempsWindows(base::TimePoint t);

// The NTLM state of one connection. Used by that connection's task only.
class Serveur {
 public:
  // `alea` and `horloge` outlive the state; the clock stamps the target
  // information.
  Serveur(std::string nom, crypto::Random& alea, base::Clock& horloge = base::SystemClock());

  // Registers an account under its name in capitals (a to z only); a second
  // registration of the same key replaces the password.
  void AjouterCompte(std::string_view nom, std::string_view password);

  // Answers the client's NEGOTIATE with a CHALLENGE; draws a new server
  // challenge each call.
  base::Result<base::Bytes> Defi(base::ByteView negotiation);

  // Checks the client's AUTHENTICATE against the last challenge. Any
  // failure leaves the challenge, key and user as they were.
  base::Error Authentifier(base::ByteView authentication);

  // The 16-byte session key of the last accepted AUTHENTICATE, empty before.
  base::ByteView CleSession() const { return cleSession_.View(); }
  // The NTLMSSP signature of the `seq`-th message the server signs (version
  // 1, checksum sealed with RC4, sequence number), under the server-to-client
  // keys derived from the session key: what SPNEGO's mechListMIC carries.
  base::Bytes SignerMessage(base::ByteView message, uint32_t seq) const;

  // The user name of the last accepted AUTHENTICATE, as the client sent it.
  const std::string& Utilisateur() const { return utilisateur_; }

 private:
  crypto::Random& alea_;
  base::Clock& horloge_;
  std::string nom_;
  std::map<std::string, base::Secret> comptes_;  // cleCompte(name) -> password
  std::array<uint8_t, 8> defi_{};
  base::Bytes infoCible_;
  std::string utilisateur_;
  base::Secret cleSession_;
};

std::unique_ptr<Serveur> NouveauServeur(std::string nom, crypto::Random& alea,
                                        base::Clock& horloge = base::SystemClock());

}  // namespace velmorfs::smb::ntlm
