/*
 * Opens the key channel between daemon and application and carries its sealed frames. Each side
 * proves it knows the session secret through a key derived from it, over both nonces, and then
 * derives one key per direction. The handshake functions take the connection and hand back a
 * SealedConn, whose WriteFrame and ReadFrame go through one Direction each. A Direction numbers
 * its frames with a counter that is not sent, so both ends must process the same frames in the
 * same order.
 */
#include "junction/sealed_channel.h"

#include <algorithm>

#include "base/endian.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "junction/errors.h"

namespace velmorfs::junction {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Secret;

namespace {

constexpr size_t kKeyLen = 32;

// name appears only in the fatal message. The derived bytes are copied into a Secret and the plain
// buffer is wiped before returning.
Secret hkdf(ByteView secret, ByteView salt, std::string_view label, std::string_view name) {
  auto k = crypto::HKDFSHA256(secret, salt, base::AsBytes(label), kKeyLen);
  if (!k) base::Fatal(fmt::format("junction: derivation de {}: {}", name, k.error()));
  Secret out(*k);
  base::Wipe(*k);
  return out;
}

// The parts are joined without separators, so their fixed lengths are what keeps the message
// unambiguous: 30 + 16 + 32 + 32 = 110 bytes for the application's proof, 24 + 80 = 104 for the
// daemon's.
std::array<uint8_t, kProofLen> mac(ByteView kAuth, std::string_view label, ByteView id, ByteView n1,
                                   ByteView n2) {
  Bytes msg;
  msg.reserve(label.size() + id.size() + n1.size() + n2.size());
  base::BigEndianAppender w(msg);
  w.Append(base::AsBytes(label));
  w.Append(id);
  w.Append(n1);
  w.Append(n2);
  auto d = crypto::HMACSHA256(kAuth, msg);
  base::Wipe(msg);
  return d;
}

// GCM must not see the same nonce twice under one key; the counter provides that as long as it
// only grows. Counter 258 gives ten zero bytes, then 01 02.
std::array<uint8_t, crypto::kAESGCMNonceLen> frameNonce(uint64_t counter) {
  std::array<uint8_t, crypto::kAESGCMNonceLen> n{};
  base::BigEndian::PutU64(n, 4, counter);
  return n;
}

// Binds the length field to the ciphertext: a frame whose L was altered on the way fails
// authentication. For L = 32 the last four bytes are 00 00 00 20.
std::array<uint8_t, 8> frameAAD(uint32_t l) {
  std::array<uint8_t, 8> a{};
  std::copy(kMagic.begin(), kMagic.end(), a.begin());
  base::BigEndian::PutU32(a, 4, l);
  return a;
}

}  // namespace

// --- Session ---

Result<Session> Session::Parse(ByteView b) {
  if (b.size() != kSessionLen) {
    return Fail(Errorf("{}: {} octets, attendu {}", ErrSessionLength, b.size(), kSessionLen));
  }
  Session s;
  // Written base::Secret in full because inside Session the bare name Secret is the method.
  s.bytes_ = base::Secret(b);
  return s;
}

Session Session::Generate(crypto::Random& random) {
  Session s;
  s.bytes_ = base::Secret(kSessionLen);
  random.Key(s.bytes_.Mutable());
  return s;
}

// Returns a view into bytes_, valid only while the session keeps its buffer. An empty session
// gives an empty view, since taking the first 16 bytes of nothing would be out of range.
ByteView Session::ID() const {
  if (bytes_.size() != kSessionLen) return {};
  return bytes_.View().first(kSessionIDLen);
}

ByteView Session::Secret() const {
  if (bytes_.size() != kSessionLen) return {};
  return bytes_.View().subspan(kSessionIDLen);
}

// An all-zero secret counts as none: anyone could compute proofs from it.
bool Session::Absent() const {
  const ByteView s = Secret();
  return s.empty() || std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

// --- Derivations ---

Secret deriveAuthKey(ByteView secret) { return hkdf(secret, {}, kLabelAuth, "K_auth"); }

// Both ends must join the nonces in this order, Nd first, or their keys differ. Fresh nonces give
// each connection new keys, which is why the frame counters can start again from 0.
std::pair<Secret, Secret> deriveDirectionKeys(ByteView secret, ByteView nd, ByteView na) {
  Bytes salt;
  base::BigEndianAppender w(salt);
  w.Append(nd);
  w.Append(na);
  Secret a2d = hkdf(secret, salt, kLabelA2D, "K_a2d");
  Secret d2a = hkdf(secret, salt, kLabelD2A, "K_d2a");
  return {std::move(a2d), std::move(d2a)};
}

std::array<uint8_t, kProofLen> macApplication(ByteView kAuth, ByteView id, ByteView nd,
                                              ByteView na) {
  return mac(kAuth, kLabelApplicationProof, id, nd, na);
}

// Differs from macApplication in both label and nonce order, so one side's proof cannot be sent
// back as the other's.
std::array<uint8_t, kProofLen> macDemon(ByteView kAuth, ByteView id, ByteView na, ByteView nd) {
  return mac(kAuth, kLabelDaemonProof, id, na, nd);
}

// --- Frames ---

Error checkSealedLen(uint64_t l) {
  if (l < kMinSealed || l > kMaxSealed) {
    return Errorf("{}: {} octets, bornes {} a {}", ErrOutOfBounds, l, kMinSealed, kMaxSealed);
  }
  return {};
}

// L counts the tag but not itself: a bare 16-byte header gives L = 32 and 36 bytes on the wire.
// The counter moves only after sealing succeeds.
Result<Bytes> SealedConn::Direction::Seal(ByteView plaintext) {
  if (plaintext.size() < kMinPlaintext || plaintext.size() > kMaxPlaintext) {
    return Fail(Errorf("{}: clair de {} octets", ErrOutOfBounds, plaintext.size()));
  }
  // Counters 0 to 0xFFFFFFFF are usable, which makes 2^32 frames.
  if (counter > kMaxCounter) return Fail(ErrFrameCap);
  const auto l = static_cast<uint32_t>(plaintext.size() + kFrameTagLen);
  VELMORFS_ASSIGN_OR_RETURN(Bytes sealed, crypto::AES256GCMSeal(key_.View(), frameNonce(counter),
                                                                plaintext, frameAAD(l)));
  Bytes frame;
  frame.reserve(4 + sealed.size());
  base::BigEndianAppender w(frame);
  w.U32(l);
  w.Append(sealed);
  ++counter;
  return frame;
}

// The nonce comes from the local counter, so a lost, repeated or reordered frame fails to open
// just like a forged one. A failure leaves the counter where it was.
Result<Secret> SealedConn::Direction::Open(ByteView sealed, uint32_t l) {
  VELMORFS_TRY(checkSealedLen(l));
  if (sealed.size() != l) {
    return Fail(Errorf("{}: {} octets lus, {} annonces", ErrOutOfBounds, sealed.size(), l));
  }
  if (counter > kMaxCounter) return Fail(ErrFrameCap);
  auto plain = crypto::AES256GCMOpen(key_.View(), frameNonce(counter), sealed, frameAAD(l));
  if (!plain) {
    // Only a failed authentication becomes ErrUnreadable; other cipher errors pass through
    // unchanged.
    if (base::Is(plain.error(), crypto::ErrAuthentication)) return Fail(ErrUnreadable);
    return Fail(plain.error());
  }
  Secret out(*plain);
  base::Wipe(*plain);
  ++counter;
  return out;
}

SealedConn::SealedConn(std::unique_ptr<base::UnixConn> conn, Secret sendKey, Secret recvKey)
    : conn_(std::move(conn)), send_(std::move(sendKey)), recv_(std::move(recvKey)) {}

Error SealedConn::WriteFrame(const base::Context& ctx, ByteView plaintext) {
  // Held across sealing and writing, so frames reach the socket in counter order. If frame 1
  // overtook frame 0, the peer would try to open it with counter 0 and fail. When the write fails,
  // the counter has already advanced.
  std::scoped_lock lock(writeMu_);
  VELMORFS_ASSIGN_OR_RETURN(Bytes frame, send_.Seal(plaintext));
  return conn_->WriteAll(ctx, frame);
}

Result<Secret> SealedConn::ReadFrame(const base::Context& ctx) {
  std::scoped_lock lock(readMu_);
  std::array<uint8_t, 4> head{};
  VELMORFS_TRY(conn_->ReadFull(ctx, head));
  const uint32_t l = base::BigEndian::U32(head, 0);
  // Bounds the allocation below to 8224 bytes, whatever length the peer announces.
  VELMORFS_TRY(checkSealedLen(l));
  Bytes sealed(l);
  if (Error err = conn_->ReadFull(ctx, sealed)) {
    // Once a length has been read, the end of the stream means a frame cut short, so it is not
    // reported as a plain EOF.
    return Fail(base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err);
  }
  return recv_.Open(sealed, l);
}

uint64_t SealedConn::Sent() const {
  std::scoped_lock lock(writeMu_);
  return send_.counter;
}

// Waits for the read lock, which ReadFrame holds even while blocked on the socket.
uint64_t SealedConn::Received() const {
  std::scoped_lock lock(readMu_);
  return recv_.counter;
}

// --- Handshake ---

Result<std::unique_ptr<SealedConn>> handshakeDaemon(const base::Context& parent,
                                                    std::unique_ptr<base::UnixConn> conn,
                                                    const Session& session, crypto::Random& nonces,
                                                    base::Duration limit) {
  // One deadline covers all three messages, not each one separately.
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  base::CancelOnExit cancelOnExit{cancel};

  std::array<uint8_t, kNonceLen> nd{};
  nonces.Nonce(nd);
  Bytes h1;
  h1.reserve(kH1Len);
  base::BigEndianAppender w(h1);
  w.Append(base::AsBytes(kMagic));
  w.Append(session.ID());
  w.Append(nd);
  if (Error err = conn->WriteAll(ctx, h1)) {
    return Fail(Errorf("{}: envoi de H1: {}", ErrHandshake, err));
  }

  std::array<uint8_t, kH2Len> h2{};
  if (Error err = conn->ReadFull(ctx, h2)) {
    return Fail(Errorf("{}: lecture de H2: {}", ErrHandshake, err));
  }
  const ByteView na = ByteView(h2).first(kNonceLen);
  const ByteView proof = ByteView(h2).subspan(kNonceLen);

  const Secret kAuth = deriveAuthKey(session.Secret());
  // H3 goes out only after the application's proof matches. The comparison takes constant time so
  // that its duration does not tell how many bytes were right.
  if (!crypto::ConstantTimeEqual(macApplication(kAuth.View(), session.ID(), nd, na), proof)) {
    return Fail(ErrApplicationProof);
  }
  const auto h3 = macDemon(kAuth.View(), session.ID(), na, nd);
  if (Error err = conn->WriteAll(ctx, h3)) {
    return Fail(Errorf("{}: envoi de H3: {}", ErrHandshake, err));
  }

  auto [a2d, d2a] = deriveDirectionKeys(session.Secret(), nd, na);
  // The daemon sends with d2a and receives with a2d; handshakeApplication passes them the other
  // way round. It returns once H3 is written, without waiting for the application to accept it.
  return std::make_unique<SealedConn>(std::move(conn), std::move(d2a), std::move(a2d));
}

Result<std::unique_ptr<SealedConn>> handshakeApplication(const base::Context& parent,
                                                         std::unique_ptr<base::UnixConn> conn,
                                                         const Session& session,
                                                         crypto::Random& nonces,
                                                         base::Duration limit) {
  // Refused before anything is read from the connection.
  if (session.Absent()) return Fail(ErrNoSecret);
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  base::CancelOnExit cancelOnExit{cancel};

  std::array<uint8_t, kH1Len> h1{};
  if (Error err = conn->ReadFull(ctx, h1)) {
    return Fail(Errorf("{}: lecture de H1: {}", ErrHandshake, err));
  }
  const ByteView magic = ByteView(h1).first(kMagic.size());
  const ByteView id = ByteView(h1).subspan(kMagic.size(), kSessionIDLen);
  const ByteView nd = ByteView(h1).subspan(kMagic.size() + kSessionIDLen);
  // The magic is checked before the session identifier, so a peer speaking another protocol gets
  // ErrUnknownMagic.
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) return Fail(ErrUnknownMagic);
  if (!crypto::ConstantTimeEqual(id, session.ID())) return Fail(ErrUnknownSession);

  std::array<uint8_t, kNonceLen> na{};
  nonces.Nonce(na);
  const Secret kAuth = deriveAuthKey(session.Secret());
  Bytes h2;
  h2.reserve(kH2Len);
  base::BigEndianAppender w(h2);
  w.Append(na);
  w.Append(macApplication(kAuth.View(), session.ID(), nd, na));
  if (Error err = conn->WriteAll(ctx, h2)) {
    return Fail(Errorf("{}: envoi de H2: {}", ErrHandshake, err));
  }

  std::array<uint8_t, kH3Len> h3{};
  if (Error err = conn->ReadFull(ctx, h3)) {
    return Fail(Errorf("{}: lecture de H3: {}", ErrHandshake, err));
  }
  // No channel exists on this side until the daemon's proof matches; on a mismatch the direction
  // keys are not even derived.
  if (!crypto::ConstantTimeEqual(macDemon(kAuth.View(), session.ID(), na, nd), h3)) {
    return Fail(ErrDaemonProof);
  }

  auto [a2d, d2a] = deriveDirectionKeys(session.Secret(), nd, na);
  return std::make_unique<SealedConn>(std::move(conn), std::move(a2d), std::move(d2a));
}

}  // namespace velmorfs::junction
