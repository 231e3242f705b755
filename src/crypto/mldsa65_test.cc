/*
 * Checks the SHAKE sponge and the ML-DSA-65 key, signing and verification functions against
 * published vectors, then against cases built here. The vector tests load a JSON file, turn its
 * hex fields into bytes, run each case and compare results as hex text, so that a mismatch prints
 * readably. The Wycheproof tests also compare the number of cases met with the number the file
 * declares. Signatures can be compared byte for byte because each signing call gets a fixed rnd,
 * either from the vector or all zero. The fixture tests at the end share one key, built once from
 * a fixed seed and used only through const operations.
 */
#include "crypto/mldsa65.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/keccak.h"
#include "testing/testdata.h"

namespace velmorfs::crypto {
namespace {

using nlohmann::json;

json loadVectors(const std::string& name) {
  std::string path = velmorfs::testdata::Path(name);
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    // The ACVP tests then find no "tests" entry: operator[] on their non-const value creates it as
    // null, null counts as empty, and their first assertion ends the test.
    return json::object();
  }
  return json::parse(in);
}

base::Bytes hex(const json& v) {
  auto r = base::ParseHex(v.get<std::string>());
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function. Bad
  // hex is recorded as a failure and the caller goes on with empty bytes.
  EXPECT_TRUE(r.has_value()) << v;
  return r ? *r : base::Bytes{};
}

// A hex field, empty when absent (Wycheproof leaves out an empty ctx).
base::Bytes optionalHex(const json& obj, const char* name) {
  // The object is const here, and operator[] on a const json needs the key to exist, so contains
  // has to come first.
  return obj.contains(name) ? hex(obj[name]) : base::Bytes{};
}

// M' of the pure external interface.
base::Bytes messagePrime(base::ByteView ctx, base::ByteView msg) {
  // The context length takes a single byte, so the caller must keep ctx to 255 bytes; 256 would
  // wrap to 0. A ctx of "ab" with msg "c" gives 00 02 61 62 63.
  base::Bytes m = {0, static_cast<uint8_t>(ctx.size())};
  m.insert(m.end(), ctx.begin(), ctx.end());
  m.insert(m.end(), msg.begin(), msg.end());
  return m;
}

// Copies the viewed bytes, so the result stays valid after the object behind the view is gone.
base::Bytes bytesOf(base::ByteView v) { return base::Bytes(v.begin(), v.end()); }

// The same rnd that Sign uses, so internal signing with it matches the deterministic external
// form.
constexpr std::array<uint8_t, kMLDSA65RndLen> kZeroRnd{};

// ---- SHAKE -------------------------------------------------------------------

std::unique_ptr<Shake> newShake(int bits) {
  if (bits == 128) return std::make_unique<Shake128>();
  return std::make_unique<Shake256>();
}

// One Absorb and one Squeeze: the uncut reference that the piecewise test compares with.
base::Bytes shakeOut(int bits, base::ByteView in, size_t n) {
  auto xof = newShake(bits);
  xof->Absorb(in);
  base::Bytes out(n);
  xof->Squeeze(out);
  return out;
}

TEST(ShakeTest, KnownAnswers) {
  // 200 bytes exceed both rates, 168 and 136, so absorbing this input crosses a block boundary in
  // either variant.
  base::Bytes counting(200);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    int bits;
    base::Bytes input;
    size_t offset;  // of the 32 bytes checked within a 512-byte output
    const char* want;
  } cases[] = {
      {"128 empty", 128, {}, 0, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"256 empty", 256, {}, 0, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
      {"128 abc", 128, base::ToBytes("abc"), 0,
       "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {"256 abc", 256, base::ToBytes("abc"), 0,
       "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"},
      // Inputs longer than one block, and output from the fourth block on.
      {"128 200 bytes", 128, counting, 0,
       "0c4234ca1e31801ae606f8b8d8e0665c66f42a21d601c2681858a92c79ad5d69"},
      {"256 200 bytes", 256, counting, 0,
       "4ee1ca03272b05d3bfb1e1c79a967f823b9fc5e4bb3987b1ba9e9cb5afb07a5e"},
      {"128 empty tail",
       128,
       {},
       480,
       "43e41b45a653f2a5c4492c1add544512dda2529833462b71a41a45be97290b6f"},
      {"256 empty tail",
       256,
       {},
       480,
       "ab0bae316339894304e35877b0c28a9b1fd166c796b9cc258a064a8f57e27f2a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 512 bytes need four output blocks at either rate, since three give only 504 or 408. The
    // window at offset 480 therefore crosses from the third block into the fourth at byte 504 for
    // SHAKE-128, and lies inside the fourth block, 408 to 543, for SHAKE-256.
    base::Bytes out = shakeOut(c.bits, c.input, 512);
    EXPECT_EQ(base::Hex(base::ByteView(out).subspan(c.offset, 32)), c.want);
  }
}

TEST(ShakeTest, PiecesEqualOneCall) {
  base::Bytes input(500);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
  // Cuts that fall inside lanes, on lane and block boundaries, and across
  // several blocks of either rate.
  const size_t cuts[] = {1, 3, 8, 124, 135, 136, 137, 167, 168, 169, 1, 400};
  for (int bits : {128, 256}) {
    SCOPED_TRACE(bits);
    size_t total = 0;
    // The cuts add up to 1449 bytes, so squeezing runs into the 9th block at rate 168 and the 11th
    // at rate 136.
    for (size_t c : cuts) total += c;
    base::Bytes whole = shakeOut(bits, input, total);

    auto xof = newShake(bits);
    size_t at = 0;
    for (size_t c : cuts) {
      // The input runs out before the cuts do: 1, 3, 8, 124, 135 and 136 take 407 bytes, the cut
      // of 137 is trimmed to the last 93, and the later ones absorb zero bytes, which must leave
      // the state unchanged.
      size_t n = std::min(c, input.size() - at);
      xof->Absorb(base::ByteView(input).subspan(at, n));
      at += n;
    }
    // Had part of the input been left out, the outputs would differ for a reason that has nothing
    // to do with the cuts.
    ASSERT_EQ(at, input.size());
    base::Bytes pieces(total);
    at = 0;
    // Squeezing starts only once all the input is in, as the sponge does not accept Absorb after
    // the first Squeeze.
    for (size_t c : cuts) {
      xof->Squeeze(std::span<uint8_t>(pieces).subspan(at, c));
      at += c;
    }
    EXPECT_EQ(base::Hex(pieces), base::Hex(whole));
  }
}

// ---- NIST ACVP vectors --------------------------------------------------------

TEST(MLDSA65AcvpTest, KeyGen) {
  json v = loadVectors("mldsa65/keygen.json");
  // With an empty list the loop would run no case and the test would pass without checking
  // anything.
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"]);
    auto key = MLDSA65PrivateKey::FromSeed(hex(t["seed"]));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    base::Bytes pk = hex(t["pk"]), sk = hex(t["sk"]);
    EXPECT_EQ(base::Hex(key->PublicKey()), base::Hex(pk));
    EXPECT_EQ(base::Hex(key->Encode().View()), base::Hex(sk));

    // Decode computes the public key again from rho, s1 and s2 and refuses the key if t0 or tr
    // disagree, so this also checks that the vector's secret key is consistent with its public
    // key.
    auto decoded = MLDSA65PrivateKey::Decode(sk);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(base::Hex(decoded->PublicKey()), base::Hex(pk));
  }
}

TEST(MLDSA65AcvpTest, SignExternalPure) {
  json v = loadVectors("mldsa65/siggen_external_pure.json");
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"]);
    auto key = MLDSA65PrivateKey::Decode(hex(t["sk"]));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    base::Bytes msg = hex(t["message"]), ctx = hex(t["context"]);
    auto sig = key->Sign(msg, ctx);
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    // Exact equality is a fair demand because Sign fixes rnd to zeros; with a random rnd only
    // verification could be checked.
    EXPECT_EQ(base::Hex(*sig), base::Hex(hex(t["signature"])));
    EXPECT_TRUE(MLDSA65Verify(key->PublicKey(), msg, ctx, *sig));
  }
}

