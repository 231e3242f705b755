/*
 * Draws a fresh key set of generation 3 for each test, writes it to a temporary folder where a
 * file is needed, and checks what can be read back or derived from it. The file tests pin the
 * mode, the refusal to overwrite and the error each kind of bad file gives. The derivation tests
 * compare answers between devices, and compare the store account with values worked out again
 * through the crypto functions, so both sides must agree on labels and salts.
 */
#include "key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "crypto/derive.h"
#include "crypto/mldsa65.h"
#include "crypto/suite.h"
#include "testing/fixed_random.h"
#include "testing/temp_dir.h"

namespace velmorfs::devkeys {
namespace {

using base::Bytes;

// Copies a view into an owned buffer, so that EXPECT_EQ compares contents and can print them on a
// mismatch.
Bytes toBytes(base::ByteView v) { return Bytes(v.begin(), v.end()); }

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("cles");
    // An empty container makes Nouveau draw one. Generation 3 differs from the field's default of
    // 1, so a reader that dropped the value would be caught.
    auto t = Nouveau(random_, {}, 3);
    ASSERT_TRUE(t);
    t_ = std::move(*t);
  }

  testing::TempDir dir_{"velmorfs-devkeys"};
  std::string path_;
  testing::FixedRandom random_{5};
  KeyFile t_;
};

TEST_F(KeyFileTest, WrittenWithMode0600AndReadBack) {
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(Ecrire(path_, t_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto back = Lire(path_);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Conteneur, t_.Conteneur);
  EXPECT_EQ(toBytes(back->ContainerKey.View()), toBytes(t_.ContainerKey.View()));
  EXPECT_EQ(back->Generation, 3u);
  EXPECT_EQ(toBytes(back->Salt.View()), toBytes(t_.Salt.View()));
  EXPECT_EQ(toBytes(back->Seed.View()), toBytes(t_.Seed.View()));
}

TEST_F(KeyFileTest, NeverReplacesAKeyFile) {
  ASSERT_FALSE(Ecrire(path_, t_));
  auto other = Nouveau(random_, {}, 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(base::Is(Ecrire(path_, *other), ErrFileExists));
  // Reading again shows that the refused write left the first key set in place, not merely that it
  // returned an error.
  EXPECT_EQ(Lire(path_)->Conteneur, t_.Conteneur);
}

TEST_F(KeyFileTest, RefusesLooserPermissions) {
  ASSERT_FALSE(Ecrire(path_, t_));
  struct Case {
    mode_t mode;
    bool ok;
  };
  // Only group and other bits matter: 0400 passes although the owner cannot write, while 0602
  // fails on a write bit alone.
  for (const Case& c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false},
                        Case{0660, false}, Case{0602, false}}) {
    // The trace prints the mode in decimal, so a failure for 0640 shows as 416.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    auto r = Lire(path_);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrFileMode)) << r.error().Text();
    }
  }
}

TEST_F(KeyFileTest, RefusesMalformedFiles) {
  // The lambda returns a value, which rules out ASSERT macros inside it; hence EXPECT_FALSE.
  const std::string good = [&] {
    EXPECT_FALSE(Ecrire(path_, t_));
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"another header", "velmorfs-devkeys 2" + good.substr(good.find('\n'))},
      {"line missing", good.substr(0, good.rfind("graine"))},
      {"short salt",
       [&] {
         std::string s = good;
         s.erase(s.find("sel ") + 4, 2);
         return s;
       }()},
      {"generation not a number",
       [&] {
         std::string s = good;
         s.replace(s.find("generation 3"), 12, "generation x");
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_.Join("mal");
    // Each case starts from a new file, and the inner scope closes the stream so that its content
    // is on disk before Lire opens it.
    std::filesystem::remove(p);
    {
      std::ofstream out(p);
      out << c.content;
    }
    // Without this the umask could leave the file readable by others, and Lire would answer
    // ErrFileMode instead of the ErrKeyFile expected below.
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    auto r = Lire(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrKeyFile)) << r.error().Text();
  }
}

