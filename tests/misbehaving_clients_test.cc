// The built daemon after Adapter API clients that send reads of a mebibyte,
// never read the answers and close: what they cost the daemon, memory and
// threads, comes back once they are gone.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/frame.h"
#include "api/records.h"
#include "base/context.h"
#include "devkeys_daemon.h"
#include "status_lines.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velmorfs::e2e {
namespace {

using namespace std::chrono_literals;

constexpr testing::Millis kClientsEnd = 60s;
// How long the daemon may take to give back what the clients cost: their
// sessions end at once, idle request workers after a few seconds.
constexpr auto kComeBack = 30s;
// How long the daemon's thread count must hold to count as idle: longer
// than an idle request worker stays (two seconds).
constexpr auto kSteady = 3s;
constexpr uint64_t kRoot = 3;
constexpr uint32_t kMebibyte = 1 << 20;
// Reads each client sends: twice what a session's answer budget holds,
// half a session's window (all of which the daemon used to hold).
constexpr int kReadsPerClient = 32;
constexpr int kRounds = 2;
constexpr int kClientsPerRound = 10;
// How far above its idle value the daemon's resident memory may stay.
constexpr size_t kRssSlackKiB = 64 * 1024;

// Resident memory and threads of a process, from /proc/<pid>/status.
struct Usage {
  size_t rssKiB = 0;
  int threads = 0;
};

std::optional<Usage> usageOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  Usage u;
  bool rss = false, threads = false;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:"))
      rss = static_cast<bool>(std::istringstream(line.substr(6)) >> u.rssKiB);
    if (line.starts_with("Threads:"))
      threads = static_cast<bool>(std::istringstream(line.substr(8)) >> u.threads);
  }
  if (!rss || !threads) return std::nullopt;
  return u;
}

// The usage of `pid` once its thread count has held for kSteady, so that
// the workers of earlier requests have left; nothing if it never holds
// within kComeBack.
std::optional<Usage> steadyUsageOf(pid_t pid) {
  const auto limit = std::chrono::steady_clock::now() + kComeBack;
  std::optional<Usage> last = usageOf(pid);
  auto since = std::chrono::steady_clock::now();
  while (last) {
    const auto now = std::chrono::steady_clock::now();
    if (now - since >= kSteady) return last;
    if (now > limit) return std::nullopt;
    std::this_thread::sleep_for(50ms);
    std::optional<Usage> u = usageOf(pid);
    if (u && u->threads != last->threads) since = std::chrono::steady_clock::now();
    last = u;
  }
  return std::nullopt;
}

std::string shown(const Usage& u) {
  return std::to_string(u.rssKiB / 1024) + " MiB resident, " + std::to_string(u.threads) +
         " threads";
}

// The child of `parent` (devkeys starts the daemon as its child).
pid_t childOf(pid_t parent) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    // pid (comm) state ppid ...; the name may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// An Adapter API client on a bare socket: it opens a file, sends reads
// and never reads their answers.
class StallingClient {
 public:
  explicit StallingClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~StallingClient() { Close(); }
  StallingClient(const StallingClient&) = delete;
  StallingClient& operator=(const StallingClient&) = delete;

  // Opens node `id` and waits for the handle.
  std::optional<api::Handle> Open(uint64_t id) {
    auto body = api::OpenRequest{.NodeID = id}.Marshal();
    if (!connected_ || !body || !send(api::OpOpen, *body)) return std::nullopt;
    uint8_t head[api::kHeaderSize];
    if (!readAll(head)) return std::nullopt;
    auto len = api::PeekBodyLen(head);
    if (!len) return std::nullopt;
    base::Bytes answerBody(*len);
    if (!readAll(answerBody)) return std::nullopt;
    auto answer = api::UnmarshalAnswer(answerBody);
    if (!answer || answer->Status != api::ErrorCode::Success) return std::nullopt;
    auto open = api::UnmarshalOpenResponse(answer->Payload);
    if (!open) return std::nullopt;
    return open->Handle;
  }

  bool SendReads(api::Handle h, int count) {
    for (int i = 0; i < count; ++i) {
      auto body = api::ReadRequest{.Handle = h, .Offset = 0, .Length = kMebibyte}.Marshal();
      if (!body || !send(api::OpRead, *body)) return false;
    }
    return true;
  }

