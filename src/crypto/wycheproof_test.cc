// The primitives against Project Wycheproof's vectors, read in place. Each
// test runs every case of the groups it applies to and counts them, so a
// file that fails to load or a filter that drops cases cannot pass quietly.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/bytes.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "testing/testdata.h"

namespace velmorfs::crypto {
namespace {

using base::Bytes;
using nlohmann::json;

// Malformed JSON gives a discarded value instead of an exception; each test asserts against that
// before it looks anything up. A file that cannot be opened is reported here with its path.
json Load(const std::string& name) {
  const std::string path = velmorfs::testdata::Path("wycheproof/" + name);
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// Bad hex marks the test as failed but goes on with empty bytes, since a fatal assertion cannot be
// used in a function that returns a value.
Bytes H(const json& v) {
  auto b = base::ParseHex(v.get<std::string>());
  EXPECT_TRUE(b.has_value()) << v;
  return b.value_or(Bytes{});
}

bool HasFlag(const json& tc, std::string_view flag) {
  const auto& flags = tc["flags"];
  return std::any_of(flags.begin(), flags.end(),
                     [&](const json& f) { return f.get<std::string>() == flag; });
}

// Names the case by its number in the vector file, so that a failure inside the loops can be found
// there.
std::string Trace(const json& tc) {
  return "tcId " + std::to_string(tc["tcId"].get<int>()) + " " + tc["comment"].get<std::string>();
}

// The vectors keep ciphertext and tag apart, while Seal and Open work on the ciphertext with the
// tag right behind it.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Counts {
  int valid = 0;
  int invalid = 0;
};

TEST(Wycheproof, XChaCha20Poly1305) {
  const json doc = Load("xchacha20_poly1305_test.json");
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["algorithm"], "XCHACHA20-POLY1305");
  Counts n;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE(Trace(tc));
      const Bytes key = H(tc["key"]), iv = H(tc["iv"]), aad = H(tc["aad"]), msg = H(tc["msg"]);
      const Bytes sealed = Concat(H(tc["ct"]), H(tc["tag"]));
      if (tc["result"] == "valid") {
        ++n.valid;
        Bytes out;
        base::Error err = XChaCha20Poly1305Seal(key, iv, msg, aad, out);
        ASSERT_FALSE(err) << err.Text();
        // The nonce comes from the vector, so sealing is deterministic and the output can be
        // compared byte for byte.
        EXPECT_EQ(out, sealed);
        auto opened = XChaCha20Poly1305Open(key, iv, sealed, aad);
        ASSERT_TRUE(opened.has_value()) << opened.error().Text();
        EXPECT_EQ(*opened, msg);
        continue;
      }
      // Any third verdict stops the test rather than being counted as one of the two.
      ASSERT_EQ(tc["result"], "invalid");
      ++n.invalid;
      auto opened = XChaCha20Poly1305Open(key, iv, sealed, aad);
      ASSERT_FALSE(opened.has_value());
      // A nonce of the wrong length is refused with its own error, not as a failed authentication.
      // Sealing must refuse it as well and leave the output empty.
      if (HasFlag(tc, "InvalidNonceSize")) {
        EXPECT_TRUE(base::Is(opened.error(), ErrNonceLength)) << opened.error().Text();
        Bytes out;
        base::Error err = XChaCha20Poly1305Seal(key, iv, msg, aad, out);
        EXPECT_TRUE(base::Is(err, ErrNonceLength)) << err.Text();
        EXPECT_TRUE(out.empty());
      } else {
        EXPECT_TRUE(base::Is(opened.error(), ErrAuthentication)) << opened.error().Text();
      }
    }
  }
  EXPECT_EQ(n.valid, 246);
  EXPECT_EQ(n.invalid, 69);
  // The fixed counts catch a changed file, and the sum, 246 + 69 = 315, must match the total the
  // file declares, so no case was passed over.
  EXPECT_EQ(n.valid + n.invalid, doc["numberOfTests"].get<int>());
}