TEST(MLDSA65AcvpTest, SignInternal) {
  json v = loadVectors("mldsa65/siggen_internal.json");
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"]);
    auto key = MLDSA65PrivateKey::Decode(hex(t["sk"]));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    base::Bytes mprime = hex(t["message"]);
    // The vector's message is already the whole M', so no context header is added. The check below
    // must use the internal verifier too, since the external one would put a header in front.
    base::Bytes sig = key->SignInternal(mprime, kZeroRnd);
    EXPECT_EQ(base::Hex(sig), base::Hex(hex(t["signature"])));
    EXPECT_TRUE(MLDSA65VerifyInternal(key->PublicKey(), mprime, sig));
  }
}

TEST(MLDSA65AcvpTest, VerifyExternalPure) {
  json v = loadVectors("mldsa65/sigver_external_pure.json");
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["reason"]);
    // Covers refusals as well as acceptances: a malformed key or signature comes back as false,
    // not as an error, so one comparison serves both.
    EXPECT_EQ(
        MLDSA65Verify(hex(t["pk"]), hex(t["message"]), hex(t["context"]), hex(t["signature"])),
        t["testPassed"].get<bool>());
  }
}

// ---- Wycheproof vectors ---------------------------------------------------------

// Checks that every case of the file was run.
void expectAllRun(const json& v, int run) { EXPECT_EQ(run, v["numberOfTests"].get<int>()); }

