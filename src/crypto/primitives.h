#pragma once

// The project's one door to OpenSSL and libsodium: hashes, MACs, HKDF and
// AEADs by their standard names. Nothing else links either library.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::crypto {

using base::Bytes;
using base::ByteView;

using Digest256 = std::array<uint8_t, 32>;
using Digest384 = std::array<uint8_t, 48>;
using Digest128 = std::array<uint8_t, 16>;

Digest256 SHA256(ByteView data);
Digest384 SHA384(ByteView data);
Digest256 HMACSHA256(ByteView key, ByteView data);
// HMAC-SHA-256 of the parts one after the other, without joining them.
Digest256 HMACSHA256Parts(ByteView key, std::initializer_list<ByteView> parts);

// HMAC-SHA-256 under one key for many messages: the key's inner and outer
// hash states are computed once, and each MAC starts from copies of them
// (keying anew costs two compressions and the library's set-up per MAC,
// which per SMB message was several per cent of a connection's thread).
// Its state is drawn from the key and is wiped on destruction. MAC may be
// called from several threads at once.
class HMACSHA256Key {
 public:
  explicit HMACSHA256Key(ByteView key);
  ~HMACSHA256Key();
  HMACSHA256Key(const HMACSHA256Key&) = delete;
  HMACSHA256Key& operator=(const HMACSHA256Key&) = delete;

  // HMAC-SHA-256 of the parts one after the other.
  Digest256 MAC(std::initializer_list<ByteView> parts) const;

 private:
  struct States;
  std::unique_ptr<States> states_;
};

// Legacy algorithms for the SMB server's authentication. They come from
// OpenSSL's legacy provider loaded into a private library context, so the
// default context keeps only modern algorithms.
Digest128 MD4(ByteView data);
Digest128 MD5(ByteView data);
Digest128 HMACMD5(ByteView key, ByteView data);
// RC4 keystream applied to data (encrypting and decrypting are the same).
Bytes RC4(ByteView key, ByteView data);

// HKDF-SHA-256 (RFC 5869). An empty salt means a salt of 32 zero bytes, as
// the RFC says. Fails when `length` exceeds 255 * 32.
base::Result<Bytes> HKDFSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length);

inline constexpr size_t kXChaChaKeyLen = 32;
inline constexpr size_t kXChaChaNonceLen = 24;
inline constexpr size_t kAEADTagLen = 16;

// XChaCha20-Poly1305 (IETF). Seal appends ciphertext then tag to `out`, so a
// caller can prefix its own header in the same allocation. `plaintext` must
// not point into `out`, which may reallocate. A refusal leaves `out` as it was.
base::Error XChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                                  Bytes& out);
// The same into `out`, which must be exactly as long as the plaintext and
// the tag; nothing in it is read, so it need not be set beforehand.
base::Error XChaCha20Poly1305SealInto(ByteView key, ByteView nonce, ByteView plaintext,
                                      ByteView aad, std::span<uint8_t> out);
// Opens ciphertext||tag; a wrong key, nonce, tag or data is ErrAuthentication.
base::Result<Bytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed,
                                          ByteView aad);
// The same into `out`, exactly as long as the ciphertext, which need not be
// set beforehand; on a refusal `out` is wiped, so no unchecked byte stays.
base::Error XChaCha20Poly1305OpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                                      std::span<uint8_t> out);

inline constexpr size_t kAESGCMKeyLen = 32;
inline constexpr size_t kAESGCMNonceLen = 12;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, output ciphertext||tag.
base::Result<Bytes> AES256GCMSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
base::Result<Bytes> AES256GCMOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// Compares every byte whatever the earlier ones gave; different lengths are
// unequal.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace velmorfs::crypto
