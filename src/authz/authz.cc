/*
 * Builds the headers that authorise store requests, and signs and checks superblocks. Reads get
 * HMAC tokens that expire; writes get an ML-DSA-65 signature over a text that includes a fresh
 * nonce. The free functions fix the exact bytes covered, and the class supplies the keys, the
 * device identity and the time. The two keys are the only members that change after construction,
 * when Close takes them away, so their uses hold mu_ while the identity fields are read without
 * it.
 */
#include "authz/authz.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <utility>

#include "authz/errors.h"
#include "crypto/derive.h"

namespace velmorfs::authz {

using base::Bytes;
using base::ByteView;

namespace {

constexpr std::string_view kHeaderAuthorization = "Authorization";
constexpr std::string_view kHeaderPseudonym = "X-Velmor-Pseudonym";
constexpr std::string_view kHeaderExpiry = "X-Velmor-Expiry";
constexpr std::string_view kHeaderGeneration = "X-Velmor-Generation";
constexpr std::string_view kHeaderContainer = "X-Velmor-Container";
constexpr std::string_view kHeaderNonce = "X-Velmor-Nonce";
constexpr std::string_view kHeaderTimestamp = "X-Velmor-Timestamp";

constexpr std::string_view kSchemeCapability = "VELMOR-CAP ";
constexpr std::string_view kSchemeSignature = "VELMOR-SIG ";

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

// Replaces any earlier value, so a name ends up with a list of exactly one.
void set(store::Headers& h, std::string_view name, std::string value) {
  h[std::string(name)] = {std::move(value)};
}

}  // namespace

Bytes CanonicalString(std::string_view method, std::string_view path, std::string_view nonceText,
                      int64_t timestamp, uint64_t generation, ByteView body) {
  // The newline after the generation separates the text from the digest, which follows as raw
  // bytes.
  const std::string text =
      fmt::format("{}\n{}\n{}\n{}\n{}\n", method, path, nonceText, timestamp, generation);
  const crypto::Digest384 digest = crypto::SHA384(body);
  Bytes out;
  out.reserve(text.size() + digest.size());
  append(out, base::AsBytes(text));
  append(out, digest);
  return out;
}

crypto::Digest256 ComputeCapability(ByteView capKey, ByteView id, ByteView pseudonym,
                                    ByteView container, int64_t expiry, uint64_t generation) {
  const Bytes label = crypto::DomainCapability.Prefix();
  Bytes msg;
  // The 16 covers the two 8-byte integers. With a 48-byte identifier and a 32-byte pseudonym and
  // container, the message is 33 + 48 + 32 + 32 + 16 = 161 bytes.
  msg.reserve(label.size() + id.size() + pseudonym.size() + container.size() + 16);
  append(msg, label);
  append(msg, id);
  append(msg, pseudonym);
  append(msg, container);
  append(msg, crypto::U64(static_cast<uint64_t>(expiry)));
  append(msg, crypto::U64(generation));
  return crypto::HMACSHA256(capKey, msg);
}

base::Result<std::unique_ptr<Authorizer>> Authorizer::New(
    const crypto::Suite* suite, ByteView capKey, ByteView pseudonym, crypto::Random* random,
    std::optional<crypto::MLDSA65PrivateKey> signing, ByteView container, uint64_t generation,
    base::Clock* clock) {
  if (suite == nullptr) return base::Fail(ErrSuiteMissing);
  if (random == nullptr) return base::Fail(ErrNoRandomSource);
  if (capKey.empty()) return base::Fail(ErrNoCapabilityKey);
  if (pseudonym.empty()) return base::Fail(ErrMissingPseudonym);
  base::Clock& c = clock != nullptr ? *clock : base::SystemClock();
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Authorizer>(new Authorizer(*suite, *random, c, capKey, pseudonym,
                                                    container, std::move(signing), generation));
}

Authorizer::Authorizer(const crypto::Suite& suite, crypto::Random& random, base::Clock& clock,
                       ByteView capKey, ByteView pseudonym, ByteView container,
                       std::optional<crypto::MLDSA65PrivateKey> signing, uint64_t generation)
    : suite_(suite),
      random_(random),
      clock_(clock),
      pseudonym_(pseudonym.begin(), pseudonym.end()),
      container_(container.begin(), container.end()),
      generation_(generation),
      capKey_(capKey),
      signing_(std::move(signing)) {}

// The 30 seconds are added before the cut to whole seconds: 1700000000.25 becomes 1700000030.25,
// then 1700000030.
int64_t Authorizer::expiry() const { return base::UnixSeconds(clock_.Now() + kCapabilityDuration); }

std::string Authorizer::capability(ByteView id, int64_t expiry) const {
  // The caller holds the shared side of mu_.
  return base::Base64URL(
      ComputeCapability(capKey_.View(), id, pseudonym_, container_, expiry, generation_));
}

// Takes the expiry as an argument rather than reading the clock again: the header must show the
// very second that went into the MAC. It reads const members only, hence needs no lock.
store::Headers Authorizer::readHeaders(std::string authorization, int64_t expiry) const {
  store::Headers h;
  set(h, kHeaderAuthorization, std::move(authorization));
  set(h, kHeaderPseudonym, base::Base64URL(pseudonym_));
  set(h, kHeaderExpiry, fmt::format("{}", expiry));
  set(h, kHeaderGeneration, fmt::format("{}", generation_));
  set(h, kHeaderContainer, base::Base64URL(container_));
  return h;
}

base::Result<store::Headers> Authorizer::ReadHeaders(ByteView id) {
  const int64_t exp = expiry();
  std::string auth(kSchemeCapability);
  {
    std::shared_lock lock(mu_);
    auth += capability(id, exp);
  }
  return readHeaders(std::move(auth), exp);
}

base::Result<store::Headers> Authorizer::ReadBatchHeaders(std::span<const store::Address> addrs) {
  if (addrs.empty()) return base::Fail(ErrEmptyBatch);
  const int64_t exp = expiry();
  std::string auth(kSchemeCapability);
  {
    // One shared lock spans the whole batch, so Close cannot fall between two tokens and leave
    // some made with the key and some without.
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < addrs.size(); ++i) {
      // Base64url has no comma, so the tokens, in the order of addrs, can be split apart again.
      if (i > 0) auth += ',';
      auth += capability(addrs[i], exp);
    }
  }
  return readHeaders(std::move(auth), exp);
}