// Only 256-bit keys with 12-byte nonces are offered.
TEST(Wycheproof, AES256GCM) {
  const json doc = Load("aes_gcm_test.json");
  ASSERT_FALSE(doc.is_discarded());
  Counts n;
  for (const auto& group : doc["testGroups"]) {
    // The file gives sizes in bits: 96 is the 12-byte nonce. Groups of other sizes are skipped,
    // which is why the counts below are not compared with the file's total.
    if (group["keySize"] != 256 || group["ivSize"] != 96) continue;
    ASSERT_EQ(group["tagSize"], 128);
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE(Trace(tc));
      const Bytes key = H(tc["key"]), iv = H(tc["iv"]), aad = H(tc["aad"]), msg = H(tc["msg"]);
      const Bytes sealed = Concat(H(tc["ct"]), H(tc["tag"]));
      if (tc["result"] == "valid") {
        ++n.valid;
        auto out = AES256GCMSeal(key, iv, msg, aad);
        ASSERT_TRUE(out.has_value()) << out.error().Text();
        EXPECT_EQ(*out, sealed);
        auto opened = AES256GCMOpen(key, iv, sealed, aad);
        ASSERT_TRUE(opened.has_value()) << opened.error().Text();
        EXPECT_EQ(*opened, msg);
        continue;
      }
      ASSERT_EQ(tc["result"], "invalid");
      ++n.invalid;
      auto opened = AES256GCMOpen(key, iv, sealed, aad);
      ASSERT_FALSE(opened.has_value());
      // The filter leaves only keys and nonces of the right length, so authentication is the one
      // reason left for refusal.
      EXPECT_TRUE(base::Is(opened.error(), ErrAuthentication)) << opened.error().Text();
    }
  }
  EXPECT_EQ(n.valid, 39);
  EXPECT_EQ(n.invalid, 27);
}

TEST(Wycheproof, HKDFSHA256) {
  const json doc = Load("hkdf_sha256_test.json");
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["algorithm"], "HKDF-SHA-256");
  Counts n;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE(Trace(tc));
      const size_t size = tc["size"].get<size_t>();
      // The call is made before the verdict is looked at, since valid and invalid cases differ
      // only in what it should return.
      auto okm = HKDFSHA256(H(tc["ikm"]), H(tc["salt"]), H(tc["info"]), size);
      if (tc["result"] == "valid") {
        ++n.valid;
        ASSERT_TRUE(okm.has_value()) << okm.error().Text();
        EXPECT_EQ(*okm, H(tc["okm"]));
        continue;
      }
      ASSERT_EQ(tc["result"], "invalid");
      ++n.invalid;
      ASSERT_FALSE(okm.has_value());
      // HKDF can expand to at most 255 hash blocks, 255 * 32 = 8,160 bytes with SHA-256; refusals
      // must be about the requested length.
      EXPECT_TRUE(base::Is(okm.error(), ErrOutputLength)) << okm.error().Text();
    }
  }
  EXPECT_EQ(n.valid, 83);
  EXPECT_EQ(n.invalid, 3);
  EXPECT_EQ(n.valid + n.invalid, doc["numberOfTests"].get<int>());
}

// Truncated tags are the leading tagSize/8 bytes of the full MAC.
TEST(Wycheproof, HMACSHA256) {
  const json doc = Load("hmac_sha256_test.json");
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["algorithm"], "HMACSHA256");
  Counts n;
  for (const auto& group : doc["testGroups"]) {
    const size_t tagLen = group["tagSize"].get<size_t>() / 8;
    // Guards the first() below: asking for more than the 32 bytes of the MAC would be undefined.
    ASSERT_LE(tagLen, 32u);
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE(Trace(tc));
      const Digest256 mac = HMACSHA256(H(tc["key"]), H(tc["msg"]));
      // A view into mac, not a copy, so mac has to stay alive as long as it is used.
      const ByteView computed = ByteView(mac).first(tagLen);
      const Bytes tag = H(tc["tag"]);
      if (tc["result"] == "valid") {
        ++n.valid;
        // The plain comparison prints both values when they differ; the next line puts
        // ConstantTimeEqual itself to the test.
        EXPECT_EQ(Bytes(computed.begin(), computed.end()), tag);
        EXPECT_TRUE(ConstantTimeEqual(computed, tag));
        continue;
      }
      ASSERT_EQ(tc["result"], "invalid");
      ++n.invalid;
      // Computing a MAC gives no verdict of its own, so an invalid case shows only as a tag that
      // does not match.
      EXPECT_FALSE(ConstantTimeEqual(computed, tag));
    }
  }
  EXPECT_EQ(n.valid, 66);
  EXPECT_EQ(n.invalid, 108);
  EXPECT_EQ(n.valid + n.invalid, doc["numberOfTests"].get<int>());
}

}  // namespace
}  // namespace velmorfs::crypto
