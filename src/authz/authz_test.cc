/*
 * Checks the request headers and superblock signatures against values rebuilt independently from
 * the same inputs. The fixture fixes the keys, the identity, the random seed and a manual clock,
 * so that expected tokens, nonces and times can be computed in advance. Most tests build an
 * authoriser with make(), call it, then compare its headers with expectedCap and expectedNonces or
 * verify its signature with key_. The later tests cover lost keys: calls after Close, and Close
 * racing with readers.
 */
#include "authz/authz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authz/errors.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "commit/superblock.h"
#include "crypto/derive.h"
#include "crypto/mldsa65.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"
#include "testing/fixed_random.h"
#include "testing/sequence.h"

namespace velmorfs::authz {
namespace {

using base::Bytes;
using base::ByteView;
using crypto::MLDSA65PrivateKey;
using namespace std::chrono_literals;
using velmorfs::testing::Sequence;

// Shared by random_ and expectedNonces: the two must start from the same seed for the predicted
// nonces to match.
constexpr uint64_t kSeed = 42;
constexpr uint64_t kGeneration = 7;
constexpr int64_t kStart = 1'700'000'000;

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fills from the last byte backwards, so 0x0102 gives six zero bytes, then 01, 02. Written out
// here so that the expected MAC does not lean on crypto::U64, which the tested code uses.
Bytes be64(uint64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return b;
}

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
// void. The key is moved out of the result to the caller.
MLDSA65PrivateKey keyFromSeed(uint8_t first) {
  auto key = MLDSA65PrivateKey::FromSeed(Sequence(32, first));
  EXPECT_TRUE(key) << key.error().Text();
  return std::move(*key);
}

// The one value a header must carry.
std::string header(const store::Headers& h, const std::string& name) {
  auto it = h.find(name);
  // A missing name and a repeated value both fail the test, but the empty string returned lets the
  // caller carry on to its other checks.
  if (it == h.end() || it->second.size() != 1) {
    ADD_FAILURE() << "header " << name << " missing or not single";
    return {};
  }
  return it->second[0];
}

// The bytes after an authorization scheme such as "VELMOR-SIG ".
Bytes afterScheme(const std::string& value, std::string_view scheme) {
  EXPECT_TRUE(value.starts_with(scheme)) << value.substr(0, 16);
  auto b = base::ParseBase64URL(std::string_view(value).substr(scheme.size()));
  EXPECT_TRUE(b);
  // Text that does not parse gives empty bytes, so a later check on the signature's size or
  // validity fails too.
  return b ? *b : Bytes{};
}

// GoogleTest builds a new fixture for each test, so the clock is back at its start and the random
// source at its first draw whatever ran before.
class AuthzTest : public ::testing::Test {
 protected:
  AuthzTest()
      : capKey_(Sequence(32, 0x10)),
        pseudonym_(Sequence(32, 0x50)),
        container_(Sequence(32, 0x90)),
        random_(kSeed),
        // A fraction into a second, to see the expiry cut to whole seconds.
        clock_(base::TimePoint(std::chrono::seconds(kStart) + 250ms)),
        key_(keyFromSeed(0x01)) {}

  // The authoriser takes its signing key by move, so a second key is made from the seed of key_;
  // equal seeds give equal keys, which lets tests verify with key_. The clock and random source
  // are passed by pointer, so advancing clock_ later changes what the authoriser sees.
  std::unique_ptr<Authorizer> make(bool withKey = true) {
    std::optional<MLDSA65PrivateKey> signing;
    if (withKey) signing = keyFromSeed(0x01);
    auto a = Authorizer::New(&crypto::DefaultSuite(), capKey_, pseudonym_, &random_,
                             std::move(signing), container_, kGeneration, &clock_);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? std::move(*a) : nullptr;
  }

  // The capability of `id` recomputed from its inputs, in base64url.
  std::string expectedCap(ByteView id, int64_t expiry, ByteView key) const {
    // Starts from the bare label, so a zero byte slipping into the MAC input would show up as a
    // mismatch. The key is a parameter because the tests after Close pass an empty one.
    const Bytes label = base::ToBytes(crypto::DomainCapability.Label);
    const Bytes msg = cat({label, id, pseudonym_, container_, be64(static_cast<uint64_t>(expiry)),
                           be64(kGeneration)});
    return base::Base64URL(crypto::HMACSHA256(key, msg));
  }