TEST(MLDSA65WycheproofTest, Verify) {
  json v = loadVectors("wycheproof/mldsa_65_verify_test.json");
  int run = 0;
  for (const auto& g : v["testGroups"]) {
    base::Bytes pk = hex(g["publicKey"]);
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
      ++run;
      // Only "valid" expects acceptance; any other result string expects a refusal.
      EXPECT_EQ(MLDSA65Verify(pk, hex(t["msg"]), optionalHex(t, "ctx"), hex(t["sig"])),
                t["result"] == "valid");
    }
  }
  expectAllRun(v, run);
}

// One signing case against a key that decoded: a case with a message signs
// through the external interface (or Sign_internal over M' when it carries
// rnd), one with only mu signs from mu; invalid cases must be refused.
void runSignCase(const MLDSA65PrivateKey& key, const json& t) {
  // A fatal assertion in this helper returns from the helper alone, so the caller's loop still
  // runs the remaining cases.
  SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
  const bool valid = t["result"] == "valid";
  base::Bytes want = hex(t["sig"]);
  if (!t.contains("msg")) {
    // SignInternalMu returns plain bytes and has no way to report an error.
    ASSERT_TRUE(valid) << "an invalid case without a message cannot be refused";
    base::Bytes mu = hex(t["mu"]);
    // A fixed-extent span built from a pointer and a count requires the count to equal the extent,
    // so the sizes of mu and rnd are asserted before the spans are made.
    ASSERT_EQ(mu.size(), kMLDSA65MuLen);
    base::Bytes rnd =
        t.contains("rnd") ? hex(t["rnd"]) : base::Bytes(kZeroRnd.begin(), kZeroRnd.end());
    ASSERT_EQ(rnd.size(), kMLDSA65RndLen);
    base::Bytes sig =
        key.SignInternalMu(std::span<const uint8_t, kMLDSA65MuLen>(mu.data(), mu.size()),
                           std::span<const uint8_t, kMLDSA65RndLen>(rnd.data(), rnd.size()));
    EXPECT_EQ(base::Hex(sig), base::Hex(want));
    return;
  }
  base::Bytes msg = hex(t["msg"]), ctx = optionalHex(t, "ctx");
  base::Bytes sig;
  if (t.contains("rnd")) {
    // SignInternal cannot refuse a case, and messagePrime needs a context whose length fits in one
    // byte, so both conditions must hold before this path is taken.
    ASSERT_TRUE(valid && ctx.size() <= kMLDSA65MaxContextLen);
    base::Bytes rnd = hex(t["rnd"]);
    ASSERT_EQ(rnd.size(), kMLDSA65RndLen);
    sig = key.SignInternal(messagePrime(ctx, msg),
                           std::span<const uint8_t, kMLDSA65RndLen>(rnd.data(), rnd.size()));
  } else {
    auto r = key.Sign(msg, ctx);
    if (!valid) {
      ASSERT_FALSE(r.has_value()) << "invalid case signed";
      // The context length is the only thing Sign refuses, so an invalid case has to fail with
      // this error and no other.
      EXPECT_TRUE(base::Is(r.error(), ErrMLDSAContext)) << r.error().Text();
      return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    sig = *r;
  }
  EXPECT_EQ(base::Hex(sig), base::Hex(want));
  // For cases with rnd, this also checks messagePrime, because the verifier builds its own header
  // from ctx.
  EXPECT_TRUE(MLDSA65Verify(key.PublicKey(), msg, ctx, sig));
}

// A group whose key is refused must hold only invalid cases.
void expectGroupInvalid(const json& g) {
  for (const auto& t : g["tests"]) {
    SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"]);
    EXPECT_EQ(t["result"], "invalid");
  }
}

TEST(MLDSA65WycheproofTest, SignFromSeed) {
  json v = loadVectors("wycheproof/mldsa_65_sign_seed_test.json");
  int run = 0;
  for (const auto& g : v["testGroups"]) {
    SCOPED_TRACE(testing::Message() << "seed " << g["privateSeed"]);
    // Counted before the key is tried, so groups with a refused key still count towards the file's
    // total.
    run += static_cast<int>(g["tests"].size());
    auto key = MLDSA65PrivateKey::FromSeed(hex(g["privateSeed"]));
    if (!key) {
      EXPECT_TRUE(base::Is(key.error(), ErrMLDSASeed)) << key.error().Text();
      EXPECT_TRUE(g["publicKey"].is_null());
      expectGroupInvalid(g);
      continue;
    }
    // Compared directly with the file's text, not passed through hex() first as signatures are, so
    // the digits must be in the letter case that base::Hex writes.
    EXPECT_EQ(base::Hex(key->PublicKey()), g["publicKey"].get<std::string>());
    for (const auto& t : g["tests"]) runSignCase(*key, t);
  }
  expectAllRun(v, run);
}

TEST(MLDSA65WycheproofTest, SignFromKey) {
  json v = loadVectors("wycheproof/mldsa_65_sign_noseed_test.json");
  int run = 0;
  for (const auto& g : v["testGroups"]) {
    // The label is the number of cases in the groups before this one, not the group's index.
    SCOPED_TRACE(testing::Message() << "group " << run);
    run += static_cast<int>(g["tests"].size());
    base::Bytes sk = hex(g["privateKey"]);
    auto key = MLDSA65PrivateKey::Decode(sk);
    if (!key) {
      EXPECT_TRUE(base::Is(key.error(), ErrMalformedMLDSAKey)) << key.error().Text();
      expectGroupInvalid(g);
      continue;
    }
    // A key that decodes must come with a public key in the file; reading a null as a string below
    // would throw.
    ASSERT_FALSE(g["publicKey"].is_null());
    EXPECT_EQ(base::Hex(key->PublicKey()), g["publicKey"].get<std::string>());
    EXPECT_EQ(base::Hex(key->Encode().View()), base::Hex(sk));
    for (const auto& t : g["tests"]) runSignCase(*key, t);
  }
  expectAllRun(v, run);
}

// ---- Our own cases ----------------------------------------------------------------

class MLDSA65Test : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The key is held by pointer because its class has
  // no default constructor; if generation fails, the pointer stays null.
  static void SetUpTestSuite() {
    std::array<uint8_t, kMLDSA65SeedLen> seed;
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    auto key = MLDSA65PrivateKey::FromSeed(seed);
    ASSERT_TRUE(key.has_value());
    key_ = new MLDSA65PrivateKey(std::move(*key));
  }
  static void TearDownTestSuite() {
    // Deleting the key also wipes its material, through the deleter of the pointer it owns.
    delete key_;
    key_ = nullptr;
  }

  // The Secret returned by Encode is a temporary that lives until the end of this statement, so
  // its bytes are copied out here.
  static base::Bytes encoded() { return bytesOf(key_->Encode().View()); }
  static base::Bytes sign(std::string_view msg, std::string_view ctx) {
    auto sig = key_->Sign(base::AsBytes(msg), base::AsBytes(ctx));
    EXPECT_TRUE(sig.has_value());
    return sig ? *sig : base::Bytes{};
  }

  static inline MLDSA65PrivateKey* key_ = nullptr;
};

