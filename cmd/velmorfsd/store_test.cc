/*
 * Tests the authoriser built from a key answer and the choice between local and remote store.
 * Helpers make key answers that differ only in the signing key, with fixed seeds so that runs
 * repeat exactly. The authoriser tests go from a wrong length, through a damaged key, to a working
 * signature; the store tests use a fixture that builds a valid authoriser first and collects the
 * announced lines.
 */
#include "velmorfsd/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "crypto/derive.h"
#include "crypto/errors.h"
#include "crypto/mldsa65.h"
#include "store/errors.h"
#include "store/remote.h"
#include "testing/fixed_random.h"
#include "testing/temp_dir.h"
#include "velmorfsd/errors.h"

namespace velmorfs::velmorfsd {
namespace {

const base::Bytes kContainer(32, 0xC1);

// A one-byte pattern is enough to tell devices apart: different values give different key pairs.
base::Bytes seed(uint8_t v) { return base::Bytes(crypto::kMLDSA65SeedLen, v); }

// Container key, salt and generation are the same for each caller, so a difference in outcome can
// only come from the signing key.
junction::KeyResponse keysWith(base::Secret signature) {
  junction::KeyResponse k;
  k.ContainerKey = base::Secret(base::Bytes(32, 0x11));
  k.Generation = 7;
  k.Salt = base::Secret(base::Bytes(32, 0x22));
  k.SigningKey = std::move(signature);
  return k;
}

// The private key is put in its encoded form, the one construireAutorisation expects, not as the
// seed.
junction::KeyResponse validKeys() {
  auto key = crypto::MLDSA65PrivateKey::FromSeed(seed(0x33));
  EXPECT_TRUE(key.has_value());
  return keysWith(key->Encode());
}

TEST(ConstruireAutorisationTest, RefusesASigningKeyOfAnotherLengthBeforeAnyDerivation) {
  testing::FixedRandom random;
  // One byte short, one byte long and empty: the check is for equality with 4032, not for a
  // minimum.
  for (const size_t n : {size_t{4031}, size_t{4033}, size_t{0}}) {
    SCOPED_TRACE(n);
    auto a = construireAutorisation(
        crypto::DefaultSuite(), keysWith(base::Secret(base::Bytes(n, 0x44))), kContainer, random);
    ASSERT_FALSE(a.has_value());
    // The length message itself shows that the check came first, since decoding or a derivation
    // would fail with a different prefix.
    EXPECT_EQ(a.error().Text(),
              "cle de signature de " + std::to_string(n) + " octets, la suite en attend 4032");
  }
}

TEST(ConstruireAutorisationTest, RefusesAnUnreadableSigningKey) {
  testing::FixedRandom random;
  // A copy is needed because the key answer is a temporary that is gone after this statement.
  base::Secret damaged = validKeys().SigningKey.Copy();
  // tr (bytes 64-127) must be the hash of the key's own public key.
  damaged.Mutable()[70] ^= 0xFF;
  auto a = construireAutorisation(crypto::DefaultSuite(), keysWith(std::move(damaged)), kContainer,
                                  random);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Text().starts_with("cle de signature illisible: ")) << a.error().Text();
  // The cause must survive the added prefix, so that callers can still test for the crypto error
  // itself.
  EXPECT_TRUE(base::Is(a.error(), crypto::ErrMalformedMLDSAKey));
}

TEST(ConstruireAutorisationTest, BuildsTheDevicesAuthoriser) {
  testing::FixedRandom random;
  const junction::KeyResponse keys = validKeys();
  auto a = construireAutorisation(crypto::DefaultSuite(), keys, kContainer, random);
  ASSERT_TRUE(a.has_value()) << a.error().Text();

  // The expected values are worked out separately from the same key answer, so a mix-up of
  // container key, salt or public key in the code would show.
  auto key = crypto::MLDSA65PrivateKey::Decode(keys.SigningKey.View());
  ASSERT_TRUE(key.has_value());
  const base::ByteView publicKey = key->PublicKey();
  EXPECT_EQ((*a)->PublicKey(), base::Bytes(publicKey.begin(), publicKey.end()));
  auto pseudonym = crypto::DerivePseudonym(crypto::DefaultSuite(), keys.ContainerKey.View(),
                                           keys.Salt.View(), publicKey);
  ASSERT_TRUE(pseudonym.has_value());
  EXPECT_EQ((*a)->Pseudonym(), base::Bytes(pseudonym->begin(), pseudonym->end()));

  // Superblocks it signs, it recognises; another device's it does not.
  const base::Bytes signedBytes(216, 0x5A);
  auto sig = (*a)->SignerSuperbloc(signedBytes);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE((*a)->VerifierSuperbloc(signedBytes, *sig));
  auto other = crypto::MLDSA65PrivateKey::FromSeed(seed(0x34));
  ASSERT_TRUE(other.has_value());
  // The second authoriser shares the container, container key and salt with the first, so its
  // rejection of the signature rests on the signing key alone.
  auto b =
      construireAutorisation(crypto::DefaultSuite(), keysWith(other->Encode()), kContainer, random);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE((*b)->VerifierSuperbloc(signedBytes, *sig));
}

class OuvrirMagasinTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the test body be skipped, so the tests may use the authoriser
  // without checking it.
  void SetUp() override {
    auto a = construireAutorisation(crypto::DefaultSuite(), validKeys(), kContainer, random_);
    ASSERT_TRUE(a.has_value());
    authorization_ = std::move(*a);
  }