base::Result<store::Headers> Authorizer::WriteHeaders(std::string_view method,
                                                      std::string_view path, ByteView body) {
  {
    std::shared_lock lock(mu_);
    // Refuses before a nonce is drawn, so a device without a signing key uses up no randomness.
    if (!signing_) return base::Fail(ErrNoSignatureKey);
  }
  // The nonce is drawn outside the lock: the random source is another
  // component.
  std::array<uint8_t, kNonceLen> nonce{};
  random_.Nonce(nonce);
  const std::string nonceText = base::Base64URL(nonce);
  const int64_t timestamp = base::UnixSeconds(clock_.Now());
  // The nonce text, timestamp and generation signed here are the same ones put in the headers
  // below; a verifier needs them to rebuild the text.
  const Bytes canonical = CanonicalString(method, path, nonceText, timestamp, generation_, body);

  Bytes signature;
  {
    std::shared_lock lock(mu_);
    // Close may have run since the first look.
    if (!signing_) return base::Fail(ErrNoSignatureKey);
    // The empty context keeps request signatures apart from superblock ones, which the same key
    // makes under kSuperblockContext.
    auto sig = signing_->Sign(canonical, {});
    if (!sig) return base::Fail(base::Errorf("authz: signature: {}", sig.error()));
    signature = std::move(*sig);
  }

  store::Headers h;
  set(h, kHeaderAuthorization, std::string(kSchemeSignature) + base::Base64URL(signature));
  set(h, kHeaderPseudonym, base::Base64URL(pseudonym_));
  set(h, kHeaderNonce, nonceText);
  set(h, kHeaderTimestamp, fmt::format("{}", timestamp));
  set(h, kHeaderContainer, base::Base64URL(container_));
  set(h, kHeaderGeneration, fmt::format("{}", generation_));
  return h;
}

base::Result<Bytes> Authorizer::SignerSuperbloc(ByteView signedBytes) const {
  std::shared_lock lock(mu_);
  if (!signing_) return base::Fail(ErrNoSignatureKey);
  auto sig = signing_->Sign(signedBytes, base::AsBytes(kSuperblockContext));
  if (!sig) return base::Fail(base::Errorf("authz: signature de superbloc: {}", sig.error()));
  return std::move(*sig);
}

bool Authorizer::VerifierSuperbloc(ByteView signedBytes, ByteView signature) const {
  std::shared_lock lock(mu_);
  // The public key comes out of the signing key, so without one nothing can be verified, not even
  // a signature made before Close.
  if (!signing_) return false;
  if (signature.size() != static_cast<size_t>(suite_.SignatureLen)) return false;
  return crypto::MLDSA65Verify(signing_->PublicKey(), signedBytes,
                               base::AsBytes(kSuperblockContext), signature);
}

Bytes Authorizer::Pseudonym() const { return pseudonym_; }

Bytes Authorizer::PublicKey() const {
  std::shared_lock lock(mu_);
  if (!signing_) return {};
  // pk is a view, so the bytes are copied while the lock still keeps Close from destroying the
  // key.
  const ByteView pk = signing_->PublicKey();
  return Bytes(pk.begin(), pk.end());
}

void Authorizer::Close() {
  // Waits for running readers to leave the shared side, so no MAC or signature sees its key
  // disappear midway. A second call wipes and resets again, to no further effect.
  std::unique_lock lock(mu_);
  capKey_.Wipe();
  // The key's destructor wipes its secret material.
  signing_.reset();
}

}  // namespace velmorfs::authz
