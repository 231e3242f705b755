// The README's run command, end to end: scripts/run with HOME in a
// temporary folder and the built programs named by VELMORFSD_BIN and
// DEVKEYS_BIN, so that it neither sets up nor builds. Its store must keep
// the volume across a restart, Ctrl-C (SIGINT to its process group) must
// stop the daemon then the store, and a store that cannot start must leave
// nothing running.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "crypto/sysrand/sysrand.h"
#include "nfs/client.h"
#include "smbclient.h"
#include "status_lines.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace velmorfs::e2e {
namespace {

using namespace std::chrono_literals;

// The stop publishes what was written and the store then stops too.
constexpr testing::Millis kStopLimit = 60s;

// A missing file reads as an empty string, which TearDown and storePid take to mean that no store
// runs.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Signal 0 delivers nothing and only tests for existence. An error other than ESRCH, such as
// EPERM, still means that the process is there.
bool live(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// Gives each test its own HOME, so the state folder, sockets and store of one test are not seen by
// another. The helpers launch the script, check its first lines and stop it.
class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = home_ + "/.velmor"; }
  // Runs before dir_ is destroyed, so the pid file can still be read.
  void TearDown() override {
    // A store a failed test left running.
    const std::string pid = readFile(state_ + "/devstore/pid");
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }

  // Gives null when the script could not be started, so callers assert the pointer before using
  // it. The launch counter gives each run its own stderr file, and the second run's errors do not
  // overwrite the first's.
  std::unique_ptr<testing::ChildProcess> launch(const std::vector<std::string>& args = {},
                                                const std::string& sharedFolder = "") {
    std::vector<std::string> argv = {testdata::Path("../scripts/run")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = {
        {"HOME", home_}, {"VELMORFSD_BIN", VELMORFSD_BIN}, {"DEVKEYS_BIN", DEVKEYS_BIN}};
    // The variable is added only for a named folder, so the other tests do not set it, not even to
    // an empty value.
    if (!sharedFolder.empty()) env["VELMOR_RUN_SHARED"] = sharedFolder;
    auto p =
        testing::ChildProcess::Start(argv, env, home_ + "/stderr-" + std::to_string(++launched_));
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Consumes the daemon's first three output lines in their fixed order. It must come before
  // linesNFS and linesSMB, which read on from the same output. The generation is 1 after a restart
  // too.
  void statusLines(testing::ChildProcess& p) {
    EXPECT_EQ(p.Line(kLineLimit), "velmorfsd: volume monte, generation 1") << p.Errors();
    EXPECT_EQ(p.Line(kLineLimit), "velmorfsd: adapter API sur " + state_ + "/velmorfs.sock")
        << p.Errors();
    EXPECT_EQ(p.Line(kLineLimit),
              "velmorfsd: administration sur " + state_ + "/admin-velmorfs.sock")
        << p.Errors();
  }

  // Ctrl-C in a terminal: SIGINT to the script's whole process group.
  void interrupt(testing::ChildProcess& p) {
    // A negative pid addresses the group, which works because the script leads a group numbered by
    // its own pid.
    ASSERT_EQ(::kill(-p.Pid(), SIGINT), 0);
    EXPECT_EQ(p.Line(kStopLimit), "velmorfsd: arret") << p.Errors();
    // The script must end with 0 although the signal reached it as well as the daemon.
    EXPECT_EQ(p.Wait(kStopLimit), 0) << p.Errors();
    EXPECT_FALSE(live(-p.Pid())) << "a process of the script's group is left";
  }

  // Gives -1 without a pid file. live refuses that value before calling kill, where -1 would stand
  // for every process the caller may signal.
  pid_t storePid() const {
    const std::string pid = readFile(state_ + "/devstore/pid");
    return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
  }

  // Declared before home_, which is initialised from its path.
  const testing::TempDir dir_{"vrun"};
  const std::string home_ = dir_.Path();
  std::string state_;
  int launched_ = 0;
};

TEST_F(RunScriptTest, AFileWrittenOverSmbIsThereAfterARestart) {
  // The listing and allinfo checks below search for this size as text, so 300000 must change there
  // as well.
  base::Bytes content(300'000);
  crypto::sysrand::Source().Nonce(content);
  {
    // The inner block closes the stream, so the whole file is on disk before smbclient sends it.
    std::ofstream f(home_ + "/envoi.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  }

  {
    auto p = launch();
    ASSERT_TRUE(p);
    statusLines(*p);
    ASSERT_NE(linesNFS(*p), 0);
    const auto [share, account] = linesSMB(*p);
    ASSERT_NE(account.port, 0);
    // Taken while the store runs, because the check after the stop needs the pid and the file may
    // be gone by then.
    const pid_t blockStore = storePid();
    EXPECT_TRUE(live(blockStore)) << p->Errors();
    const SmbOutput put = smbclient(account, share, "put envoi.bin donnees.bin", home_);
    ASSERT_EQ(put.status, 0) << put.text;
    interrupt(*p);
    EXPECT_FALSE(live(blockStore)) << "the store outlived the script";
    EXPECT_EQ(p->Errors().find("velmorfsd: commit"), std::string::npos) << p->Errors();
  }

  auto p = launch();
  ASSERT_TRUE(p);
  statusLines(*p);
  const uint16_t portNFS = linesNFS(*p);
  ASSERT_NE(portNFS, 0);
  // The port, share and account are read afresh from the second run instead of being kept from the
  // first.
  const auto [share, account] = linesSMB(*p);
  ASSERT_NE(account.port, 0);
  // One session runs three commands, and the checks below search their combined output.
  const SmbOutput get =
      smbclient(account, share, "ls; allinfo donnees.bin; get donnees.bin retour.bin", home_);
  ASSERT_EQ(get.status, 0) << get.text;
  const size_t listed = get.text.find("  donnees.bin ");
  ASSERT_NE(listed, std::string::npos) << get.text;
  // Cuts out the single listing line, so that the size found next belongs to this file and not to
  // other output.
  const std::string line = get.text.substr(listed, get.text.find('\n', listed) - listed);
  // The spaces around the number keep a longer one, such as 1300000, from matching.
  EXPECT_NE(line.find(" 300000  "), std::string::npos) << line;
  EXPECT_NE(get.text.find("stream: [::$DATA], 300000 bytes"), std::string::npos) << get.text;
  const std::string result = readFile(home_ + "/retour.bin");
  // Compared as a bool so that a mismatch prints the size, not 300,000 bytes.
  EXPECT_TRUE(base::Bytes(result.begin(), result.end()) == content)
      << "got " << result.size() << " bytes back";

  // The NFS client needs a reserved source port.
  if (::geteuid() == 0) {
    const base::Context ctx = base::Background();
    auto c = nfs::client::Client::Dial(ctx, fmt::format("127.0.0.1:{}", portNFS), true, 30s);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    nfs::client::Client& cli = **c;
    auto list = cli.Lister(ctx, 3, 8192, {1, 4});
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    // An assertion, since at(0) needs an entry; it also shows that the share holds nothing but the
    // uploaded file.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).nom, "donnees.bin");
    EXPECT_EQ(list->at(0).attributs.taille, content.size());
    auto id = cli.EstablishClient(ctx, "run", {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    // Built from the id that EstablishClient gave, so that call comes first; the same owner then
    // serves both OpenFile and Fermer.
    nfs::client::OpenOwner reader{*id, "lecteur", 1};
    auto o = cli.OpenFile(ctx, reader, 3, "donnees.bin", 1, 0, std::nullopt);
    ASSERT_TRUE(o.has_value()) << o.error().Text();
    auto readBack = cli.Lire(ctx, *o);
    ASSERT_TRUE(readBack.has_value()) << readBack.error().Text();
    EXPECT_TRUE(*readBack == content);
    EXPECT_FALSE(cli.Fermer(ctx, reader, *o));
  }
  interrupt(*p);
}

TEST_F(RunScriptTest, LocalStillStarts) {
  auto p = launch({"-local"});
  ASSERT_TRUE(p);
  statusLines(*p);
  // With -local the data folder is magasin, and the absence of devstore shows that no store was
  // launched.
  EXPECT_TRUE(std::filesystem::is_directory(state_ + "/magasin"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/devstore")) << "-local starts no store";
  interrupt(*p);
}

TEST_F(RunScriptTest, AStoreThatCannotStartEndsTheScript) {
  // The store's folder for the container is taken by a file.
  std::filesystem::create_directories(state_ + "/devstore");
  // The keys are made before the script runs because the test needs the container's name to block
  // its folder. The key file sits in the script's state folder.
  auto init =
      testing::ChildProcess::Start({DEVKEYS_BIN, "init", "-keyfile", state_ + "/devkeys.cles"},
                                   {{"HOME", home_}}, home_ + "/stderr-init");
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  const std::optional<std::string> container = (*init)->Line(kLineLimit);
  ASSERT_EQ((*init)->Wait(kLineLimit), 0) << (*init)->Errors();
  ASSERT_TRUE(container && container->size() == 64);
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // launch.
  std::ofstream(state_ + "/devstore/" + *container) << "pas un dossier\n";

  auto p = launch();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kStopLimit), 1) << p->Errors();
  // Empty output means that not even the first status line was printed.
  EXPECT_EQ(p->Rest(1s), "") << "the daemon did not start";
  const std::string errors = p->Errors();
  EXPECT_NE(errors.find("devstore: ENOTDIR"), std::string::npos) << errors;
  EXPECT_NE(errors.find("scripts/run: devstore ne demarre pas (statut 1)\n"), std::string::npos)
      << errors;
  EXPECT_FALSE(live(-p->Pid())) << "a process of the script's group is left";
  // The failed start must leave neither a socket nor a pid file behind.
  EXPECT_FALSE(std::filesystem::exists(state_ + "/velmorfs.sock"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/devstore/pid"));
}

// A second device names the first run's folder; a folder without the first
// run's key file (a ~ expanded in the wrong home) is refused, not made the
// home of a new container.
TEST_F(RunScriptTest, ASharedFolderWithoutKeysIsRefused) {
  const std::string elsewhere = home_ + "/not-a-first-run";
  std::filesystem::create_directories(elsewhere);
  // The folder exists but is empty, so the refusal comes from the missing key file and not from a
  // missing folder.
  auto p = launch({"-device", std::string(64, 'a')}, elsewhere);
  ASSERT_TRUE(p);
  // Status 2 sets this refusal apart from a store that fails to start, which ends the script with
  // 1.
  EXPECT_EQ(p->Wait(kStopLimit), 2) << p->Errors();
  EXPECT_NE(p->Errors().find("VELMOR_RUN_SHARED=" + elsewhere + ": pas de " + elsewhere +
                             "/devkeys.cles"),
            std::string::npos)
      << p->Errors();
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/devkeys.cles")) << "a new container was made";
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/devstore"));
}

}  // namespace
}  // namespace velmorfs::e2e