  // Answer bytes that came and were not read.
  size_t Unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool send(api::Opcode op, base::ByteView body) {
    auto frame = api::MarshalRequest(op, nextID_++, body);
    if (!frame) return false;
    for (size_t at = 0; at < frame->size();) {
      const ssize_t n = ::send(fd_, frame->data() + at, frame->size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool readAll(std::span<uint8_t> buf) {
    for (size_t at = 0; at < buf.size();) {
      const ssize_t n = ::read(fd_, buf.data() + at, buf.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  uint64_t nextID_ = 1;
};

class MisbehavingClientsTest : public DevkeysDaemonTest {
 protected:
  MisbehavingClientsTest() : DevkeysDaemonTest("vmis") {
#if defined(__SANITIZE_ADDRESS__)
    // What the daemon frees then goes back to the system at once rather
    // than into the sanitiser's quarantine, so that its resident memory
    // says whether it let go of what the clients cost (later options win).
    const char* given = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(given != nullptr ? given : "") +
                           ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_"
                           "release_to_os_interval_ms=100";
#endif
  }

  // A file of one mebibyte in the root, written by a client that behaves.
  uint64_t writeFile() {
    const base::Context ctx = base::Background();
    auto c = api::Client::Dial(ctx, socket_, 10s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return 0;
    auto made = (*c)->Create(ctx, {.Parent = kRoot, .Name = "large", .Mode = 0644});
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (!made) return 0;
    auto open = (*c)->Open(ctx, {.NodeID = made->NodeID});
    EXPECT_TRUE(open.has_value()) << open.error().Text();
    if (!open) return 0;
    const base::Bytes half(kMebibyte / 2, 0x5a);
    for (uint64_t at : {uint64_t{0}, uint64_t{kMebibyte / 2}}) {
      auto wrote = (*c)->Write(ctx, {.Handle = open->Handle, .Offset = at, .Data = half});
      EXPECT_TRUE(wrote.has_value()) << wrote.error().Text();
    }
    EXPECT_FALSE((*c)->Close(ctx, open->Handle));
    EXPECT_FALSE((*c)->Disconnect());
    return made->NodeID;
  }

  // `n` clients at once each open the file, send their reads and wait
  // until answers come back unread (the daemon then has its writers
  // blocked and the answers queued), then all close.
  void misbehave(uint64_t file, int n) {
    std::vector<std::unique_ptr<StallingClient>> clients;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<StallingClient>(socket_);
      const std::optional<api::Handle> h = c->Open(file);
      ASSERT_TRUE(h.has_value()) << "client " << i << " could not open the file";
      ASSERT_TRUE(c->SendReads(*h, kReadsPerClient)) << "client " << i;
      clients.push_back(std::move(c));
    }
    for (auto& c : clients) {
      const auto limit = std::chrono::steady_clock::now() + kClientsEnd;
      while (c->Unread() < kMebibyte) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit)
            << "a client never got a whole answer: " << c->Unread() << " bytes";
        std::this_thread::sleep_for(5ms);
      }
    }
    std::cout << n << " client(s) connected: " << shown(usageOf(daemon_).value_or(Usage{})) << "\n";
    for (auto& c : clients) c->Close();
  }

  const std::string socket_ = home_ + "/.velmor/velmorfs.sock";
  pid_t daemon_ = 0;
};

// Figures are printed for each step; the case fails while, once every
// client has gone, the daemon keeps threads above its idle count or (but
// under the thread sanitiser) more than 64 MiB above its idle memory.
TEST_F(MisbehavingClientsTest, MemoryAndThreadsComeBackAfterClientsThatNeverReadTheirAnswers) {
  auto p = startDaemon(home_ + "/store");
  ASSERT_TRUE(p);
  const pid_t daemon = daemon_ = childOf(p->Pid());
  ASSERT_NE(daemon, 0) << "no daemon under devkeys " << p->Pid();
  const uint64_t file = writeFile();
  ASSERT_NE(file, 0u);
  const std::optional<Usage> idle = steadyUsageOf(daemon);
  ASSERT_TRUE(idle.has_value()) << "the daemon's thread count never held for "
                                << std::chrono::seconds(kSteady).count() << " s";
  std::cout << "idle: " << shown(*idle) << "\n";

  ASSERT_NO_FATAL_FAILURE(misbehave(file, 1));
  std::cout << "after one client: " << shown(usageOf(daemon).value_or(Usage{})) << "\n";
  for (int r = 1; r <= kRounds; ++r) {
    ASSERT_NO_FATAL_FAILURE(misbehave(file, kClientsPerRound));
    std::cout << "after round " << r << " of " << kClientsPerRound << ": "
              << shown(usageOf(daemon).value_or(Usage{})) << "\n";
  }

#if defined(__SANITIZE_THREAD__)
  // The thread sanitiser's allocator keeps what is freed, and its shadow
  // memory grows with it: resident memory says nothing here.
  constexpr bool kMemory = false;
#else
  constexpr bool kMemory = true;
#endif
  const auto back = [&](const Usage& u) {
    return u.threads <= idle->threads && (!kMemory || u.rssKiB <= idle->rssKiB + kRssSlackKiB);
  };
  Usage now;
  const auto limit = std::chrono::steady_clock::now() + kComeBack;
  for (;;) {
    std::optional<Usage> u = usageOf(daemon);
    ASSERT_TRUE(u.has_value()) << "the daemon is gone: " << p->Errors();
    now = *u;
    if (back(now) || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(50ms);
  }
  std::cout << "settled: " << shown(now) << "\n";
  EXPECT_TRUE(back(now)) << "after " << std::chrono::seconds(kComeBack).count()
                         << " s the daemon still holds " << shown(now) << " (idle: " << shown(*idle)
                         << ")";

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Line(kClientsEnd), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kClientsEnd), 0) << p->Errors();
}

}  // namespace
}  // namespace velmorfs::e2e