  // The nonces a fresh source of the same seed gives, in order.
  std::vector<std::string> expectedNonces(size_t n) const {
    // Replays the draws from the beginning: entry 0 matches the first nonce drawn in the test,
    // entry 1 the second. It leaves random_ untouched, so its draw counts stay those of the
    // authoriser.
    testing::FixedRandom r(kSeed);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      std::array<uint8_t, 16> nonce{};
      r.Nonce(nonce);
      out.push_back(base::Base64URL(nonce));
    }
    return out;
  }

  // The authoriser refers to random_ and clock_ without owning them. Tests hold it in a local
  // variable, which is destroyed before these members.
  Bytes capKey_;
  Bytes pseudonym_;
  Bytes container_;
  testing::FixedRandom random_;
  base::ManualClock clock_;
  MLDSA65PrivateKey key_;  // the same key the authoriser holds
};

TEST_F(AuthzTest, ContextStringIsFixed) {
  // Compares with a spelled-out literal, not the constant alone, so an edit to the context fails
  // here before it makes existing superblocks unverifiable.
  EXPECT_EQ(kSuperblockContext, "velmorfs.superblock.v01");
  EXPECT_EQ(kSuperblockContext.size(), 23u);
}

TEST_F(AuthzTest, CanonicalStringByteForByte) {
  // SHA-384 of nothing.
  const Bytes emptyDigest = *base::ParseHex(
      "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
      "274edebfe76f65fbd51ad2f14898b95b");
  const Bytes body = base::ToBytes("corps de la requete");
  struct Case {
    const char* name;
    std::string method, path, nonce;
    int64_t ts;
    uint64_t gen;
    Bytes body;
    Bytes want;
  };
  // The second case uses the largest 64-bit generation, 2^64 - 1, which would print as -1 if
  // treated as signed. Its path keeps a query string, and its nonce is the plain word \"nonce\",
  // showing that the text is copied as given and not decoded.
  const Case cases[] = {
      {"empty body",
       "DELETE",
       "/fs/v1/blocks/abc",
       "AAECAwQFBgcICQoLDA0ODw",
       1700000000,
       0,
       {},
       cat({base::AsBytes("DELETE\n/fs/v1/blocks/abc\nAAECAwQFBgcICQoLDA0ODw\n1700000000\n0\n"),
            emptyDigest})},
      {"with body", "PUT", "/fs/v1/refs/x?seq=3", "nonce", 12, 18446744073709551615u, body,
       cat({base::AsBytes("PUT\n/fs/v1/refs/x?seq=3\nnonce\n12\n18446744073709551615\n"),
            crypto::SHA384(body)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as hex so that a failure prints readable text in spite of the raw digest at the
    // end.
    const Bytes got = CanonicalString(c.method, c.path, c.nonce, c.ts, c.gen, c.body);
    EXPECT_EQ(base::Hex(got), base::Hex(c.want));
  }
}

TEST_F(AuthzTest, CapabilityIsTheMacOfItsInputsInOrder) {
  const Bytes id = Sequence(48, 0xA0);
  const std::string want = expectedCap(id, 1234567890, capKey_);
  EXPECT_EQ(crypto::DomainCapability.Label.size(), 33u);
  EXPECT_EQ(base::Base64URL(
                ComputeCapability(capKey_, id, pseudonym_, container_, 1234567890, kGeneration)),
            want);
  // Swapping two inputs of the same length changes the MAC, so their order
  // is bound.
  EXPECT_NE(base::Base64URL(
                ComputeCapability(capKey_, id, container_, pseudonym_, 1234567890, kGeneration)),
            want);
  // Expiry and generation are both 8 bytes in the MAC, so they could trade places without changing
  // its length. Here 7 goes in as the expiry and 1234567890 as the generation.
  EXPECT_NE(base::Base64URL(
                ComputeCapability(capKey_, id, pseudonym_, container_, kGeneration, 1234567890)),
            want);
}

TEST_F(AuthzTest, ReadHeaders) {
  auto a = make();
  const Bytes id = Sequence(48, 0xA0);
  auto h = a->ReadHeaders(id);
  ASSERT_TRUE(h);
  // The clock stands at kStart plus 250 ms; adding 30 s and dropping the fraction gives kStart +
  // 30.
  const int64_t expiry = kStart + 30;
  // The exact count shows that a read carries no nonce or timestamp header beside the five checked
  // below.
  EXPECT_EQ(h->size(), 5u);
  EXPECT_EQ(header(*h, "Authorization"), "VELMOR-CAP " + expectedCap(id, expiry, capKey_));
  EXPECT_EQ(header(*h, "X-Velmor-Pseudonym"), base::Base64URL(pseudonym_));
  EXPECT_EQ(header(*h, "X-Velmor-Expiry"), "1700000030");
  EXPECT_EQ(header(*h, "X-Velmor-Generation"), "7");
  EXPECT_EQ(header(*h, "X-Velmor-Container"), base::Base64URL(container_));
}

TEST_F(AuthzTest, ExpiryInWholeSecondsThirtyAhead) {
  auto a = make();
  const Bytes id = Sequence(48, 0xA0);
  auto expiryAt = [&] { return header(*a->ReadHeaders(id), "X-Velmor-Expiry"); };
  EXPECT_EQ(expiryAt(), "1700000030");
  clock_.Advance(700ms);  // .950: the same second
  EXPECT_EQ(expiryAt(), "1700000030");
  clock_.Advance(50ms);  // the next second
  EXPECT_EQ(expiryAt(), "1700000031");
}

TEST_F(AuthzTest, ReadBatchHeaders) {
  auto a = make();
  const std::vector<store::Address> addrs = {Sequence(48, 0x01), Sequence(48, 0x02),
                                             Sequence(48, 0x03)};
  auto h = a->ReadBatchHeaders(addrs);
  ASSERT_TRUE(h);
  const int64_t expiry = kStart + 30;
  // The scheme appears once, before the first token, and the tokens keep the order of addrs,
  // joined by commas without spaces.
  EXPECT_EQ(header(*h, "Authorization"), "VELMOR-CAP " + expectedCap(addrs[0], expiry, capKey_) +
                                             "," + expectedCap(addrs[1], expiry, capKey_) + "," +
                                             expectedCap(addrs[2], expiry, capKey_));
  EXPECT_EQ(header(*h, "X-Velmor-Expiry"), "1700000030");
  EXPECT_EQ(header(*h, "X-Velmor-Pseudonym"), base::Base64URL(pseudonym_));
  EXPECT_EQ(header(*h, "X-Velmor-Generation"), "7");
  EXPECT_EQ(header(*h, "X-Velmor-Container"), base::Base64URL(container_));

  auto empty = a->ReadBatchHeaders({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyBatch));
}

TEST_F(AuthzTest, WriteHeadersSignTheCanonicalText) {
  auto a = make();
  // Moves off the start time, so the 1700000002 expected below can only come from reading the
  // clock at the call.
  clock_.Advance(2s);
  const Bytes body = Sequence(100, 0x33);
  auto h = a->WriteHeaders("PUT", "/fs/v1/blocks/xyz", body);
  ASSERT_TRUE(h);
  const std::string nonce = expectedNonces(1)[0];
  // One draw of 16 bytes for one write: a second draw would also shift the nonces that later
  // writes are expected to carry.
  EXPECT_EQ(random_.NonceDraws().calls, 1u);
  EXPECT_EQ(random_.NonceDraws().bytes, 16u);
  // A write carries a nonce and a timestamp in place of the expiry, hence six headers against five
  // for a read.
  EXPECT_EQ(h->size(), 6u);
  EXPECT_EQ(header(*h, "X-Velmor-Nonce"), nonce);
  EXPECT_EQ(header(*h, "X-Velmor-Timestamp"), "1700000002");
  EXPECT_EQ(header(*h, "X-Velmor-Pseudonym"), base::Base64URL(pseudonym_));
  EXPECT_EQ(header(*h, "X-Velmor-Container"), base::Base64URL(container_));
  EXPECT_EQ(header(*h, "X-Velmor-Generation"), "7");

  const Bytes sig = afterScheme(header(*h, "Authorization"), "VELMOR-SIG ");
  // 3309 bytes is the fixed length of an ML-DSA-65 signature. ASSERT stops here, since verifying
  // one of another length would tell nothing more.
  ASSERT_EQ(sig.size(), 3309u);
  const Bytes canonical =
      cat({base::AsBytes("PUT\n/fs/v1/blocks/xyz\n" + nonce + "\n1700000002\n7\n"),
           crypto::SHA384(body)});
  EXPECT_TRUE(crypto::MLDSA65Verify(key_.PublicKey(), canonical, {}, sig));
  // Request signatures use the empty context, never the superblock's.
  EXPECT_FALSE(
      crypto::MLDSA65Verify(key_.PublicKey(), canonical, base::AsBytes(kSuperblockContext), sig));
  // The last byte belongs to the body's digest, so flipping one bit of it stands for a changed
  // body under an unchanged method, path and nonce.
  Bytes other = canonical;
  other.back() ^= 1;
  EXPECT_FALSE(crypto::MLDSA65Verify(key_.PublicKey(), other, {}, sig));
}

TEST_F(AuthzTest, WriteHeadersWithoutBodySignTheEmptyDigest) {
  auto a = make();
  auto h = a->WriteHeaders("DELETE", "/fs/v1/wal/c/p", {});
  ASSERT_TRUE(h);
  // A request without a body still ends with a digest, the one of zero bytes; it is not left out.
  const Bytes canonical =
      cat({base::AsBytes("DELETE\n/fs/v1/wal/c/p\n" + expectedNonces(1)[0] + "\n1700000000\n7\n"),
           *base::ParseHex("38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
                           "274edebfe76f65fbd51ad2f14898b95b")});
  EXPECT_TRUE(crypto::MLDSA65Verify(key_.PublicKey(), canonical, {},
                                    afterScheme(header(*h, "Authorization"), "VELMOR-SIG ")));
}

TEST_F(AuthzTest, TwoWritesDifferByNonce) {
  auto a = make();
  // Method, path, body and clock are the same for both calls, so the nonce is the only input that
  // differs. Signing is deterministic, so without it the two Authorization values would be equal.
  auto h1 = a->WriteHeaders("PUT", "/fs/v1/blocks/xyz", base::AsBytes("b"));
  auto h2 = a->WriteHeaders("PUT", "/fs/v1/blocks/xyz", base::AsBytes("b"));
  ASSERT_TRUE(h1 && h2);
  const auto nonces = expectedNonces(2);
  EXPECT_EQ(header(*h1, "X-Velmor-Nonce"), nonces[0]);
  EXPECT_EQ(header(*h2, "X-Velmor-Nonce"), nonces[1]);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(header(*h1, "Authorization"), header(*h2, "Authorization"));
}

TEST_F(AuthzTest, WithoutSigningKey) {
  auto a = make(/*withKey=*/false);
  auto w = a->WriteHeaders("PUT", "/fs/v1/blocks/xyz", {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrNoSignatureKey));
  EXPECT_EQ(random_.NonceDraws().calls, 0u);  // refused before drawing
  auto s = a->SignerSuperbloc(Sequence(216, 0));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrNoSignatureKey));
  // The signature has the full 3309 bytes, so its length is no reason for the refusal.
  EXPECT_FALSE(a->VerifierSuperbloc(Sequence(216, 0), Bytes(3309, 0)));
  EXPECT_TRUE(a->PublicKey().empty());
  // Reads need no signing key.
  EXPECT_TRUE(a->ReadHeaders(Sequence(48, 0)));
}

TEST_F(AuthzTest, NewChecksInOrder) {
  const crypto::Suite* suite = &crypto::DefaultSuite();
  struct Case {
    const char* name;
    const crypto::Suite* suite;
    crypto::Random* random;
    Bytes capKey;
    Bytes pseudonym;
    base::Error want;
  };
  // Each row supplies one argument more than the row before and leaves the later ones missing, so
  // the error returned shows which check runs first. The first row lacks all four and must report
  // the suite.
  const Case cases[] = {
      {"all missing", nullptr, nullptr, {}, {}, ErrSuiteMissing},
      {"no random", suite, nullptr, {}, {}, ErrNoRandomSource},
      {"empty capability key and pseudonym", suite, &random_, {}, {}, ErrNoCapabilityKey},
      {"empty pseudonym", suite, &random_, capKey_, {}, ErrMissingPseudonym},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Authorizer::New(c.suite, c.capKey, c.pseudonym, c.random, std::nullopt, container_,
                             kGeneration, &clock_);
    ASSERT_FALSE(a);
    EXPECT_TRUE(base::Is(a.error(), c.want)) << a.error().Text();
  }
  // An empty container and no signing key are accepted.
  auto a =
      Authorizer::New(suite, capKey_, pseudonym_, &random_, std::nullopt, {}, kGeneration, &clock_);
  ASSERT_TRUE(a);
  EXPECT_EQ(header(*(*a)->ReadHeaders(Sequence(48, 0)), "X-Velmor-Container"), "");
}

TEST_F(AuthzTest, NewKeepsPrivateCopies) {
  auto a = make();
  // The clock does not move between the two reads, so the expiry is the same and the tokens can
  // differ only if the inputs do.
  const std::string before = header(*a->ReadHeaders(Sequence(48, 0xA0)), "Authorization");
  const Bytes pseudonym = pseudonym_;
  // Overwrites the caller's buffers after New. An authoriser that kept views of them would now
  // compute another token and report a pseudonym of 0xEE bytes.
  for (Bytes* b : {&capKey_, &pseudonym_, &container_}) std::fill(b->begin(), b->end(), 0xEE);
  EXPECT_EQ(header(*a->ReadHeaders(Sequence(48, 0xA0)), "Authorization"), before);
  EXPECT_EQ(a->Pseudonym(), pseudonym);
}

TEST_F(AuthzTest, PublicKeyIsTheSigningKeys) {
  auto a = make();
  const ByteView pk = key_.PublicKey();
  EXPECT_EQ(a->PublicKey(), Bytes(pk.begin(), pk.end()));
  // 1952 bytes is the fixed length of an ML-DSA-65 public key.
  EXPECT_EQ(a->PublicKey().size(), 1952u);
}

TEST_F(AuthzTest, SuperblockSignatureRoundTrip) {
  auto a = make();
  const Bytes signedBytes = Sequence(216, 0x21);
  auto sig = a->SignerSuperbloc(signedBytes);
  ASSERT_TRUE(sig) << sig.error().Text();
  ASSERT_EQ(sig->size(), 3309u);
  // Deterministic, under the superblock context and the device's public key.
  EXPECT_EQ(*a->SignerSuperbloc(signedBytes), *sig);
  EXPECT_TRUE(crypto::MLDSA65Verify(key_.PublicKey(), signedBytes,
                                    base::AsBytes("velmorfs.superblock.v01"), *sig));
  // The empty context is the one for request signatures, so a superblock signature cannot serve as
  // a request's.
  EXPECT_FALSE(crypto::MLDSA65Verify(key_.PublicKey(), signedBytes, {}, *sig));
  EXPECT_TRUE(a->VerifierSuperbloc(signedBytes, *sig));

  Bytes changedMsg = signedBytes;
  changedMsg[100] ^= 0x01;
  EXPECT_FALSE(a->VerifierSuperbloc(changedMsg, *sig));
  Bytes changedSig = *sig;
  changedSig[1000] ^= 0x01;
  EXPECT_FALSE(a->VerifierSuperbloc(signedBytes, changedSig));
  // One byte short of 3309, which the length check refuses before the signature itself is looked
  // at.
  EXPECT_FALSE(a->VerifierSuperbloc(signedBytes, ByteView(*sig).first(3308)));
}

TEST_F(AuthzTest, VerifierRefusesOtherContextsAndOtherDevices) {
  auto a = make();
  const Bytes signedBytes = Sequence(216, 0x21);
  struct Case {
    const char* name;
    const MLDSA65PrivateKey* key;
    std::string ctx;
  };
  const MLDSA65PrivateKey other = keyFromSeed(0x02);
  // The first two cases use the right key with a wrong context, the third the right context with a
  // wrong key. Either alone must be enough for a refusal.
  const Case cases[] = {
      {"empty context", &key_, ""},
      {"another label", &key_, "velmorfs.superblock.v02"},
      {"another device", &other, std::string(kSuperblockContext)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = c.key->Sign(signedBytes, base::AsBytes(c.ctx));
    ASSERT_TRUE(sig);
    EXPECT_FALSE(a->VerifierSuperbloc(signedBytes, *sig));
  }
}

TEST_F(AuthzTest, SignsRealSuperblocks) {
  auto a = make();
  commit::Superblock sb;
  sb.TreeGeneration = kGeneration;
  sb.CommitCounter = 5;
  sb.NextNodeID = 4;
  sb.InodeRoot = Sequence(48, 0x40);
  sb.Salt = Sequence(32, 0xC0);
  const crypto::Suite& suite = crypto::DefaultSuite();
  // Adapts the authoriser to the callbacks that the commit code takes. Both lambdas capture a by
  // reference, so it must outlive them.
  const commit::Signer sign = [&](ByteView b) { return a->SignerSuperbloc(b); };
  const commit::Verifier verify = [&](ByteView b, ByteView s) {
    return a->VerifierSuperbloc(b, s);
  };
  auto plain = commit::MarshalSigned(sb, suite, sign);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto parsed = commit::UnmarshalSuperblock(suite, *plain);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(commit::VerifySignature(verify, *plain, *parsed));
  (*plain)[30] ^= 0x01;  // NextNodeID
  // parsed was read before the byte was flipped and still holds the original signature, so the
  // refusal comes from the changed bytes.
  EXPECT_FALSE(commit::VerifySignature(verify, *plain, *parsed));
}

TEST_F(AuthzTest, UseAfterClose) {
  auto a = make();
  const Bytes signedBytes = Sequence(216, 0x21);
  // Made while the key is still there. The same bytes and signature verify before Close, so the
  // false expected below comes from the missing key.
  auto sig = a->SignerSuperbloc(signedBytes);
  ASSERT_TRUE(sig);
  a->Close();
  a->Close();  // twice is harmless

  auto w = a->WriteHeaders("PUT", "/fs/v1/blocks/xyz", {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrNoSignatureKey));
  auto s = a->SignerSuperbloc(signedBytes);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrNoSignatureKey));
  EXPECT_FALSE(a->VerifierSuperbloc(signedBytes, *sig));
  EXPECT_TRUE(a->PublicKey().empty());
  // The pseudonym is not secret key material and stays after Close.
  EXPECT_EQ(a->Pseudonym(), pseudonym_);

  // Reads still get headers, but the capability no longer uses the key.
  const Bytes id = Sequence(48, 0xA0);
  auto h = a->ReadHeaders(id);
  ASSERT_TRUE(h);
  // A wiped key counts as an empty one, so the token equals an HMAC computed with a zero-length
  // key.
  EXPECT_EQ(header(*h, "Authorization"), "VELMOR-CAP " + expectedCap(id, kStart + 30, {}));
  EXPECT_NE(header(*h, "Authorization"), "VELMOR-CAP " + expectedCap(id, kStart + 30, capKey_));
}

// Readers racing with Close see either the key or none, never a half-wiped
// one (the ThreadSanitizer build checks the locking).
TEST_F(AuthzTest, CloseRacesWithReaders) {
  auto a = make();
  const Bytes id = Sequence(48, 0xA0);
  // Both acceptable answers are computed before the threads start. The clock stays still, so a
  // token equal to neither means that a read saw a key in between.
  const std::string withKey = "VELMOR-CAP " + expectedCap(id, kStart + 30, capKey_);
  const std::string withoutKey = "VELMOR-CAP " + expectedCap(id, kStart + 30, {});
  const Bytes signedBytes = Sequence(216, 0x21);
  std::atomic<bool> started{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  // Three threads make 200 reads each, 600 in all, to give Close a chance to fall among them.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto h = a->ReadHeaders(id);
        const std::string got = h ? header(*h, "Authorization") : "";
        if (got != withKey && got != withoutKey) ++bad;
        (void)a->PublicKey();
        // Set after a full pass, so Close runs only once at least one read has finished with the
        // key in place.
        started = true;
      }
    });
  }
  // This thread may sign before or after Close: a signature or ErrNoSignatureKey are both fine,
  // another error counts as bad.
  readers.emplace_back([&] {
    auto s = a->SignerSuperbloc(signedBytes);
    if (!s && !base::Is(s.error(), ErrNoSignatureKey)) ++bad;
  });
  while (!started) std::this_thread::yield();
  // Runs while the readers may still be in their loops; joining them first would remove the race
  // under test.
  a->Close();
  // Destroying a std::jthread joins it, so the threads have finished, and bad has its final value,
  // before it is checked.
  readers.clear();
  EXPECT_EQ(bad, 0);
  // With the race over only one answer is left: Close has returned, so the key must be gone.
  EXPECT_EQ(header(*a->ReadHeaders(id), "Authorization"), withoutKey);
}

}  // namespace
}  // namespace velmorfs::authz