TEST_F(MLDSA65Test, MalformedSecretKeyRefused) {
  // Offsets in the encoding: rho 0, K 32, tr 64, s1 128, s2 768, t0 1536.
  struct Case {
    const char* name;
    void (*damage)(base::Bytes&);
  } cases[] = {
      {"one byte short", [](base::Bytes& sk) { sk.pop_back(); }},
      {"one byte long", [](base::Bytes& sk) { sk.push_back(0); }},
      {"empty", [](base::Bytes& sk) { sk.clear(); }},
      {"s1 first coefficient 4 - 9", [](base::Bytes& sk) { sk[128] = (sk[128] & 0xF0) | 9; }},
      {"s1 second coefficient 4 - 15", [](base::Bytes& sk) { sk[128] |= 0xF0; }},
      {"s2 last coefficient 4 - 12", [](base::Bytes& sk) { sk[1535] = (sk[1535] & 0x0F) | 0xC0; }},
      {"t0 not that of s1 and s2", [](base::Bytes& sk) { sk[1536 + 100] ^= 0x01; }},
      {"tr not that of the key", [](base::Bytes& sk) { sk[64] ^= 0x80; }},
      {"rho changed, t0 no longer fits", [](base::Bytes& sk) { sk[0] ^= 0x01; }},
  };
  // Each case damages a fresh copy of a valid encoding, so the refusal has a single cause. The low
  // half-byte is the first coefficient, stored as 4 minus its value: 9 would mean -5, outside [-4,
  // 4]. Any 13-bit t0 value decodes, so the t0 case is caught only by comparison with the
  // recomputed t0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes sk = encoded();
    c.damage(sk);
    auto key = MLDSA65PrivateKey::Decode(sk);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(base::Is(key.error(), ErrMalformedMLDSAKey)) << key.error().Text();
  }
}

