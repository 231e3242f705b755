/*
 * Pins the derivation functions to fixed outputs and checks the rules around them. A shared
 * fixture supplies one key, salt and public key; table-driven tests then compare outputs with
 * stored hex, domain lengths with their labels, and pairs of derivations that differ in one input.
 * Further tests cover the info layout, the errors for wrong field widths and the salt checks. The
 * stored outputs depend on the fixture's byte patterns, so changing those patterns invalidates
 * them.
 */
#include "crypto/derive.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crypto/errors.h"
#include "crypto/primitives.h"

namespace velmorfs::crypto {
namespace {

using base::Hex;

// The inputs are simple patterns rather than random bytes, so another implementation can rebuild
// them and reproduce the stored outputs. GoogleTest makes a new fixture for each test, so no test
// sees another's changes.
class DeriveTest : public ::testing::Test {
 protected:
  DeriveTest() {
    for (size_t i = 0; i < containerKey_.size(); ++i) containerKey_[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < salt_.size(); ++i) salt_[i] = static_cast<uint8_t>(0x40 + i);
    for (size_t i = 0; i < publicKey_.size(); ++i) {
      // The cast keeps the value modulo 256: i = 36 gives 255, and i = 37 gives 262, stored as 6.
      publicKey_[i] = static_cast<uint8_t>(i * 7 + 3);
    }
  }

