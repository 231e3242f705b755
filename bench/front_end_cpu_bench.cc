// The daemon's processor time for one sequential read of the same file
// through each front end, in one run: NFS (64 KiB READs, one at a time, as
// a sequential reader with no read-ahead sends them), SMB (smbclient's get
// to /dev/null) and the Adapter API (1 MiB reads, 8 in flight). The daemon
// (release build, through the development key application, on a fresh
// local directory store, with -nfs and -smb on free loopback ports) gets
// the file once through the Adapter API; each round then reads it through
// the three in turn. Prints, per front end, the daemon's user and system
// time (from /proc/<pid>/stat) and the wall time, min/median/max over the
// rounds. Goal: the NFS read of 1 GiB costs the daemon at most 4 s.
//
//   velmorfs_bench_front_end_cpu [ROUNDS (3)] [MIB (1024)]
//
// Needs root (the NFS server serves only reserved source ports), smbclient,
// and about twice MIB of free space under TMPDIR.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/bytes.h"
#include "base/context.h"
#include "common.h"
#include "nfs/client.h"
#include "smbclient.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

namespace api = velmorfs::api;
namespace base = velmorfs::base;
namespace e2e = velmorfs::e2e;
namespace nfsc = velmorfs::nfs::client;
namespace testing = velmorfs::testing;
using base::Bytes;
using velmorfs::bench::Check;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kInFlight = 8;
constexpr size_t kApiRead = kMiB;
constexpr size_t kApiWrite = size_t{15} << 16;  // a frame holds less than 1 MiB of data
constexpr uint32_t kNfsRead = 64 << 10;
constexpr uint64_t kRoot = 3;
constexpr testing::Millis kWait = 300s;
const char* const kName = "lu.bin";

using Clock = std::chrono::steady_clock;

// The daemon through devkeys, with its three front ends.
class Daemon {
 public:
  Daemon(const std::string& home, const std::string& keys, const std::string& container,
         const std::string& store) {
    auto p = testing::ChildProcess::Start(
        {DEVKEYS_BIN, "run", "-keyfile", keys, "--", VELMORFSD_BIN, "-container", container,
         "-store", store, "-nfs", "127.0.0.1:0", "-smb", "127.0.0.1:0"},
        {{"HOME", home}}, home + "/daemon.err");
    Check(p.has_value(), "daemon start");
    p_ = std::move(*p);
    line("velmorfsd: volume monte");
    socket_ = line("velmorfsd: adapter API sur ");
    line("velmorfsd: administration sur ");
    nfsPort_ = static_cast<uint16_t>(std::stoul(line("velmorfsd: nfs-port ")));
    line("velmorfsd: monter avec");
    line("  sudo mount");
    share_ = line("velmorfsd: smb-partage ");
    account_.user = line("velmorfsd: smb-compte ");
    account_.port = static_cast<uint16_t>(std::stoul(line("velmorfsd: smb-port ")));
    account_.secret = line("velmorfsd: smb-secret ");
    line("velmorfsd: monter avec");
    line("  mount_smbfs ");
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", p_->Pid()));
    children >> pid_;  // devkeys' one child
    Check(pid_ > 0, "daemon pid");
  }
  ~Daemon() {
    p_->Signal(SIGTERM);
    Check(p_->Wait(kWait) == 0, fmt::format("daemon stop: {}", p_->Errors()));
  }

  // User plus system time of the whole daemon so far, in seconds.
  double Cpu() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;
    uint64_t user = 0, system = 0;
    rest >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
  }

  pid_t Pid() const { return pid_; }
  const std::string& Socket() const { return socket_; }
  uint16_t NfsPort() const { return nfsPort_; }
  const std::string& Share() const { return share_; }
  const e2e::SmbAccount& Account() const { return account_; }

 private:
  // The next line, which must begin with `prefix`; what follows it.
  std::string line(const std::string& prefix) {
    const std::optional<std::string> l = p_->Line(kWait);
    Check(l && l->starts_with(prefix),
          fmt::format("line {} expected, read {}: {}", base::Quote(prefix),
                      base::Quote(l.value_or("")), p_->Errors()));
    return l->substr(prefix.size());
  }

  std::unique_ptr<testing::ChildProcess> p_;
  pid_t pid_ = 0;
  std::string socket_;
  uint16_t nfsPort_ = 0;
  std::string share_;
  e2e::SmbAccount account_;
};

// Requests in flight: identifier and the size of the answer's payload.
using InFlight = std::deque<std::pair<uint64_t, size_t>>;

void await(api::Client& c, InFlight& inFlight) {
  auto a = c.Wait(base::Background(), inFlight.front().first);
  const size_t size = inFlight.front().second;
  inFlight.pop_front();
  Check(a ? base::Error{} : a.error(), "Wait");
  Check(a->Status == api::ErrorCode::Success, fmt::format("status {}", api::String(a->Status)));
  Check(a->Payload.size() == size, "answer size");
}

void writeThroughApi(const std::string& socket, size_t size) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto made = (*c)->Create(ctx, {.Parent = kRoot, .Name = kName, .Mode = 0644});
  Check(made.has_value(), "Create");
  auto o = (*c)->Open(ctx, {.NodeID = made->NodeID});
  Check(o.has_value(), "Open");
  const Bytes chunk = velmorfs::bench::RandomBytes(kApiWrite);
  InFlight inFlight;
  for (size_t start = 0; start < size; start += kApiWrite) {
    if (inFlight.size() == kInFlight) await(**c, inFlight);
    const size_t n = std::min(kApiWrite, size - start);
    auto body = api::WriteRequest{.Handle = o->Handle,
                                  .Offset = start,
                                  .Data = Bytes(chunk.begin(), chunk.begin() + long(n))}
                    .Marshal();
    Check(body.has_value(), "WriteRequest");
    auto id = (*c)->Send(ctx, api::OpWrite, *body);
    Check(id ? base::Error{} : id.error(), "Send");
    inFlight.emplace_back(*id, 4);
  }
  while (!inFlight.empty()) await(**c, inFlight);
  Check((*c)->Close(ctx, o->Handle), "Close");
}

