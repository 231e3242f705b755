#pragma once

// The key channel's session, handshake and sealed frames.
//
// Handshake (raw bytes, the daemon speaks first):
//   H1 daemon -> application  52 bytes: magic "VLJ1" | session ID (16) | Nd (32)
//   H2 application -> daemon  64 bytes: Na (32) | application proof (32)
//   H3 daemon -> application  32 bytes: daemon proof (32)
// K_auth = HKDF-SHA-256(secret, no salt, kLabelAuth), 32 bytes
// application proof = HMAC-SHA-256(K_auth, kLabelApplicationProof | ID | Nd | Na)
// daemon proof      = HMAC-SHA-256(K_auth, kLabelDaemonProof | ID | Na | Nd)
// K_a2d, K_d2a      = HKDF-SHA-256(secret, salt Nd | Na, kLabelA2D / kLabelD2A), 32 bytes
//
// Sealed frame: L (u32 BE, 32..8224) | AES-256-GCM(plaintext) | tag (16)
//   nonce = 4 zero bytes | direction's frame counter (u64 BE)
//   additional data = magic | L (u32 BE)

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "base/unix_socket.h"
#include "crypto/suite.h"

namespace velmorfs::junction {

inline constexpr size_t kSessionIDLen = 16;
inline constexpr size_t kSessionSecretLen = 32;
inline constexpr size_t kSessionLen = kSessionIDLen + kSessionSecretLen;

inline constexpr std::string_view kMagic = "VLJ1";

// The five labels both ends of the channel share. They are part of the
// channel's definition: changing one breaks every key application.
inline constexpr std::string_view kLabelAuth = "velmorfs.keychannel.hs-auth-key.v01";
inline constexpr std::string_view kLabelA2D = "velmorfs.keychannel.app-to-daemon-key.v01";
inline constexpr std::string_view kLabelD2A = "velmorfs.keychannel.daemon-to-app-key.v01";
inline constexpr std::string_view kLabelApplicationProof = "velmorfs.keychan.app-proof.v01";
inline constexpr std::string_view kLabelDaemonProof = "velmorfs.kc.dmnproof.v01";
static_assert(kLabelAuth.size() == 35);
static_assert(kLabelA2D.size() == 41 && kLabelD2A.size() == 41);
static_assert(kLabelApplicationProof.size() == 30);
static_assert(kLabelDaemonProof.size() == 24);

inline constexpr size_t kNonceLen = 32;
inline constexpr size_t kProofLen = 32;
inline constexpr size_t kH1Len = kMagic.size() + kSessionIDLen + kNonceLen;  // 52
inline constexpr size_t kH2Len = kNonceLen + kProofLen;                      // 64
inline constexpr size_t kH3Len = kProofLen;                                  // 32

inline constexpr size_t kFrameTagLen = 16;
inline constexpr size_t kMinPlaintext = 16;                           // one message header
inline constexpr size_t kMaxPlaintext = 8208;                         // header and the largest body
inline constexpr uint32_t kMinSealed = kMinPlaintext + kFrameTagLen;  // 32
inline constexpr uint32_t kMaxSealed = kMaxPlaintext + kFrameTagLen;  // 8224
// A direction seals or opens at most 2^32 frames.
inline constexpr uint64_t kMaxCounter = 0xFFFF'FFFFu;

// The whole handshake must end within this time.
inline constexpr base::Duration kHandshakeLimit = std::chrono::seconds(5);

// The 48 bytes the key application hands the daemon: ID, then secret.
class Session {
 public:
  // No session: counts as absent.
  Session() = default;
  // Copies exactly 48 bytes (ParseSession).
  static base::Result<Session> Parse(base::ByteView b);
  // 48 fresh random bytes, for the key application.
  static Session Generate(crypto::Random& random);

  base::ByteView ID() const;
  base::ByteView Secret() const;
  // The 48 bytes, ID first, as the key application writes them.
  base::ByteView Bytes() const { return bytes_.View(); }
  // No session, or a secret of 32 zero bytes.
  bool Absent() const;
  // Zeroes the 48 bytes; the session is absent afterwards.
  void Wipe() { bytes_.Wipe(); }

 private:
  base::Secret bytes_;
};

inline base::Result<Session> ParseSession(base::ByteView b) { return Session::Parse(b); }

// One open channel: frames are sealed for one direction and opened from the
// other. Writers are serialised by one lock and readers by another, so one
// thread may write while another reads. A failed read or write leaves the
// counters out of step with the peer: the connection must not be reused.
class SealedConn {
 public:
  // Takes the connection and the raw keys, which live only inside the
  // ciphers from here on.
  SealedConn(std::unique_ptr<base::UnixConn> conn, base::Secret sendKey, base::Secret recvKey);

  base::Error WriteFrame(const base::Context& ctx, base::ByteView plaintext);
  // The next frame's plaintext, wiped when the holder drops it.
  base::Result<base::Secret> ReadFrame(const base::Context& ctx);

  // Wakes a blocked read or write; any thread.
  void Shutdown() { conn_->Shutdown(); }
  base::Error Close() { return conn_->Close(); }

  // The frame counters, for tests: frames sealed and opened so far.
  uint64_t Sent() const;
  uint64_t Received() const;

  // One direction: its key stays inside, a counter numbers its frames.
  class Direction {
   public:
    explicit Direction(base::Secret key) : key_(std::move(key)) {}
    // The wire frame of a plaintext: length, ciphertext and tag.
    base::Result<base::Bytes> Seal(base::ByteView plaintext);
    // The plaintext of the l bytes that followed a length field of l.
    base::Result<base::Secret> Open(base::ByteView sealed, uint32_t l);
    uint64_t counter = 0;

   private:
    base::Secret key_;
  };

 private:
  std::unique_ptr<base::UnixConn> conn_;
  mutable std::mutex writeMu_;  // guards send_ and serialises writers; leaf
  Direction send_ VELMORFS_GUARDED_BY(writeMu_);
  mutable std::mutex readMu_;  // guards recv_ and serialises readers; leaf
  Direction recv_ VELMORFS_GUARDED_BY(readMu_);
};

// A length field outside 32..8224 is refused before anything more is read.
base::Error checkSealedLen(uint64_t l);

// The daemon's half of the handshake on a freshly connected socket, within
// `limit`. The connection is closed when it fails.
base::Result<std::unique_ptr<SealedConn>> handshakeDaemon(const base::Context& ctx,
                                                          std::unique_ptr<base::UnixConn> conn,
                                                          const Session& session,
                                                          crypto::Random& nonces,
                                                          base::Duration limit = kHandshakeLimit);

// The key application's half: answers a daemon that names `session`.
base::Result<std::unique_ptr<SealedConn>> handshakeApplication(
    const base::Context& ctx, std::unique_ptr<base::UnixConn> conn, const Session& session,
    crypto::Random& nonces, base::Duration limit = kHandshakeLimit);

// Derivations, exposed for tests. A derivation refused on these fixed
// sizes stops the program.
base::Secret deriveAuthKey(base::ByteView secret);
// The application-to-daemon key first, then the daemon-to-application key.
std::pair<base::Secret, base::Secret> deriveDirectionKeys(base::ByteView secret, base::ByteView nd,
                                                          base::ByteView na);
std::array<uint8_t, kProofLen> macApplication(base::ByteView kAuth, base::ByteView id,
                                              base::ByteView nd, base::ByteView na);
std::array<uint8_t, kProofLen> macDemon(base::ByteView kAuth, base::ByteView id, base::ByteView na,
                                        base::ByteView nd);

}  // namespace velmorfs::junction