  // Fills in the fixture's authoriser and a writer that stores the lines, leaving each test to
  // choose path, address and permission.
  base::Result<std::unique_ptr<store::Store>> openFile(const std::string& local,
                                                       std::string_view address, bool plain) {
    return ouvrirMagasin(local, address, *authorization_, plain,
                         [this](std::string_view l) { lines_.emplace_back(l); });
  }

  testing::TempDir dir_{"velmorfsd-magasin"};
  // Declared before the authoriser, which holds its address, and therefore destroyed after it.
  testing::FixedRandom random_;
  std::unique_ptr<authz::Authorizer> authorization_;
  std::vector<std::string> lines_;
};

TEST_F(OuvrirMagasinTest, ALocalPathWinsOverAnyAddress) {
  const std::string local = dir_.Join("a/magasin");
  // Not even a cleartext address without -insecure is looked at.
  auto st = openFile(local, "http://magasin.exemple", false);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(lines_.empty());
  // The directory did not exist before, so opening a local store also creates it, parents
  // included.
  EXPECT_TRUE(std::filesystem::is_directory(local));
  // A blank container: its root reference does not exist yet.
  auto r = (*st)->Read(base::Background(), kContainer);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrReferenceNotFound));
}

TEST_F(OuvrirMagasinTest, ALocalPathThatCannotBeMade) {
  const std::string file = dir_.Join("fichier");
  std::ofstream(file) << "x";
  // A path below a regular file can never become a directory, which makes the failure certain
  // whatever rights the test runs with.
  auto st = openFile(file + "/magasin", "", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("magasin local: ")) << st.error().Text();
}

TEST_F(OuvrirMagasinTest, ACleartextAddressNeedsInsecure) {
  auto st = openFile("", "http://magasin.exemple:8080", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "le magasin http://magasin.exemple:8080 est en clair et -insecure n est pas pose — "
            "SPEC-00500 §2.2 impose TLS 1.3");
  // The refusal comes before the announcement, so no line may claim that the store was joined.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(OuvrirMagasinTest, AnEmptyAddressIsRefusedByTheRemoteStore) {
  // An empty local path means that none was given, so the call goes on to the address; the empty
  // address is then refused by the remote store, whose own error stays recognisable under the
  // prefix.
  auto st = openFile("", "", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), store::ErrEmptyBaseURL));
  EXPECT_EQ(st.error().Text(), "magasin distant: store: BaseURL vide");
}

TEST_F(OuvrirMagasinTest, RemoteAddressesReachTheRemoteStore) {
  struct Case {
    std::string address;
    bool plain;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"http://magasin.exemple",
       true,
       {"velmorfsd: magasin joint EN CLAIR — developpement uniquement"}},
      {"https://magasin.exemple", false, {}},
      // The scheme is compared exactly, in lower case.
      {"HTTP://magasin.exemple", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The list belongs to the fixture and would otherwise carry the first row's announcement into
    // the next.
    lines_.clear();
    auto st = openFile("", c.address, c.plain);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // The result is typed as the base class, so the cast is what proves that the remote store was
    // chosen.
    EXPECT_NE(dynamic_cast<store::Remote*>(st->get()), nullptr);
    EXPECT_EQ(lines_, c.lines);
  }
}

}  // namespace
}  // namespace velmorfs::velmorfsd