TEST_F(KeyFileTest, EachDeviceGetsItsOwnSigningKey) {
  const Bytes a(32, 0xA1), b(32, 0xB2);
  auto ka = KeysFor(t_, a, "https://magasin.example");
  // Same device, different store address: the signing key must depend on the device and the key
  // file alone.
  auto ka2 = KeysFor(t_, a, "");
  auto kb = KeysFor(t_, b, "");
  ASSERT_TRUE(ka && ka2 && kb);
  EXPECT_EQ(toBytes(ka->ContainerKey.View()), toBytes(t_.ContainerKey.View()));
  EXPECT_EQ(toBytes(ka->Salt.View()), toBytes(t_.Salt.View()));
  EXPECT_EQ(ka->Generation, 3u);
  EXPECT_EQ(ka->StoreURL, "https://magasin.example");
  EXPECT_TRUE(crypto::MLDSA65PrivateKey::Decode(ka->SigningKey.View()));
  EXPECT_EQ(toBytes(ka->SigningKey.View()), toBytes(ka2->SigningKey.View()));
  EXPECT_NE(toBytes(ka->SigningKey.View()), toBytes(kb->SigningKey.View()));
  // The answer travels.
  EXPECT_TRUE(ka->Marshal());
}

TEST_F(KeyFileTest, SourceServesItsContainerOnlyAndLogsNoSecret) {
  base::LogCapture logs;
  auto source = Source(std::make_shared<const KeyFile>(std::move(t_)), "");
  junction::KeyRequest req{Bytes(32, 0), "poste", Bytes(32, 0xD1)};
  EXPECT_FALSE(source(req));

  auto fresh = Nouveau(random_, Bytes(32, 0x77), 1);
  ASSERT_TRUE(fresh);
  // The hex forms are taken now because the key set is moved into the source just below.
  const std::string secrets[] = {base::Hex(fresh->ContainerKey.View()),
                                 base::Hex(fresh->Salt.View()), base::Hex(fresh->Seed.View())};
  auto own = Source(std::make_shared<const KeyFile>(std::move(*fresh)), "");
  req.ContainerID = Bytes(32, 0x77);
  auto k = own(req);
  ASSERT_TRUE(k);
  // 4032 bytes is the size of an encoded ML-DSA-65 private key.
  EXPECT_EQ(k->SigningKey.size(), 4032u);
  const std::string text = logs.Text();
  // Proves that the capture saw the answer being logged; on an empty log the searches for secrets
  // below would pass without testing anything.
  EXPECT_NE(text.find("devkeys: cles remises"), std::string::npos);
  for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos);
  // A log line holding the whole key in hex would contain its first 64 digits, so searching for
  // those is enough.
  EXPECT_EQ(text.find(base::Hex(k->SigningKey.View()).substr(0, 64)), std::string::npos);
}

TEST_F(KeyFileTest, StoreAccountNamesEachDeviceAsTheDaemonDoes) {
  const Bytes d1(32, 0x01), d2(32, 0x02);
  auto text = StoreAccount(t_, {d1, d2}, d2);
  ASSERT_TRUE(text) << text.error().Text();
  const auto j = nlohmann::json::parse(*text);
  const crypto::Suite& suite = crypto::DefaultSuite();
  EXPECT_EQ(j["container"], base::Hex(t_.Conteneur));
  EXPECT_EQ(j["generation"], 3u);
  // Derived here from the key set itself, so the account must carry the same capability key as
  // anyone holding the container key and salt computes.
  auto cap = crypto::DeriveCapabilityKey(suite, t_.ContainerKey.View(), t_.Salt.View());
  ASSERT_TRUE(cap);
  EXPECT_EQ(j["capability_key"], base::Hex(*cap));
  ASSERT_EQ(j["devices"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // What the daemon of that device derives from its key answer.
    auto k = KeysFor(t_, i == 0 ? d1 : d2, "");
    ASSERT_TRUE(k);
    auto key = crypto::MLDSA65PrivateKey::Decode(k->SigningKey.View());
    ASSERT_TRUE(key);
    auto pseudonym =
        crypto::DerivePseudonym(suite, k->ContainerKey.View(), k->Salt.View(), key->PublicKey());
    ASSERT_TRUE(pseudonym);
    EXPECT_EQ(j["devices"][i]["pseudonym"], base::Hex(*pseudonym));
    EXPECT_EQ(j["devices"][i]["public_key"], base::Hex(key->PublicKey()));
    EXPECT_EQ(j["devices"][i]["manager"], i == 1);
  }
  // A manager that is not among the devices is refused.
  EXPECT_FALSE(StoreAccount(t_, {d1}, d2));
  // A device identifier of 31 bytes is one short of the required 32.
  EXPECT_FALSE(StoreAccount(t_, {Bytes(31, 1)}, {}));

  const std::string out = dir_.Join("comptes.json");
  { std::ofstream(out) << "old"; }
  ::chmod(out.c_str(), 0644);
  ASSERT_FALSE(WriteStoreAccount(out, *text));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The older file was 0644, so replacing it must also tighten the mode, not keep the one it
  // finds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *text);
}

}  // namespace
}  // namespace velmorfs::devkeys
