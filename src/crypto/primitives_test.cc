/*
 * Holds the crypto primitives to published test vectors, to a second way of getting the same
 * answer (libsodium's own AEAD, the one-time HMAC, SHA-384 one by one) and to inputs they must
 * refuse. Most tests walk a local table of cases under SCOPED_TRACE, so a failure names its case,
 * and digests are compared as hex to be readable when they differ. ASSERT guards a value that
 * later lines dereference or index; EXPECT lets the other cases run on. The mt19937 inputs have a
 * fixed seed and repeat from run to run, while the libsodium comparison draws fresh bytes each
 * time.
 */
#include "crypto/primitives.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "crypto/errors.h"
#include "crypto/sha384_each.h"

namespace velmorfs::crypto {
namespace {

using base::AsBytes;
using base::Hex;

// Text that isn't hex fails the test but still returns empty bytes: gtest's ASSERT macros can't be
// used in a function that returns a value, so the caller carries on.
Bytes H(std::string_view hex) {
  auto b = base::ParseHex(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

// The value comes first and the count second, the reverse of the container's own constructor.
Bytes Repeat(uint8_t v, size_t n) { return Bytes(n, v); }

// The counter is an int because `to` may be 0xff: a uint8_t would wrap from 255 to 0 and the loop
// would never end. Range(0xb0, 0xff) gives 80 bytes.
Bytes Range(uint8_t from, uint8_t to) {  // inclusive
  Bytes b;
  for (int v = from; v <= to; ++v) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// FIPS 180 examples.
TEST(Digest, SHA256KnownAnswers) {
  // The last message is 56 bytes long. With the 0x80 byte and the 8-byte length it needs 65 bytes,
  // one more than a SHA-256 block, so the padding spills into a second block.
  struct Case {
    std::string_view msg, want;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(Hex(SHA256(AsBytes(c.msg))), c.want);
  }
}

TEST(Digest, SHA384KnownAnswers) {
  // The long message is 112 bytes, the shortest whose padding needs a second chunk: 112 + 1 + 16 =
  // 129, against SHA-384's chunk of 128.
  struct Case {
    std::string_view msg, want;
  } cases[] = {
      {"abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "825a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqr"
       "smnopqrstnopqrstu",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa917"
       "46039"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(Hex(SHA384(AsBytes(c.msg))), c.want);
  }
}

// RFC 4231, test cases 1-7 (case 5 is truncated to 128 bits).
// Each input's digest, whatever the run of equal lengths it falls in: runs
// shorter than the lanes, a partial last group, lengths around the padding's
// one- and two-chunk boundary, and inputs that start at odd addresses.
TEST(Digest, SHA384EachAgreesWithOneByOne) {
  // The generator is captured by reference and so moves on between calls: inputs of one length get
  // different bytes, and a digest written to the wrong position shows up.
  std::mt19937 gen(7);
  const auto randomBytes = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& v : b) v = static_cast<uint8_t>(gen());
    return b;
  };
  // Seventeen equal lengths split into runs of 8, 8 and 1, and nine into 8 and 1. A rest of 111
  // bytes is the longest that pads into one chunk and 112 the first that needs two; 239 and 240
  // are the same pair after one whole chunk. The mixed case has runs of 3, 1, 4, 4 and 3.
  const std::vector<std::vector<size_t>> cases = {
      {},
      {65577},
      {65577, 65577},
      std::vector<size_t>(3, 65577),
      std::vector<size_t>(8, 65577),
      std::vector<size_t>(17, 65577),
      std::vector<size_t>(9, 0),
      std::vector<size_t>(9, 111),
      std::vector<size_t>(9, 112),
      std::vector<size_t>(9, 127),
      std::vector<size_t>(9, 128),
      std::vector<size_t>(9, 129),
      std::vector<size_t>(9, 239),
      std::vector<size_t>(9, 240),
      {65577, 65577, 65577, 100, 65577, 65577, 65577, 65577, 0, 0, 0, 0, 1000, 1000, 1000},
  };
  for (const std::vector<size_t>& lengths : cases) {
    SCOPED_TRACE(::testing::PrintToString(lengths));
    std::vector<Bytes> storage;
    std::vector<ByteView> inputs;
    // One byte more than asked for, because the view below drops the first to get off the
    // allocator's alignment. A length of 0 therefore still has real storage behind it.
    for (const size_t n : lengths) storage.push_back(randomBytes(n + 1));
    for (const Bytes& b : storage) inputs.push_back(ByteView(b).subspan(1));
    const std::vector<Digest384> got = SHA384Each(inputs);
    // Checked before the loop, which indexes `got` by the position of the input.
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(Hex(got[i]), Hex(SHA384(inputs[i]))) << "input " << i;
    }
  }
}

TEST(MAC, HMACSHA256RFC4231) {
  // Longer than SHA-256's 64-byte block, so HMAC has to replace the key with its digest before
  // padding it.
  const Bytes bigKey = Repeat(0xaa, 131);
  struct Case {
    const char* name;
    Bytes key, data;
    std::string_view want;
  } cases[] = {
      {"1", Repeat(0x0b, 20), base::ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", base::ToBytes("Jefe"), base::ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Range(0x01, 0x19), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", Repeat(0x0c, 20), base::ToBytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", bigKey, base::ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", bigKey,
       base::ToBytes("This is a test using a larger than block-size key and a larger than "
                     "block-size data. The key needs to be hashed before being used by the HMAC "
                     "algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string full = Hex(HMACSHA256(c.key, c.data));
    // The length of `want` decides how much is compared: case 5 lists 32 hex digits, so its first
    // 16 bytes count, and the other cases compare the whole digest.
    EXPECT_EQ(full.substr(0, c.want.size()), c.want);
    // The same message given in parts, one of them empty.
    const base::ByteView d(c.data);
    // Where the message is cut must not change the MAC, and an empty part in the middle must add
    // nothing. Cutting at 3 needs messages of at least 3 bytes; the shortest here has 8.
    const std::string parts =
        Hex(HMACSHA256Parts(c.key, {d.first(3), base::ByteView{}, d.subspan(3)}));
    EXPECT_EQ(parts.substr(0, c.want.size()), c.want);
    // Keyed once, then used for several messages: each MAC starts afresh.
    const HMACSHA256Key keyed(c.key);
    EXPECT_EQ(Hex(keyed.MAC({d})).substr(0, c.want.size()), c.want);
    EXPECT_EQ(Hex(keyed.MAC({d.first(3), base::ByteView{}, d.subspan(3)})).substr(0, c.want.size()),
              c.want);
    // Repeats the first call after another message has gone through the same object. It would
    // differ if MAC advanced the stored states instead of copies of them.
    EXPECT_EQ(Hex(keyed.MAC({d})).substr(0, c.want.size()), c.want);
  }
}

// The key's padding and hashing at the block's edges, the message's
// lengths around a block, against the one-time HMAC.
TEST(MAC, HMACSHA256KeyAgreesWithOneTimeHMACAtEveryEdge) {
  std::mt19937 rng(7);
  const auto randomOf = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  // Up to 64 bytes the key is padded with zeros to the block; from 65 on it is hashed first. 63,
  // 64 and 65 stand on both sides of that step, and 0 leaves a block of padding alone.
  for (const size_t keyLength : {0, 1, 32, 63, 64, 65, 128, 200}) {
    const Bytes key = randomOf(keyLength);
    const HMACSHA256Key keyed(key);
    // The key already fills the inner hash's first 64-byte block, so the message starts on a block
    // boundary. 55 bytes plus 0x80 and the 8-byte length make exactly one more block, and 56 bytes
    // need two.
    for (const size_t messageLength : {0, 1, 55, 56, 64, 65, 65600}) {
      SCOPED_TRACE(::testing::Message() << "key " << keyLength << ", message " << messageLength);
      const Bytes message = randomOf(messageLength);
      EXPECT_EQ(Hex(keyed.MAC({message})), Hex(HMACSHA256(key, message)));
    }
  }
}

TEST(MAC, HMACSHA256EmptyKeyAndMessage) {
  // Both views are empty and may carry a null pointer. What is left to hash is the padded key
  // block, so the answer is still a fixed value.
  EXPECT_EQ(Hex(HMACSHA256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 5869, appendix A.1-A.3.
TEST(KDF, HKDFSHA256RFC5869) {
  // HKDF puts out blocks of 32 bytes and cuts the last: 42 bytes take 32 + 10, and 82 take 32 + 32
  // + 18. A.3 leaves salt and info empty at once.
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    std::string_view want;
  } cases[] = {
      {"A.1", Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3",
       Repeat(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto okm = HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    EXPECT_EQ(Hex(*okm), c.want);
  }
}

// HMAC fills a short key with zeros up to its block, so no salt and 32 zero bytes key the extract
// step alike. The 64 bytes asked for compare two output blocks.
TEST(KDF, HKDFSHA256EmptySaltIsThirtyTwoZeros) {
  const Bytes ikm = Repeat(0x0b, 22);
  auto a = HKDFSHA256(ikm, {}, AsBytes("info"), 64);
  auto b = HKDFSHA256(ikm, Bytes(32, 0), AsBytes("info"), 64);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
}

// HKDF numbers its blocks with a single byte that starts at 1, so block 255 is the last: 255 * 32
// = 8160 bytes succeed, and 8161 would need a block 256.
TEST(KDF, HKDFSHA256OutputLimit) {
  auto max = HKDFSHA256(Repeat(1, 32), {}, {}, 255 * 32);
  ASSERT_TRUE(max.has_value()) << max.error().Text();
  EXPECT_EQ(max->size(), 255u * 32);
  auto over = HKDFSHA256(Repeat(1, 32), {}, {}, 255 * 32 + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrOutputLength));
}

// Derivation info strings are short, but the primitive should not have a
// hidden ceiling on them.
TEST(KDF, HKDFSHA256LongInfo) {
  // The two infos differ in nothing but their length, by one byte at the end. If the info were cut
  // at some smaller size, both calls would give the same key and the final comparison would fail.
  auto a = HKDFSHA256(Repeat(1, 32), Repeat(2, 32), Repeat(3, 4096), 32);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = HKDFSHA256(Repeat(1, 32), Repeat(2, 32), Repeat(3, 4095), 32);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_NE(*a, *b);
}

// Each thread keeps one HMAC context and keys it anew at every use: many
// threads deriving and authenticating at once, keys of every length (an
// empty one too) one after the other, get what one thread alone gets.
TEST(KDF, HKDFAndHMACOnThreadsAtOnceMatchOneThread) {
  struct Case {
    Bytes key, salt, info;
    size_t length;
    Bytes wantKDF;
    Digest256 wantMAC;
  };
  std::vector<Case> cases;
  // The lengths vary on different cycles: every fifth key and every third salt is empty, both at
  // once for i = 0, 15, 30 and 45. Other keys have 17 to 63 bytes, the info has i bytes, and the
  // output runs from 1 to 330 bytes. A state left over from the previous key would therefore meet
  // a key of another length.
  for (uint8_t i = 0; i < 48; ++i) {
    Case c{Repeat(i, i % 5 == 0 ? 0 : 16 + i),
           Repeat(0xa0, i % 3 == 0 ? 0 : 32),
           Repeat(static_cast<uint8_t>(i + 1), i),
           1 + static_cast<size_t>(i) * 7,
           {},
           {}};
    // The expected values are computed here, before the first thread starts, so that no concurrent
    // call can have affected them.
    auto okm = HKDFSHA256(c.key, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    c.wantKDF = *okm;
    c.wantMAC = HMACSHA256(c.key, c.info);
    cases.push_back(std::move(c));
  }
  constexpr size_t kThreads = 8;
  // Each thread counts into its own element, so the counters need no lock. They are read after the
  // joins.
  std::vector<size_t> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 20; ++round) {
        for (size_t k = 0; k < cases.size(); ++k) {
          // Threads start five cases apart and shift by one each round, so they work on different
          // keys at the same moment: in round 0, thread 1 begins at case 5 and thread 2 at case
          // 10.
          const Case& c = cases[(k + t * 5 + round) % cases.size()];
          auto okm = HKDFSHA256(c.key, c.salt, c.info, c.length);
          if (!okm || *okm != c.wantKDF) ++wrong[t];
          if (HMACSHA256(c.key, c.info) != c.wantMAC) ++wrong[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<size_t>(kThreads, 0));
}

// draft-irtf-cfrg-xchacha, section A.3.1.
TEST(AEAD, XChaCha20Poly1305DraftVector) {
  const Bytes key = Range(0x80, 0x9f);
  const Bytes nonce = H("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = H("50515253c0c1c2c3c4c5c6c7");
  // At 114 bytes the text runs past one 64-byte ChaCha block and ends inside the second, so the
  // block counter and a partial block are both covered.
  const Bytes plaintext = base::ToBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const std::string wantCT =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e";
  const std::string wantTag = "c0875924c1c7987947deafd8780acf49";

  Bytes sealed;
  // An Error tests true when it holds a failure, so ASSERT_FALSE asks for success here. Seal
  // appends, so `sealed` has to start empty for the comparison with ciphertext and tag to hold.
  ASSERT_FALSE(XChaCha20Poly1305Seal(key, nonce, plaintext, aad, sealed));
  EXPECT_EQ(Hex(sealed), wantCT + wantTag);

  auto opened = XChaCha20Poly1305Open(key, nonce, sealed, aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(*opened, plaintext);
}

// Gives the tests a fixed key, nonce, associated data and plaintext. Sealing is deterministic, so
// two calls of Seal with one plaintext give equal bytes, and tests can use the result as a
// reference. gtest builds a new fixture for each test, so changes to the members don't carry over.
class XChaChaTest : public ::testing::Test {
 protected:
  // Seals into an empty buffer, so the result is ciphertext and tag with nothing before them. A
  // failure is recorded, but the caller still gets `out` back.
  Bytes Seal(ByteView plaintext) {
    Bytes out;
    EXPECT_FALSE(XChaCha20Poly1305Seal(key_, nonce_, plaintext, aad_, out));
    return out;
  }

  Bytes key_ = Repeat(0x11, kXChaChaKeyLen);
  Bytes nonce_ = Repeat(0x22, kXChaChaNonceLen);
  Bytes aad_ = base::ToBytes("header");
  Bytes plaintext_ = base::ToBytes("sixty-four kibibytes, more or less");
};

// Sealed blocks put their header and the sealed bytes in one allocation.
TEST_F(XChaChaTest, SealAppendsAfterExistingBytes) {
  Bytes out = {0xde, 0xad};
  ASSERT_FALSE(XChaCha20Poly1305Seal(key_, nonce_, plaintext_, aad_, out));
  // 2 bytes of header, 34 of ciphertext and 16 of tag make 52: the ciphertext is as long as the
  // plaintext.
  ASSERT_EQ(out.size(), 2 + plaintext_.size() + kAEADTagLen);
  EXPECT_EQ(out[0], 0xde);
  EXPECT_EQ(out[1], 0xad);
  // The bytes already in `out` are no input to the cipher: what follows them must equal a seal
  // into an empty buffer.
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), Seal(plaintext_));
}

// With nothing to encrypt, the output is the 16-byte tag alone, which still has to verify. Opening
// gives a Result that holds zero bytes, so success is told by has_value and not by the size.
TEST_F(XChaChaTest, EmptyPlaintextAndAAD) {
  Bytes out;
  ASSERT_FALSE(XChaCha20Poly1305Seal(key_, nonce_, {}, {}, out));
  ASSERT_EQ(out.size(), kAEADTagLen);
  auto opened = XChaCha20Poly1305Open(key_, nonce_, out, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_F(XChaChaTest, AnyChangeIsRefused) {
  const Bytes sealed = Seal(plaintext_);
  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  };
  // Each copy below has one bit flipped, and each table row pairs one changed input with otherwise
  // good ones, so a row that opens points to the input that wasn't authenticated.
  Bytes firstByte = sealed;
  firstByte[0] ^= 0x01;
  // The tag follows the ciphertext, so the last byte belongs to the tag and the first to the
  // ciphertext.
  Bytes lastByte = sealed;
  lastByte.back() ^= 0x80;
  Bytes otherKey = key_;
  otherKey[31] ^= 0x01;
  // XChaCha20 derives a subkey from the first 16 nonce bytes and uses the other 8 in the cipher
  // itself. Byte 23 is in that second part.
  Bytes otherNonce = nonce_;
  otherNonce[23] ^= 0x01;
  // Cutting the last byte makes the final 16 bytes left a shifted tag. 15 bytes can't hold a tag
  // at all, yet the error must be the same ErrAuthentication and not one of its own.
  const Case cases[] = {
      {"ciphertext byte", key_, nonce_, firstByte, aad_},
      {"tag byte", key_, nonce_, lastByte, aad_},
      {"key", otherKey, nonce_, sealed, aad_},
      {"nonce", key_, otherNonce, sealed, aad_},
      {"aad", key_, nonce_, sealed, base::ToBytes("headex")},
      {"truncated", key_, nonce_, Bytes(sealed.begin(), sealed.end() - 1), aad_},
      {"shorter than a tag", key_, nonce_, Bytes(sealed.begin(), sealed.begin() + 15), aad_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = XChaCha20Poly1305Open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(base::Is(opened.error(), ErrAuthentication)) << opened.error().Text();
  }
}

TEST_F(XChaChaTest, WrongKeyOrNonceLengthRefused) {
  const Bytes sealed = Seal(plaintext_);
  struct Case {
    const char* name;
    size_t keyLen, nonceLen;
    // A reference to the library's error object, which base::Is looks for in the error returned.
    const base::Error& want;
  } cases[] = {
      {"key 31", 31, 24, ErrKeyLength},
      {"key 33", 33, 24, ErrKeyLength},
      {"nonce 12", 32, 12, ErrNonceLength},
      {"nonce 0", 32, 0, ErrNonceLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key(c.keyLen, 0x11), nonce(c.nonceLen, 0x22);
    // One byte stands in the buffer beforehand, to show that a refusal neither clears nor extends
    // it.
    Bytes out = {0x01};
    base::Error err = XChaCha20Poly1305Seal(key, nonce, plaintext_, aad_, out);
    EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    EXPECT_EQ(out, Bytes{0x01}) << "a refused seal must leave the output alone";
    // `sealed` is valid under the fixture's key and nonce. The wanted error is the length error,
    // so ErrAuthentication would fail this check.
    auto opened = XChaCha20Poly1305Open(key, nonce, sealed, aad_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(base::Is(opened.error(), c.want)) << opened.error().Text();
  }
}

// The construction over OpenSSL against libsodium's own XChaCha20-Poly1305,
// kept as the reference: lengths around ChaCha's 64-byte blocks and the
// vector paths' wider strides, with and without associated data, each with
// its own key and nonce. Each opens the other's output.
Bytes SodiumRandom(size_t n) {
  Bytes b(n);
  // data() of an empty vector may be null, so the library isn't called for zero bytes.
  if (n > 0) randombytes_buf(b.data(), n);
  return b;
}

TEST(AEAD, XChaCha20Poly1305AgreesWithLibsodium) {
  // libsodium must be initialised before its other functions are used. It returns 0 the first
  // time, 1 if that was already done and -1 on failure, hence the test for at least 0.
  ASSERT_GE(sodium_init(), 0);
  const size_t lengths[] = {0,   1,   15,  16,  63,   64,   65,    127,   128,  255,
                            256, 257, 511, 512, 1000, 4096, 65535, 65536, 65537};
  const size_t aadLengths[] = {0, 1, 12, 64, 300};
  for (size_t len : lengths) {
    for (size_t aadLen : aadLengths) {
      // The trace gives the lengths but not the random bytes, so a failure can be run again at the
      // same lengths with other data.
      SCOPED_TRACE("plaintext " + std::to_string(len) + ", aad " + std::to_string(aadLen));
      const Bytes key = SodiumRandom(kXChaChaKeyLen), nonce = SodiumRandom(kXChaChaNonceLen);
      const Bytes plaintext = SodiumRandom(len), aad = SodiumRandom(aadLen);

      Bytes reference(len + kAEADTagLen);
      unsigned long long written = 0;
      // The null argument is libsodium's secret nonce, which this construction doesn't use.
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                    reference.data(), &written, plaintext.data(), len, aad.data(), aadLen, nullptr,
                    nonce.data(), key.data()),
                0);
      ASSERT_EQ(written, reference.size());

      Bytes ours;
      ASSERT_FALSE(XChaCha20Poly1305Seal(key, nonce, plaintext, aad, ours));
      // The construction has no randomness of its own, so with the same inputs the two libraries
      // must agree on each byte, tag included.
      ASSERT_EQ(Hex(ours), Hex(reference));

      // Opens libsodium's output, and the call below gives ours to libsodium, so the two opening
      // paths are checked as well as the sealing.
      auto opened = XChaCha20Poly1305Open(key, nonce, reference, aad);
      ASSERT_TRUE(opened.has_value()) << opened.error().Text();
      EXPECT_EQ(*opened, plaintext);
      Bytes back(len);
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &written, nullptr,
                                                           ours.data(), ours.size(), aad.data(),
                                                           aadLen, nonce.data(), key.data()),
                0);
      EXPECT_EQ(back, plaintext);
    }
  }
}

// Unlike the XChaCha20 seal, these functions return their own buffer. The 13-byte message gives 29
// bytes sealed, and the refusals below start from that good result and change one thing at a time.
TEST(AEAD, AES256GCMRoundTripAndRefusals) {
  const Bytes key = Repeat(0x33, kAESGCMKeyLen), nonce = Repeat(0x44, kAESGCMNonceLen);
  const Bytes aad = base::ToBytes("aad"), msg = base::ToBytes("channel frame");
  auto sealed = AES256GCMSeal(key, nonce, msg, aad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  ASSERT_EQ(sealed->size(), msg.size() + kAEADTagLen);
  auto opened = AES256GCMOpen(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(*opened, msg);

  Bytes tampered = *sealed;
  // Index 3 lies within the 13 ciphertext bytes, so this is altered data under an unaltered tag.
  tampered[3] ^= 0x04;
  auto bad = AES256GCMOpen(key, nonce, tampered, aad);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrAuthentication));

  // One byte short of a tag: it must come back as an authentication failure, as it does for
  // XChaCha20.
  auto shortInput = AES256GCMOpen(key, nonce, Bytes(15, 0), aad);
  ASSERT_FALSE(shortInput.has_value());
  EXPECT_TRUE(base::Is(shortInput.error(), ErrAuthentication));

  // Only 12-byte nonces are offered: other lengths change GCM's counter setup.
  for (size_t n : {0u, 8u, 16u}) {
    SCOPED_TRACE(n);
    auto s = AES256GCMSeal(key, Bytes(n, 0x44), msg, aad);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::Is(s.error(), ErrNonceLength));
    auto o = AES256GCMOpen(key, Bytes(n, 0x44), *sealed, aad);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(base::Is(o.error(), ErrNonceLength));
  }
  // Sixteen bytes would be a proper AES-128 key, but it must be refused and not select a weaker
  // cipher.
  auto shortKey = AES256GCMSeal(Bytes(16, 0x33), nonce, msg, aad);
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_TRUE(base::Is(shortKey.error(), ErrKeyLength));
}

// RFC 1320, appendix A.5.
TEST(Legacy, MD4RFC1320) {
  // The two longest messages, of 62 and 80 bytes, don't fit one 64-byte block with their padding,
  // so the state has to carry over into a second.
  struct Case {
    std::string_view msg, want;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(Hex(MD4(AsBytes(c.msg))), c.want);
  }
}

TEST(Legacy, MD5OfABC) { EXPECT_EQ(Hex(MD5(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72"); }

// RFC 2202, HMAC-MD5 test cases 1-7 (case 5 compared in full).
TEST(Legacy, HMACMD5RFC2202) {
  // Cases 6 and 7 have keys of 80 bytes, over MD5's 64-byte block, so the key is hashed first.
  // Case 7's data is longer than a block too.
  struct Case {
    const char* name;
    Bytes key, data;
    std::string_view want;
  } cases[] = {
      {"1", Repeat(0x0b, 16), base::ToBytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {"2", base::ToBytes("Jefe"), base::ToBytes("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {"3", Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"4", Range(0x01, 0x19), Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"5", Repeat(0x0c, 16), base::ToBytes("Test With Truncation"),
       "56461ef2342edc00f9bab995690efd4c"},
      {"6", Repeat(0xaa, 80),
       base::ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"7", Repeat(0xaa, 80),
       base::ToBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(HMACMD5(c.key, c.data)), c.want);
  }
}

// RFC 6229: the first 32 keystream bytes (offsets 0 and 16) for a 40-bit and
// a 128-bit key.
TEST(Legacy, RC4RFC6229) {
  struct Case {
    const char* name;
    Bytes key;
    std::string_view want;
  } cases[] = {
      {"40-bit", H("0102030405"),
       "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
      {"128-bit", Range(0x01, 0x10),
       "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RC4 XORs its keystream into the data, so 32 zero bytes come out as the keystream itself.
    const Bytes keystream = RC4(c.key, Bytes(32, 0));
    EXPECT_EQ(Hex(keystream), c.want);
    // The same keystream decrypts.
    EXPECT_EQ(RC4(c.key, keystream), Bytes(32, 0));
  }
}

// The legacy algorithms must not leak into the process-wide default
// context: only the private one may serve MD4 and RC4.
TEST(Legacy, DefaultContextStaysModern) {
  (void)MD4(AsBytes("load the legacy context first"));
  (void)RC4(Range(1, 16), Bytes(1, 0));
  // A null library context means the default one. The two calls above come first so that the
  // legacy provider is loaded by now; fetching before them would prove nothing.
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EXPECT_EQ(md4, nullptr);
  EXPECT_EQ(rc4, nullptr);
  // Freeing null does nothing in OpenSSL. The checks above are EXPECTs, so if a fetch did succeed
  // its object is still released.
  EVP_MD_free(md4);
  EVP_CIPHER_free(rc4);
  // The failed fetches leave entries in this thread's OpenSSL error queue, where later code could
  // take them for its own.
  ERR_clear_error();
}

TEST(Compare, ConstantTimeEqual) {
  const Bytes a = H("00112233445566778899");
  Bytes first = a, last = a;
  // Differences at the two ends catch a loop that starts late or stops early. Index 9 is the last
  // of the 10 bytes.
  first[0] ^= 1;
  last[9] ^= 0x80;
  struct Case {
    const char* name;
    Bytes x, y;
    bool want;
  } cases[] = {
      {"equal", a, a, true},
      {"both empty", {}, {}, true},
      {"first byte differs", a, first, false},
      {"last byte differs", a, last, false},
      {"prefix", a, Bytes(a.begin(), a.end() - 1), false},
      {"empty against non-empty", {}, a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.x, c.y), c.want);
    // Asked in both orders, because for unequal lengths either argument can be the shorter.
    EXPECT_EQ(ConstantTimeEqual(c.y, c.x), c.want);
  }
}

}  // namespace
}  // namespace velmorfs::crypto