void readThroughApi(const std::string& socket, size_t size) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto found = (*c)->Lookup(ctx, kRoot, kName);
  Check(found.has_value() && found->RealSize == size, "Lookup");
  auto o = (*c)->Open(ctx, {.NodeID = found->NodeID});
  Check(o.has_value(), "Open");
  InFlight inFlight;
  for (size_t start = 0; start < size; start += kApiRead) {
    const size_t n = std::min(kApiRead, size - start);
    if (inFlight.size() == kInFlight) await(**c, inFlight);
    auto body =
        api::ReadRequest{.Handle = o->Handle, .Offset = start, .Length = uint32_t(n)}.Marshal();
    Check(body.has_value(), "ReadRequest");
    auto id = (*c)->Send(ctx, api::OpRead, *body);
    Check(id ? base::Error{} : id.error(), "Send");
    inFlight.emplace_back(*id, 4 + n);
  }
  while (!inFlight.empty()) await(**c, inFlight);
  Check((*c)->Close(ctx, o->Handle), "Close");
}

void readThroughNfs(uint16_t port, size_t size, int round) {
  const base::Context ctx = base::Background();
  auto c = nfsc::Client::Dial(ctx, fmt::format("127.0.0.1:{}", port), true, 120s);
  Check(c ? base::Error{} : c.error(), "NFS Dial");
  nfsc::Client& cli = **c;
  auto id = cli.EstablishClient(ctx, fmt::format("bench-{}", round), {1, 2, 3, 4, 5, 6, 7, 8});
  Check(id ? base::Error{} : id.error(), "SETCLIENTID");
  nfsc::OpenOwner owner{*id, "lecteur", 1};
  auto o = cli.OpenFile(ctx, owner, kRoot, kName, 1, 0, std::nullopt);
  Check(o ? base::Error{} : o.error(), "OPEN");
  for (uint64_t offset = 0; offset < size; offset += kNfsRead) {
    auto r = cli.Execute(ctx, nfsc::Compound().PutFH(o->nodeID).Read(o->stateid, offset, kNfsRead));
    Check(r ? base::Error{} : r.error(), "READ");
    Check(r->status == 0 &&
              r->results.back().donnees.size() == std::min<uint64_t>(kNfsRead, size - offset),
          "READ answer");
  }
  Check(cli.Fermer(ctx, owner, *o), "CLOSE");
}

void getThroughSmb(const Daemon& d, const std::string& home, size_t size) {
  const e2e::SmbOutput s =
      e2e::smbclient(d.Account(), d.Share(), fmt::format("get {} /dev/null", kName), home);
  Check(s.status == 0 && s.text.find(fmt::format("of size {} as", size)) != std::string::npos,
        fmt::format("smbclient get: {}", s.text));
}

struct Step {
  double cpu = 0;
  double wall = 0;
};

template <class F>
Step measure(const Daemon& d, F&& step) {
  const double cpu = d.Cpu();
  const auto start = Clock::now();
  step();
  const std::chrono::duration<double> wall = Clock::now() - start;
  return {d.Cpu() - cpu, wall.count()};
}

std::string summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("{:7.2f} {:7.2f} {:7.2f}", v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  Check(rounds > 0 && mib > 0, "usage: velmorfs_bench_front_end_cpu [ROUNDS] [MIB]");
  Check(::geteuid() == 0, "needs root: the NFS server serves reserved source ports only");
  const size_t size = mib * kMiB;

  const testing::TempDir scratch("vbench-cpu");
  const std::string home = scratch.Path();
  const std::string keys = home + "/keys";
  auto init = testing::ChildProcess::Start({DEVKEYS_BIN, "init", "-keyfile", keys},
                                           {{"HOME", home}}, home + "/init.err");
  Check(init.has_value(), "devkeys init");
  const std::optional<std::string> container = (*init)->Line(60s);
  Check((*init)->Wait(60s) == 0 && container && container->size() == 64, "devkeys init");

  std::map<std::string, std::vector<Step>> steps;
  {
    Daemon d(home, keys, *container, home + "/store");
    writeThroughApi(d.Socket(), size);
    for (int round = 0; round < rounds; ++round) {
      // Said on standard error, for a profiler to attach to the daemon.
      fmt::print(stderr, "daemon {}: nfs read {}\n", d.Pid(), round);
      std::fflush(stderr);
      steps["nfs read"].push_back(measure(d, [&] { readThroughNfs(d.NfsPort(), size, round); }));
      steps["smb get"].push_back(measure(d, [&] { getThroughSmb(d, home, size); }));
      steps["api read"].push_back(measure(d, [&] { readThroughApi(d.Socket(), size); }));
    }
  }
  fmt::print(
      "{} MiB read {} times through each front end; daemon processor time and wall time, s\n", mib,
      rounds);
  fmt::print("{:10} {:>23} {:>23}\n", "", "cpu min/median/max", "wall min/median/max");
  for (const char* name : {"nfs read", "smb get", "api read"}) {
    std::vector<double> cpu, wall;
    for (const Step& s : steps[name]) {
      cpu.push_back(s.cpu);
      wall.push_back(s.wall);
    }
    fmt::print("{:10} {} {}\n", name, summary(cpu), summary(wall));
  }
  return 0;
}
