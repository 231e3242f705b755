// devkeys as a program: it starts a stand-in daemon with the session on
// its standard input, serves its key channel and passes its output through.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "key_file.h"
#include "testing/built_programs.h"
#include "testing/fixed_random.h"
#include "testing/temp_dir.h"

namespace velmorfs::devkeys {
namespace {

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

class DevkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyfile_ = dir_.Join("cles");
    socket_ = dir_.Join("etat/keyjunction.sock");
  }

  // Runs a command line through the shell; standard error goes to a file.
  Output run(const std::string& command) {
    const std::string errPath = dir_.Join("stderr");
    Output s;
    FILE* p = ::popen((command + " 2>" + errPath).c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.out.append(buf, n);
    const int w = ::pclose(p);
    s.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    std::ifstream e(errPath);
    s.err.assign(std::istreambuf_iterator<char>(e), {});
    return s;
  }

  std::string serve(const std::string& container, const std::string& device) {
    return std::string(DEVKEYS_BIN) + " run -keyfile " + keyfile_ + " -keys " + socket_ + " -- " +
           STAND_IN_DAEMON_BIN + " " + socket_ + " " + container + " " + device;
  }

  testing::TempDir dir_{"velmorfs-devkeys"};
  std::string keyfile_;
  std::string socket_;
};

TEST_F(DevkeysTest, InitThenServeTheDaemon) {
  const Output init =
      run(std::string(DEVKEYS_BIN) + " init -keyfile " + keyfile_ + " -generation 3");
  ASSERT_EQ(init.status, 0) << init.err;
  ASSERT_EQ(init.out.size(), 65u);  // 64 hex characters and a newline
  const std::string container = init.out.substr(0, 64);
  struct stat st {};
  ASSERT_EQ(::stat(keyfile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const Output s = run(serve(container, std::string(64, 'd')));
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "velmorfsd: volume monte, generation 3\nvelmorfsd: arret\n");
  EXPECT_NE(s.err.find("devkeys: cles remises pour le conteneur " + container), std::string::npos)
      << s.err;
  // The socket is gone with devkeys, and its folder was made private.
  EXPECT_FALSE(std::filesystem::exists(socket_));
  ASSERT_EQ(::stat(dir_.Join("etat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // No secret of the key file reached the logs.
  auto t = Lire(keyfile_);
  ASSERT_TRUE(t);
  for (base::ByteView secret : {t->ContainerKey.View(), t->Salt.View(), t->Seed.View()}) {
    EXPECT_EQ(s.err.find(base::Hex(secret)), std::string::npos);
  }
}

TEST_F(DevkeysTest, RefusedRequestEndsTheDaemonWithItsStatus) {
  testing::FixedRandom random{3};
  auto t = Nouveau(random, base::Bytes(32, 0xAA), 1);
  ASSERT_TRUE(t);
  ASSERT_FALSE(Ecrire(keyfile_, *t));
  const Output s = run(serve(std::string(64, 'b'), std::string(64, 'd')));
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_NE(s.err.find("junction: demande refusee"), std::string::npos) << s.err;
}

TEST_F(DevkeysTest, KeyFileOthersMayReadIsRefused) {
  testing::FixedRandom random{3};
  auto t = Nouveau(random, base::Bytes(32, 0xAA), 1);
  ASSERT_TRUE(t);
  ASSERT_FALSE(Ecrire(keyfile_, *t));
  ASSERT_EQ(::chmod(keyfile_.c_str(), 0644), 0);
  const Output s = run(serve(base::Hex(base::Bytes(32, 0xAA)), std::string(64, 'd')));
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "");  // the daemon never started
  EXPECT_NE(s.err.find("0644"), std::string::npos) << s.err;
}

// A generation that is not a plain decimal fitting 64 bits is refused, not
// wrapped round into a huge one, and no key file is left behind.
TEST_F(DevkeysTest, InitRefusesGenerationsThatDoNotFit) {
  for (const char* g : {"-1", "18446744073709551616", "99999999999999999999"}) {
    SCOPED_TRACE(g);
    const Output s =
        run(std::string(DEVKEYS_BIN) + " init -keyfile " + keyfile_ + " -generation " + g);
    EXPECT_EQ(s.status, 2) << s.err;
    EXPECT_EQ(s.out, "");
    EXPECT_FALSE(std::filesystem::exists(keyfile_));
    std::filesystem::remove(keyfile_);
  }
}

}  // namespace
}  // namespace velmorfs::devkeys
