// The built daemon when the system runs short: a thread limit met while
// clients connect (a pids control group around the daemon alone), and a
// store whose file system is full when the daemon stops (a small tmpfs).
// Both need the superuser; elsewhere the cases are skipped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "devkeys_daemon.h"
#include "smbclient.h"
#include "status_lines.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velmorfs::e2e {
namespace {

using namespace std::chrono_literals;

constexpr testing::Millis kExhaustionEnd = kProcessEnd;

std::string readWhole(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool writeWhole(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A loopback connection that sends nothing: the daemon's thread for it
// stays until it closes.
class IdleConnection {
 public:
  explicit IdleConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool Connected() const { return fd_ >= 0; }

 private:
  int fd_;
};

class ExhaustionTest : public DevkeysDaemonTest {
 protected:
  ExhaustionTest() : DevkeysDaemonTest("vexh") {}

  std::string failed_;  // what the first client that failed said
};

// A pids control group of its own (cgroup v1 hierarchy), removed at the end.
class PidsGroup {
 public:
  explicit PidsGroup(const std::string& name) : path_("/sys/fs/cgroup/pids/" + name) {
    made_ = ::geteuid() == 0 && std::filesystem::is_directory("/sys/fs/cgroup/pids") &&
            std::filesystem::create_directory(path_, ec_);
  }
  ~PidsGroup() {
    if (made_) std::filesystem::remove(path_, ec_);
  }
  bool Made() const { return made_; }
  const std::string& Path() const { return path_; }
  bool Limit(const std::string& most) { return writeWhole(path_ + "/pids.max", most); }
  // How many times a task was refused at the limit.
  int Refusals() const {
    const std::string events = readWhole(path_ + "/pids.events");
    const size_t at = events.find("max ");
    return at == std::string::npos ? 0 : std::stoi(events.substr(at + 4));
  }

 private:
  std::string path_;
  std::error_code ec_;
  bool made_ = false;
};

// 30 tasks for the daemon: connections held open meet the limit, and so
// do clients when enough of them overlap. Connections without a thread are
// refused, one line each (rate-limited), the daemon serves on, and once
// threads are back every client is served and the stop is orderly. The
// daemon used to end on std::terminate here.
TEST_F(ExhaustionTest, AThreadLimitRefusesConnectionsAndTheDaemonRecovers) {
  PidsGroup group("velmorfs-e2e-" + std::to_string(::getpid()));
  if (!group.Made()) GTEST_SKIP() << "needs the superuser and a pids control group";
  ASSERT_TRUE(group.Limit("30"));
  auto p = startDaemon(home_ + "/magasin", {"-smb", "127.0.0.1:0"},
                       "echo $$ > " + group.Path() + "/cgroup.procs");
  ASSERT_TRUE(p);
  const auto [share, account] = linesSMB(*p);
  ASSERT_NE(account.port, 0);

  const auto round = [&, share = share, account = account](int clients) {
    std::vector<std::unique_ptr<testing::ChildProcess>> running;
    for (int i = 0; i < clients; ++i) {
      const std::string folder = home_ + "/client-" + std::to_string(i);
      std::filesystem::create_directories(folder);
      writeWhole(folder + "/payload", std::string(3'000'000, static_cast<char>('a' + i % 26)));
      running.push_back(launchSmbclient(
          account, share, "put " + folder + "/payload f" + std::to_string(i) + "; ls", folder));
    }
    int served = 0;
    for (auto& c : running) {
      if (!c) continue;
      const std::string out = c->Rest(kExhaustionEnd);
      if (c->Wait(kExhaustionEnd) == 0) {
        ++served;
      } else if (failed_.empty()) {
        failed_ = out + c->Errors();
      }
    }
    return served;
  };

  const std::string refused = "smb: connexion refusee: base: fil impossible a demarrer";
  {
    // Clients alone met the limit only when enough of them overlapped, which
    // a fast daemon does not always let happen: 40 idle connections need more
    // threads than the limit leaves, whatever the timing.
    std::vector<std::unique_ptr<IdleConnection>> idle;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(std::make_unique<IdleConnection>(account.port));
      ASSERT_TRUE(idle.back()->Connected()) << "connection " << i << ": " << std::strerror(errno);
    }
    const auto until = std::chrono::steady_clock::now() + kExhaustionEnd;
    while (countOf(p->Errors(), refused) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(countOf(p->Errors(), refused), 0u)
        << "40 idle connections were all given a thread under the limit: " << p->Errors();
  }
  round(40);
  EXPECT_GT(group.Refusals(), 0) << "the limit was never met: the case tests nothing ("
                                 << readWhole(group.Path() + "/pids.peak") << " tasks at most)";
  ASSERT_FALSE(p->Wait(0ms).has_value()) << "the daemon ended under the limit: " << p->Errors();

  ASSERT_TRUE(group.Limit("max"));
  EXPECT_EQ(round(10), 10) << "a client: " << failed_ << "\ndaemon: " << p->Errors();

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Line(kExhaustionEnd), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kExhaustionEnd), 0) << p->Errors();
  const std::string errors = p->Errors();
  EXPECT_EQ(errors.find("terminate called"), std::string::npos) << errors;
  EXPECT_GT(countOf(errors, refused), 0u) << errors;
}

// A tmpfs mounted for one case and unmounted after it.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directories(path_);
    mounted_ = ::geteuid() == 0 &&
               ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Writes a file until the file system refuses more.
  void Fill() const {
    std::ofstream f(path_ + "/remplissage", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (f.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && f.flush()) {
    }
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The store's file system full at the stop: the final publication fails,
// the exit status says so, and a line says what was not published (here
// lost: the local store keeps no journal reference across runs). The
// daemon used to exit 0.
TEST_F(ExhaustionTest, AFinalPublicationThatFailsIsAFailedStop) {
  const SmallFileSystem fs(home_ + "/fs", "8m");
  if (!fs.Mounted()) GTEST_SKIP() << "needs the superuser to mount a tmpfs";
  auto p = startDaemon(home_ + "/fs/magasin", {});
  ASSERT_TRUE(p);
  auto c = api::Client::Dial(base::Background(), home_ + "/.velmor/velmorfs.sock", 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The creation publishes a reservation of NodeIDs, not the name itself.
  constexpr uint64_t kRoot = 3;
  auto created = (*c)->Create(
      base::Background(),
      {.Parent = kRoot, .Name = "tard.txt", .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  fs.Fill();

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Line(kExhaustionEnd), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kExhaustionEnd), 1) << p->Errors();
  const std::string errors = p->Errors();
  EXPECT_NE(errors.find("velmorfsd: commit final: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("velmorfsd: non publie a l arret: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("perdus"), std::string::npos) << errors;
}

}  // namespace
}  // namespace velmorfs::e2e