TEST_F(MLDSA65Test, SeedOfWrongLengthRefused) {
  // 31 and 33 sit on either side of the required 32, to catch a check that tests only one
  // direction.
  for (size_t n : {0, 31, 33, 64}) {
    SCOPED_TRACE(n);
    base::Bytes seed(n, 7);
    auto key = MLDSA65PrivateKey::FromSeed(seed);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(base::Is(key.error(), ErrMLDSASeed));
  }
}

TEST_F(MLDSA65Test, DecodedKeySignsAsTheOriginal) {
  auto decoded = MLDSA65PrivateKey::Decode(encoded());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(base::Hex(decoded->PublicKey()), base::Hex(key_->PublicKey()));
  auto sig = decoded->Sign(base::AsBytes("superbloc"), base::AsBytes("ctx"));
  ASSERT_TRUE(sig.has_value());
  // Equal signatures show that the private K survived the round trip as well, since it feeds the
  // hash from which the masks are drawn; a matching public key alone would not show that.
  EXPECT_EQ(base::Hex(*sig), base::Hex(sign("superbloc", "ctx")));
}

TEST_F(MLDSA65Test, ContextLength) {
  std::string longest(kMLDSA65MaxContextLen, 'c');
  base::Bytes sig = sign("m", longest);
  EXPECT_TRUE(MLDSA65Verify(key_->PublicKey(), base::AsBytes("m"), base::AsBytes(longest), sig));

  // At 256 the one-byte length would wrap to 0, which is why Sign and Verify both check the size
  // before narrowing it.
  std::string tooLong(kMLDSA65MaxContextLen + 1, 'c');
  auto refused = key_->Sign(base::AsBytes("m"), base::AsBytes(tooLong));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrMLDSAContext));
  EXPECT_FALSE(MLDSA65Verify(key_->PublicKey(), base::AsBytes("m"), base::AsBytes(tooLong), sig));
}