  // The expectations below need this suite to have a 32-byte salt and a 32-byte KDF output;
  // another size makes the derivations return errors.
  const Suite& s_ = DefaultSuite();
  Bytes containerKey_ = Bytes(32);
  Bytes salt_ = Bytes(32);
  // Only the SHA-384 digest of these bytes enters the info string, so their number does not affect
  // its length.
  Bytes publicKey_ = Bytes(1952);
};

// Every derivation with one salt, so the salt rules can be checked on each.
struct Derivation {
  const char* name;
  // The salt is the one free argument; the lambda stored here fixes the key and the fields. It
  // captures by reference, so it must not outlive the test that builds it.
  std::function<base::Result<Derived>(ByteView salt)> run;
};

// Outputs computed independently (HKDF written out over HMAC-SHA-256, info
// = label || 0x00 || fields) for the fixture's key 00..1f, salt 40..5f and
// public key bytes i*7+3. They pin the labels, the info layout and the roles
// of key and salt: a change here makes every existing container unreadable.
TEST_F(DeriveTest, KnownOutputs) {
  // The derivations run while this table is being built, and the loop only inspects their results.
  // Wrap, block and dirindex get the container key where real use passes a tree or file key; the
  // functions treat it as plain input bytes, so the outputs still pin their labels and layout.
  struct Case {
    const char* name;
    base::Result<Derived> got;
    std::string_view want;
  } cases[] = {
      {"tree", DeriveTreeKey(s_, containerKey_, salt_, 7),
       "52dce2e96dc294e69774469977188e837aa54de8979233b28ba18fb527999eab"},
      {"wrap", DeriveFileWrapKey(s_, containerKey_, salt_, 1234),
       "1d6980bc57bd7f9d69bd512d9764f005b47add9b09116b5a713675ce68569606"},
      {"block", DeriveBlockKey(s_, containerKey_, salt_, 1234, 5, 9),
       "4881903edcb0167314909b575afde50a9562eea4231fd851a00a7b7456bc7fd6"},
      {"dirindex", DeriveDirIndexKey(s_, containerKey_, salt_, 42),
       "faf844f29bf755a0b3db3b7f3df741a9c884a6b474347d710fd24aa425f761f8"},
      {"mailbox", DeriveMailbox(s_, containerKey_, salt_),
       "8c82c093d2ef4f0aeeb669044021b3d2940032ccbb860e43b4e775c28eb1e930"},
      {"capability", DeriveCapabilityKey(s_, containerKey_, salt_),
       "dc44d28b071350a481e00d6cdb01efe69a29ec47ad686cc5e314a943fb943350"},
      {"pseudonym", DerivePseudonym(s_, containerKey_, salt_, publicKey_),
       "33990b1a86c01d3275455da1905acbe5c9add38fc37ffc72652e3e781cbc6ab6"},
      {"journalref", DeriveJournalRef(s_, containerKey_, salt_, publicKey_),
       "948f4f656396f733ec578dc71ba239b81b99679dda09dfa5904a49ecdb500471"},
      {"leasestable", DeriveLeaseStable(s_, salt_, 1234),
       "d83790db332d7bc00da517b94adb2128545de61cba61d79d61c1c152ad0d637b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
    // an error.
    ASSERT_TRUE(c.got.has_value()) << c.got.error().Text();
    EXPECT_EQ(Hex(*c.got), c.want);
  }
}

// The widths and totals are written out again here, so an edit to a domain's label or InfoLen has
// to be matched by a deliberate edit of this table.
TEST_F(DeriveTest, DomainsHaveDistinctLabelsAndConsistentLengths) {
  struct Case {
    const Domain& d;
    size_t fieldsWidth;
    int64_t infoLen;
  } cases[] = {
      {DomainTree, 8, 30},       {DomainWrap, 8, 31},        {DomainBlock, 24, 47},
      {DomainDirIndex, 8, 31},   {DomainMailbox, 0, 31},     {DomainCapability, 0, 34},
      {DomainPseudonym, 48, 78}, {DomainJournalRef, 48, 82}, {DomainLeaseStable, 8, 34},
  };
  std::set<std::string_view> labels;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.Name);
    EXPECT_EQ(c.d.InfoLen, c.infoLen);
    // Recomputes the length from the label itself: mailbox is 30 + 1 + 0 = 31, and pseudonym is 29
    // + 1 + 48 = 78.
    EXPECT_EQ(static_cast<int64_t>(c.d.Label.size() + 1 + c.fieldsWidth), c.d.InfoLen);
    EXPECT_TRUE(c.d.Label.starts_with("velmorfs.")) << c.d.Label;
    // insert reports false in second for a label already in the set. Wrap and dirindex both have
    // 31 bytes of info with one 8-byte field, so only the label keeps their keys apart.
    EXPECT_TRUE(labels.insert(c.d.Label).second) << "label used twice: " << c.d.Label;
  }
}

TEST(BuildInfo, LayoutIsLabelZeroFields) {
  // The first field has eight different bytes, so a swapped byte order would show. The 9 and the 0
  // show that small values still take the full 8 bytes.
  auto info = BuildInfo(DomainBlock, {U64(0x0102030405060708), U64(9), U64(0)});
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  const std::string want = Hex(base::AsBytes("velmorfs.block-key.v01")) + "00" +
                           "0102030405060708" + "0000000000000009" + "0000000000000000";
  EXPECT_EQ(Hex(*info), want);
  EXPECT_EQ(static_cast<int64_t>(info->size()), DomainBlock.InfoLen);
}

TEST(BuildInfo, WrongFieldWidthNamesDomainAndLengths) {
  // One field is missing: 22 + 1 + 16 = 39 bytes against 47.
  auto info = BuildInfo(DomainBlock, {U64(1), U64(2)});
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(base::Is(info.error(), ErrInfoLength));
  // The whole text is compared, so the message must keep the domain's name and both lengths.
  EXPECT_EQ(info.error().Text(),
            "crypto: longueur de champ info non conforme: domaine block, 39 octets, attendu 47");

  // The opposite case, a field given to a domain that takes none: 30 + 1 + 8 = 39 bytes against
  // 31.
  auto tooLong = BuildInfo(DomainMailbox, {U64(1)});
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(base::Is(tooLong.error(), ErrInfoLength));
}

TEST_F(DeriveTest, DeterministicAndSensitiveToEveryInput) {
  Bytes otherKey = containerKey_;
  // One bit is flipped in the last byte of the key, and below in the first byte of the salt and
  // the last byte of the public key, so an input cut short at its end would be noticed for the two
  // keys.
  otherKey[31] ^= 0x01;
  Bytes otherSalt = salt_;
  otherSalt[0] ^= 0x01;
  Bytes otherPub = publicKey_;
  otherPub[1951] ^= 0x01;

  auto block = [&](ByteView key, ByteView salt, uint64_t node, uint64_t index, uint64_t gen) {
    return DeriveBlockKey(s_, key, salt, node, index, gen);
  };
  struct Case {
    const char* name;
    // Functions rather than results, so that the loop can run base twice and compare the two
    // outputs.
    std::function<base::Result<Derived>()> base, changed;
  } cases[] = {
      {"tree generation", [&] { return DeriveTreeKey(s_, containerKey_, salt_, 3); },
       [&] { return DeriveTreeKey(s_, containerKey_, salt_, 4); }},
      {"tree container key", [&] { return DeriveTreeKey(s_, containerKey_, salt_, 3); },
       [&] { return DeriveTreeKey(s_, otherKey, salt_, 3); }},
      {"tree salt", [&] { return DeriveTreeKey(s_, containerKey_, salt_, 3); },
       [&] { return DeriveTreeKey(s_, containerKey_, otherSalt, 3); }},
      {"wrap node", [&] { return DeriveFileWrapKey(s_, containerKey_, salt_, 10); },
       [&] { return DeriveFileWrapKey(s_, containerKey_, salt_, 11); }},
      {"block node", [&] { return block(containerKey_, salt_, 10, 2, 1); },
       [&] { return block(containerKey_, salt_, 11, 2, 1); }},
      {"block index", [&] { return block(containerKey_, salt_, 10, 2, 1); },
       [&] { return block(containerKey_, salt_, 10, 3, 1); }},
      {"block generation", [&] { return block(containerKey_, salt_, 10, 2, 1); },
       [&] { return block(containerKey_, salt_, 10, 2, 2); }},
      {"block fields are not interchangeable", [&] { return block(containerKey_, salt_, 1, 2, 3); },
       [&] { return block(containerKey_, salt_, 3, 2, 1); }},
      {"block file key", [&] { return block(containerKey_, salt_, 10, 2, 1); },
       [&] { return block(otherKey, salt_, 10, 2, 1); }},
      {"dirindex node", [&] { return DeriveDirIndexKey(s_, containerKey_, salt_, 10); },
       [&] { return DeriveDirIndexKey(s_, containerKey_, salt_, 11); }},
      {"wrap against dirindex (same fields, other label)",
       [&] { return DeriveFileWrapKey(s_, containerKey_, salt_, 10); },
       [&] { return DeriveDirIndexKey(s_, containerKey_, salt_, 10); }},
      {"mailbox against capability", [&] { return DeriveMailbox(s_, containerKey_, salt_); },
       [&] { return DeriveCapabilityKey(s_, containerKey_, salt_); }},
      {"mailbox container key", [&] { return DeriveMailbox(s_, containerKey_, salt_); },
       [&] { return DeriveMailbox(s_, otherKey, salt_); }},
      {"pseudonym against journalref",
       [&] { return DerivePseudonym(s_, containerKey_, salt_, publicKey_); },
       [&] { return DeriveJournalRef(s_, containerKey_, salt_, publicKey_); }},
      {"pseudonym public key",
       [&] { return DerivePseudonym(s_, containerKey_, salt_, publicKey_); },
       [&] { return DerivePseudonym(s_, containerKey_, salt_, otherPub); }},
      {"journalref public key",
       [&] { return DeriveJournalRef(s_, containerKey_, salt_, publicKey_); },
       [&] { return DeriveJournalRef(s_, containerKey_, salt_, otherPub); }},
      {"leasestable node", [&] { return DeriveLeaseStable(s_, salt_, 10); },
       [&] { return DeriveLeaseStable(s_, salt_, 11); }},
      {"leasestable salt", [&] { return DeriveLeaseStable(s_, salt_, 10); },
       [&] { return DeriveLeaseStable(s_, otherSalt, 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // a1 and a2 come from identical inputs and must agree; b differs in one input, in the order of
    // the fields or in the domain, and must not.
    auto a1 = c.base(), a2 = c.base(), b = c.changed();
    ASSERT_TRUE(a1.has_value() && a2.has_value() && b.has_value());
    EXPECT_EQ(*a1, *a2);
    EXPECT_NE(*a1, *b);
  }
}

TEST_F(DeriveTest, SaltRulesOnEveryDerivation) {
  // DeriveLeaseStable is absent because it takes no separate salt: it fills that place itself with
  // a hash of its label.
  const std::vector<Derivation> derivations = {
      {"tree", [&](ByteView s) { return DeriveTreeKey(s_, containerKey_, s, 1); }},
      {"wrap", [&](ByteView s) { return DeriveFileWrapKey(s_, containerKey_, s, 1); }},
      {"block", [&](ByteView s) { return DeriveBlockKey(s_, containerKey_, s, 1, 2, 3); }},
      {"dirindex", [&](ByteView s) { return DeriveDirIndexKey(s_, containerKey_, s, 1); }},
      {"mailbox", [&](ByteView s) { return DeriveMailbox(s_, containerKey_, s); }},
      {"capability", [&](ByteView s) { return DeriveCapabilityKey(s_, containerKey_, s); }},
      {"pseudonym", [&](ByteView s) { return DerivePseudonym(s_, containerKey_, s, publicKey_); }},
      {"journalref",
       [&](ByteView s) { return DeriveJournalRef(s_, containerKey_, s, publicKey_); }},
  };
  // Guards the zero test against looking at only part of the salt: 31 zero bytes followed by 0x01
  // must be accepted.
  Bytes lastOnly(32, 0);
  lastOnly[31] = 0x01;
  struct Case {
    const char* name;
    Bytes salt;
    // Points at the shared error value, which base::Is looks for in the returned error; length
    // errors carry extra text around it.
    const base::Error* want;  // null: accepted
    const char* text;
  } cases[] = {
      {"31 bytes", Bytes(31, 0x5a), &ErrSaltLength,
       "crypto: longueur de sel non conforme: 31 octets, attendu 32"},
      {"33 bytes", Bytes(33, 0x5a), &ErrSaltLength,
       "crypto: longueur de sel non conforme: 33 octets, attendu 32"},
      {"empty", Bytes{}, &ErrSaltLength,
       "crypto: longueur de sel non conforme: 0 octets, attendu 32"},
      // The length is checked before the content.
      {"31 zero bytes", Bytes(31, 0), &ErrSaltLength,
       "crypto: longueur de sel non conforme: 31 octets, attendu 32"},
      {"32 zero bytes", Bytes(32, 0), &ErrNullSalt, "crypto: sel absent ou nul"},
      {"only the last byte set", lastOnly, nullptr, ""},
  };
  // Eight derivations by six salts give 48 combinations, and the trace names the pair that failed.
  for (const auto& d : derivations) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ", salt " + c.name);
      auto got = d.run(c.salt);
      if (c.want == nullptr) {
        EXPECT_TRUE(got.has_value()) << got.error().Text();
        // An accepted salt has no error to examine, so the checks below are skipped.
        continue;
      }
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.want));
      // The exact text also shows which check answered: 31 zero bytes must give the length
      // message, 32 zero bytes the null-salt one.
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST(U64, BigEndian) {
  // Eight distinct bytes reveal any reordering, and the maximum value below shows that no high
  // bits are lost.
  EXPECT_EQ(Hex(U64(0x0102030405060708)), "0102030405060708");
  EXPECT_EQ(Hex(U64(UINT64_MAX)), "ffffffffffffffff");
}

}  // namespace
}  // namespace velmorfs::crypto
