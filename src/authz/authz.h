#pragma once

// The request authoriser and the superblock signer.
//
// A read carries capabilities: HMAC-SHA-256 tokens, under the capability
// key, over
//   capability label (33 bytes, without the zero byte of the derivation
//   info) || identifier || pseudonym || container || expiry BE64 ||
//   generation BE64
// with the expiry 30 s ahead in whole Unix seconds.
//
// A write carries an ML-DSA-65 signature, empty context, of the canonical
// text
//   method \n path \n nonce (base64url of 16 bytes) \n timestamp \n
//   generation \n SHA-384(body)
// with numbers in decimal ASCII and the raw 48-byte digest at the end.
//
// Superblocks are signed over their 216 signed bytes under the superblock
// context string, and verified against this device's own public key only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "crypto/mldsa65.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"
#include "store/store.h"

namespace velmorfs::authz {

// The context string of every superblock signature, used for nothing else.
// Every device of a container signs and verifies with it: it never changes.
inline constexpr std::string_view kSuperblockContext = "velmorfs.superblock.v01";

// Bytes of a request nonce.
inline constexpr size_t kNonceLen = 16;
// How far ahead of now a capability expires.
inline constexpr std::chrono::seconds kCapabilityDuration{30};

// The exact bytes a write request's signature covers.
base::Bytes CanonicalString(std::string_view method, std::string_view path,
                            std::string_view nonceText, int64_t timestamp, uint64_t generation,
                            base::ByteView body);

// The capability of one read: expiry in Unix seconds.
crypto::Digest256 ComputeCapability(base::ByteView capKey, base::ByteView id,
                                    base::ByteView pseudonym, base::ByteView container,
                                    int64_t expiry, uint64_t generation);

// Any thread may call any operation at once. After Close, WriteHeaders and
// SignerSuperbloc fail with ErrNoSignatureKey, VerifierSuperbloc answers
// false, PublicKey is empty and read headers carry capabilities made with an
// empty key, which the store refuses.
class Authorizer final : public store::Authorizer {
 public:
  // Checks, in this order: suite (ErrSuiteMissing), random source
  // (ErrNoRandomSource), capability key (ErrNoCapabilityKey),
  // pseudonym (ErrMissingPseudonym). Copies the byte strings; the container
  // may be empty and the signing key absent. suite, random and clock must
  // outlive the authoriser; a null clock means the system clock.
  static base::Result<std::unique_ptr<Authorizer>> New(
      const crypto::Suite* suite, base::ByteView capKey, base::ByteView pseudonym,
      crypto::Random* random, std::optional<crypto::MLDSA65PrivateKey> signing,
      base::ByteView container, uint64_t generation, base::Clock* clock = nullptr);

  Authorizer(const Authorizer&) = delete;
  Authorizer& operator=(const Authorizer&) = delete;

  // Fails only with ErrEmptyBatch for an empty list; every capability shares
  // one expiry.
  [[nodiscard]] base::Result<store::Headers> ReadBatchHeaders(
      std::span<const store::Address> addrs) override;
  [[nodiscard]] base::Result<store::Headers> ReadHeaders(base::ByteView id) override;
  [[nodiscard]] base::Result<store::Headers> WriteHeaders(std::string_view method,
                                                          std::string_view path,
                                                          base::ByteView body) override;

  // The deterministic signature of a superblock's signed bytes.
  [[nodiscard]] base::Result<base::Bytes> SignerSuperbloc(base::ByteView signedBytes) const;
  // True only when this device's key signed these bytes as a superblock.
  bool VerifierSuperbloc(base::ByteView signedBytes, base::ByteView signature) const;

  // A copy of the device pseudonym.
  base::Bytes Pseudonym() const;
  // The 1,952-byte public key of the signing key; empty without one.
  base::Bytes PublicKey() const;

  // Wipes the capability key and the signing key. Safe to call more than
  // once.
  void Close();

 private:
  Authorizer(const crypto::Suite& suite, crypto::Random& random, base::Clock& clock,
             base::ByteView capKey, base::ByteView pseudonym, base::ByteView container,
             std::optional<crypto::MLDSA65PrivateKey> signing, uint64_t generation);

  int64_t expiry() const;
  // The capability of one identifier, under the shared side of mu_.
  std::string capability(base::ByteView id, int64_t expiry) const VELMORFS_REQUIRES_SHARED(mu_);
  store::Headers readHeaders(std::string authorization, int64_t expiry) const;

  const crypto::Suite& suite_;
  crypto::Random& random_;
  base::Clock& clock_;
  const base::Bytes pseudonym_;
  const base::Bytes container_;
  const uint64_t generation_;

  // Guards capKey_ and signing_: every use of them takes the shared side,
  // Close the exclusive side to wipe them. A leaf: only the MAC and
  // signature primitives run under it.
  mutable std::shared_mutex mu_;
  base::Secret capKey_ VELMORFS_GUARDED_BY(mu_);
  std::optional<crypto::MLDSA65PrivateKey> signing_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::authz