TEST_F(MLDSA65Test, SignatureOfWrongLengthRefused) {
  base::Bytes sig = sign("message", "");
  ASSERT_EQ(sig.size(), kMLDSA65SignatureLen);
  // Establishes that the untouched signature verifies, so the refusals below come from the length
  // alone.
  ASSERT_TRUE(MLDSA65Verify(key_->PublicKey(), base::AsBytes("message"), {}, sig));

  base::Bytes shorter(sig.begin(), sig.end() - 1);
  base::Bytes longer = sig;
  // The first 3309 bytes are still a valid signature; only the exact length check turns this one
  // down.
  longer.push_back(0);
  EXPECT_FALSE(MLDSA65Verify(key_->PublicKey(), base::AsBytes("message"), {}, shorter));
  EXPECT_FALSE(MLDSA65Verify(key_->PublicKey(), base::AsBytes("message"), {}, longer));
  EXPECT_FALSE(MLDSA65Verify(key_->PublicKey(), base::AsBytes("message"), {}, {}));
}

TEST_F(MLDSA65Test, SignatureBindsMessageContextAndKey) {
  // M' here is 00 0A followed by the 17 bytes "contexte Amessage". Signing context "contexte" with
  // message " Amessage" would give 00 08 and the same 17 bytes, so the length byte alone tells the
  // two apart.
  base::Bytes sig = sign("message", "contexte A");
  const base::ByteView pk = key_->PublicKey();
  EXPECT_TRUE(MLDSA65Verify(pk, base::AsBytes("message"), base::AsBytes("contexte A"), sig));
  EXPECT_FALSE(MLDSA65Verify(pk, base::AsBytes("message"), base::AsBytes("contexte B"), sig));
  EXPECT_FALSE(MLDSA65Verify(pk, base::AsBytes("message"), {}, sig));
  EXPECT_FALSE(MLDSA65Verify(pk, base::AsBytes("messagf"), base::AsBytes("contexte A"), sig));
  // The pure interface frames the context, so moving bytes between context
  // and message does not keep a signature valid.
  EXPECT_FALSE(MLDSA65Verify(pk, base::AsBytes(" Amessage"), base::AsBytes("contexte"), sig));

  std::array<uint8_t, kMLDSA65SeedLen> otherSeed{};
  auto other = MLDSA65PrivateKey::FromSeed(otherSeed);
  ASSERT_TRUE(other.has_value());
  // The verifier hashes the public key into mu and rebuilds the matrix from it, so another key
  // leads to a different challenge.
  EXPECT_FALSE(MLDSA65Verify(other->PublicKey(), base::AsBytes("message"),
                             base::AsBytes("contexte A"), sig));
}

}  // namespace
}  // namespace velmorfs::crypto
