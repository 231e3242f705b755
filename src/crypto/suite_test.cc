/*
 * Pins the suite record field by field, checks that lookup accepts its identifier and refuses
 * others, and tries the envelope rule on altered sizes. The sizes are written out as literals
 * rather than taken from the code, so a change to the record that would alter the on-store formats
 * fails here.
 */
#include "crypto/suite.h"

#include <gtest/gtest.h>

#include "crypto/errors.h"

namespace velmorfs::crypto {
namespace {

TEST(Suite, LookupOfTheRegisteredSuite) {
  auto s = LookupSuite(0x41);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Compares addresses, not contents: a lookup that returned an equal copy would fail.
  EXPECT_EQ(*s, &DefaultSuite()) << "one process-wide record";
  const Suite& r = **s;
  EXPECT_EQ(r.ID, 0x41);
  EXPECT_EQ(r.KeyLen, 32);
  EXPECT_EQ(r.NonceLen, 24);
  EXPECT_EQ(r.TagLen, 16);
  EXPECT_EQ(r.AddressLen, 48);
  EXPECT_EQ(r.KDFOutLen, 32);
  EXPECT_EQ(r.SignatureLen, 3309);
  EXPECT_EQ(r.SignaturePubLen, 1952);
  EXPECT_EQ(r.SignaturePrivLen, 4032);
  EXPECT_EQ(r.KEMCiphertextLen, 1088);
  EXPECT_EQ(r.KEMPubLen, 1184);
  EXPECT_EQ(r.KEMPrivLen, 2400);
  EXPECT_EQ(r.SaltLen, 32);
  EXPECT_EQ(r.Argon2MemoryKiB, 65536u);
  EXPECT_EQ(r.Argon2TimeCost, 3u);
  EXPECT_EQ(r.Argon2Parallelism, 1);
  EXPECT_EQ(r.Argon2OutLen, 32);
  EXPECT_TRUE(r.EnvelopeFits());
}

TEST(Suite, UnknownIdentifiersAreRefusedWithTheirValue) {
  struct Case {
    SuiteID id;
    const char* text;
  } cases[] = {
      {0x00, "crypto: identifiant de suite inconnu: 0x00"},
      {0xFF, "crypto: identifiant de suite inconnu: 0xFF"},
      {0x0A, "crypto: identifiant de suite inconnu: 0x0A"},
      {0x40, "crypto: identifiant de suite inconnu: 0x40"},
      {0x42, "crypto: identifiant de suite inconnu: 0x42"},
      {0xab, "crypto: identifiant de suite inconnu: 0xAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = LookupSuite(c.id);
    ASSERT_FALSE(s.has_value());
    // The error must still match ErrUnknownSuite after the identifier was added to its text.
    EXPECT_TRUE(base::Is(s.error(), ErrUnknownSuite));
    EXPECT_EQ(s.error().Text(), c.text);
  }
}

TEST(Suite, EnvelopeFitsOnlyWhenNonceAndTagMakeForty) {
  struct Case {
    const char* name;
    int64_t nonce, tag;
    bool want;
  } cases[] = {
      {"12-byte nonce", 12, 16, false},
      {"short tag", 24, 15, false},
      {"long tag", 24, 32, false},
      {"other split of forty", 28, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that altering the sizes leaves the process-wide record as it was for other tests.
    Suite s = DefaultSuite();
    s.NonceLen = c.nonce;
    s.TagLen = c.tag;
    // Only the sum counts: 28 + 12 passes like 24 + 16, while 24 + 15 = 39 does not.
    EXPECT_EQ(s.EnvelopeFits(), c.want);
  }
}

}  // namespace
}  // namespace velmorfs::crypto
