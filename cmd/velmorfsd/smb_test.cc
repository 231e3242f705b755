/*
 * Checks the share name rules on a table, then starts real SMB servers on the loopback over a
 * mounted test volume. Fixed random bytes make the account and password predictable, so the
 * launcher's lines can be compared whole. The writers append to plain lists without a lock: the
 * output lines are written during the start itself, and the error list is read only after Fermer
 * has waited for the serving task.
 */
#include "velmorfsd/smb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/sysrand/sysrand.h"
#include "testing/given_random.h"
#include "testing/volume/volume_fixture.h"

namespace velmorfs::velmorfsd {
namespace {

TEST(AssainirPartage, Cases) {
  struct Case {
    const char* name;
    std::string display;
    std::string share;
  };
  // The strings are UTF-8, so an accented letter is two bytes and both must go. In the second row
  // the space before it still becomes a dash, which leaves one at the end.
  const Case cases[] = {
      {"two words", "Mes Documents", "Mes-Documents"},
      {"an accented letter dropped", "Mes Documents é", "Mes-Documents-"},
      {"kept as they are", "a-b_C9", "a-b_C9"},
      {"punctuation dropped", "l'ete: 2025/26!", "lete-202526"},
      {"empty", "", "velmor"},
      {"only dropped characters", "ééé/€", "velmor"},
      {"100 letters give the first 64", std::string(64, 'a') + std::string(36, 'b'),
       std::string(64, 'a')},
      {"64 kept after dropped ones", "é" + std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assainirPartage(c.display), c.share);
  }
}

class DemarrerSMBTest : public ::testing::Test {
 protected:
  // vol_ is declared after f_, so the fixture exists when it mounts the volume and is still there
  // when the volume goes.
  DemarrerSMBTest() : vol_(f_.Mount()) {}
  ~DemarrerSMBTest() override { (void)vol_->Close(base::Background()); }

  LineWriter output() {
    return [this](std::string_view l) { lines_.emplace_back(l); };
  }
  LineWriter errors() {
    return [this](std::string_view l) { errors_.emplace_back(l); };
  }
  testing::VolumeFixture f_;
  std::shared_ptr<volume::Volume> vol_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
};

TEST_F(DemarrerSMBTest, LinesInOrderWithThePortAndNoPasswordInTheMountLine) {
  // The password's 32 bytes, then the account's 16.
  base::Bytes draws(32, 0xAB);
  // The order of the draws is part of what is tested: swapped, the two values would land in each
  // other's lines.
  draws.insert(draws.end(), 16, 0x01);
  testing::GivenRandom random(draws);
  random.Give(base::Bytes(16, 0x77));  // the server's GUID
  auto [stop, cancel] = base::WithCancel(base::Background());
  // Port 0 lets the system pick a free port, so the expected lines are built from the port the
  // server reports.
  auto s = demarrerSMB(stop, "127.0.0.1:0", vol_, "Mes Documents é", random, output(), errors());
  ASSERT_TRUE(s) << s.error().Text();
  const uint16_t port = (*s)->Port();
  ASSERT_NE(port, 0);
  const std::string count = "velmor-" + base::Hex(base::Bytes(16, 0x01));
  const std::string secret = base::Hex(base::Bytes(32, 0xAB));
  const std::vector<std::string> expected = {
      "velmorfsd: smb-partage Mes-Documents-",
      "velmorfsd: smb-compte " + count,
      "velmorfsd: smb-port " + std::to_string(port),
      "velmorfsd: smb-secret " + secret,
      "velmorfsd: monter avec",
      "  mount_smbfs -o soft \"//VELMOR;" + count + ":<smb-secret>@127.0.0.1:" +
          std::to_string(port) + "/Mes-Documents-\" <point de montage>",
  };
  EXPECT_EQ(lines_, expected);
  // Compares with the real password, so it would also catch one printed in place of the
  // placeholder.
  EXPECT_EQ(lines_.back().find(secret), std::string::npos);
  cancel();
  (*s)->Fermer();
  EXPECT_TRUE(errors_.empty());
}

TEST_F(DemarrerSMBTest, TwoStartsDrawDifferentAccountsAndPasswords) {
  crypto::sysrand::Source random;
  for (int i = 0; i < 2; ++i) {
    // Each server is destroyed at the end of its turn, which closes it and clears its hooks on the
    // volume the next one shares.
    auto s = demarrerSMB(base::Background(), "127.0.0.1:0", vol_, "v", random, output(), errors());
    ASSERT_TRUE(s) << s.error().Text();
  }
  // A start writes six lines, so the second start's account is at 1 + 6 = 7 and its password at 3
  // + 6 = 9.
  ASSERT_EQ(lines_.size(), 12u);
  EXPECT_NE(lines_[1], lines_[7]);  // smb-count
  EXPECT_NE(lines_[3], lines_[9]);  // smb-secret
  // Different values of equal length: 16 random bytes always make 32 hexadecimal digits.
  EXPECT_EQ(lines_[1].size(), lines_[7].size());
}

TEST_F(DemarrerSMBTest, AnAddressOutsideTheLoopbackFailsTheStart) {
  // The credentials are drawn before the address is examined, so even this failing start needs 32
  // + 16 = 48 bytes from the source.
  testing::GivenRandom random(base::Bytes(64, 0x11));
  auto s = demarrerSMB(base::Background(), "0.0.0.0:445", vol_, "", random, output(), errors());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "serveur SMB: smb: ecoute sur 0.0.0.0 refusee — boucle locale exclusivement");
  // Nothing may be announced, neither password nor port, for a server that never listened.
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace velmorfs::velmorfsd
