#pragma once

// ML-DSA-65 (FIPS 204): key generation from a seed, the 4,032-byte secret
// key encoding, deterministic signing and verification.
//
// Signing uses the pure external interface: the signed string is
// M' = 0x00 || len(ctx) || ctx || M, with a context of 0 to 255 bytes, and
// the hedging value rnd is 32 zero bytes, so a key signs a given message and
// context always the same way. The *Internal forms take M' as it is and are
// there for the standard's test vectors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/errors.h"

namespace velmorfs::crypto {

namespace internal {
struct MLDSA65Material;
}

inline constexpr size_t kMLDSA65SeedLen = 32;
inline constexpr size_t kMLDSA65PublicKeyLen = 1952;
inline constexpr size_t kMLDSA65PrivateKeyLen = 4032;
inline constexpr size_t kMLDSA65SignatureLen = 3309;
inline constexpr size_t kMLDSA65MaxContextLen = 255;
inline constexpr size_t kMLDSA65RndLen = 32;
inline constexpr size_t kMLDSA65MuLen = 64;

// A decoded ML-DSA-65 secret key with its expanded material (the matrix A and
// s1, s2, t0 in NTT form), ready to sign. Move-only; everything it holds is
// wiped when it goes away. A moved-from key must not be used. Its operations
// are const and may run from any number of threads at once.
class MLDSA65PrivateKey {
 public:
  // ML-DSA.KeyGen_internal from the 32-byte seed xi.
  static base::Result<MLDSA65PrivateKey> FromSeed(base::ByteView seed);
  // Decodes a 4,032-byte secret key, refusing a malformed one with
  // ErrMalformedMLDSAKey.
  static base::Result<MLDSA65PrivateKey> Decode(base::ByteView sk);

  MLDSA65PrivateKey(MLDSA65PrivateKey&&) noexcept;
  MLDSA65PrivateKey& operator=(MLDSA65PrivateKey&&) noexcept;
  ~MLDSA65PrivateKey();

  // The 4,032-byte secret key encoding.
  base::Secret Encode() const;
  // The 1,952-byte encoded public key.
  base::ByteView PublicKey() const;

  // Deterministic ML-DSA.Sign: a 3,309-byte signature of msg under ctx;
  // fails only with ErrMLDSAContext.
  base::Result<base::Bytes> Sign(base::ByteView msg, base::ByteView ctx) const;
  // ML-DSA.Sign_internal over M' as given, with the given rnd.
  base::Bytes SignInternal(base::ByteView mprime,
                           std::span<const uint8_t, kMLDSA65RndLen> rnd) const;
  // Sign_internal from mu = H(tr || M', 64) computed by the caller.
  base::Bytes SignInternalMu(std::span<const uint8_t, kMLDSA65MuLen> mu,
                             std::span<const uint8_t, kMLDSA65RndLen> rnd) const;

  // Deletes the material after wiping it.
  struct MaterialDeleter {
    void operator()(internal::MLDSA65Material* m) const;
  };

 private:
  explicit MLDSA65PrivateKey(std::unique_ptr<internal::MLDSA65Material, MaterialDeleter> m);
  std::unique_ptr<internal::MLDSA65Material, MaterialDeleter> m_;
};

// ML-DSA.Verify: true only when sig is a valid signature of msg under ctx by
// the 1,952-byte public key pk. Any malformed input (lengths, a context over
// 255 bytes, a bad hint encoding) reads as false.
bool MLDSA65Verify(base::ByteView pk, base::ByteView msg, base::ByteView ctx, base::ByteView sig);
// ML-DSA.Verify_internal over M' as given.
bool MLDSA65VerifyInternal(base::ByteView pk, base::ByteView mprime, base::ByteView sig);

}  // namespace velmorfs::crypto
