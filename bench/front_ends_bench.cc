// Every front end of the release daemon side by side, on the local
// directory store and on the development block store (tools/devstore on
// loopback, cleartext HTTP/2, as scripts/run uses it). Each round starts,
// for each store, the daemon through the development key application with
// -smb and -nfs on free loopback ports, then:
//   - puts a file of MIB MiB with smbclient (SMB 2.1, signing required) and
//     writes one of the same size through the Adapter API test client (8
//     requests of 960 KiB in flight), the two taking turns going first;
//   - gets and reads both back the same way (1 MiB per Adapter API read);
//   - reads the Adapter API's file through NFSv4.0 with the project's test
//     client (64 KiB READs, one at a time, from a reserved port: run as
//     root);
//   - extracts a tree of small files from a tar archive with
//     `smbclient -Tx`, beside the same folders and files created, written
//     and closed one at a time through the Adapter API: FILES files of
//     4 KiB in 10 folders, or the folders and regular files of the folder
//     or tar archive that VELMORFS_BENCH_TREE names (e.g. a tar of
//     /usr/include).
// Prints min / median / max of the rounds for each step and store, the
// daemon's CPU (user + system) per GiB or per file, its peak resident
// memory (VmHWM, reset before each step), the client's CPU (the bench's
// own, and smbclient's in the SMB steps), and each bound beside its figure:
//   SMB put >= 0.9x the Adapter API write of the same store;
//   SMB get >= 0.9x the Adapter API read, or 600 MB/s, whichever is lower;
//   smbclient -Tx >= 400 files/s on the local store, daemon CPU <= 1.5 ms
//   per file;
//   SMB put on the development store >= 0.8x the same on the local store;
//   daemon peak RSS <= 256 MiB in every step.
// Beside the SMB put and get bounds it prints the rate smbclient's own CPU
// per GiB allows: it moves the data on one thread, so no server can make
// it go faster.
//
//   velmorfs_bench_front_ends [ROUNDS (3)] [MIB (1024)] [FILES (8000)]
//
// Each step ends when the file is closed (smbclient sends no FLUSH; the
// Adapter API side sends no fsync). Writes through the Adapter API send
// 960 KiB per request: 1 MiB of data and its fields do not fit in a frame.
// smbclient's get goes to /dev/null; the Adapter API's read payloads are
// given back to the client for the next answers, as a pipelined client
// reuses its buffers (without that the bench measured its own page faults:
// every 1 MiB answer in fresh memory). VELMORFS_BENCH_STORES=local or
// =devstore runs one store only. Needs smbclient, node and about three
// times MIB of free space under TMPDIR.

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "testing/devstore.h"
#include "testing/temp_dir.h"

namespace {

namespace api = velmorfs::api;
namespace base = velmorfs::base;
namespace e2e = velmorfs::e2e;
namespace nfsclient = velmorfs::nfs::client;
namespace testing = velmorfs::testing;
using base::Bytes;
using velmorfs::bench::Check;
using velmorfs::bench::OnFailure;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kInFlight = 8;
constexpr size_t kRead = kMiB;
constexpr size_t kWrite = size_t{15} << 16;
constexpr uint64_t kRoot = 3;
// A start on a loaded machine, and a stop that publishes what was written.
constexpr testing::Millis kLimit = 300s;
constexpr size_t kSmall = 4096;
constexpr size_t kFolders = 10;
constexpr uint32_t kReadNFS = 64 << 10;
constexpr double kGiB = 1024.0 * 1024 * 1024;

using SteadyClock = std::chrono::steady_clock;

struct Measure {
  double seconds = 0;
  double cpu = 0;        // the daemon's user + system seconds
  double cpuClient = 0;  // the client's user + system seconds: this process and smbclient
  uint64_t peak = 0;     // VmHWM in bytes
};

// This process's CPU and that of the children it has waited for: within a
// step those are smbclient's runs (the daemon and devstore are waited for
// only when they stop), so that a saturated client shows beside the daemon.
double cpuOwn() {
  double seconds = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    seconds += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return seconds;
}

// One daemon through devkeys, and what its status lines tell.
class Daemon {
 public:
  // On the local store at `blockStore`, or on the development store at `url`.
  Daemon(const std::string& home, const std::string& keys, const std::string& container,
         const std::string& blockStore, const std::string& url)
      : home_(home) {
    std::vector<std::string> argv = {DEVKEYS_BIN, "run", "-keyfile", keys};
    if (!url.empty()) argv.insert(argv.end(), {"-store-url", url});
    argv.insert(argv.end(), {"--", VELMORFSD_BIN, "-container", container, "-smb", "127.0.0.1:0",
                             "-nfs", "127.0.0.1:0"});
    if (url.empty()) {
      argv.insert(argv.end(), {"-store", blockStore});
    } else {
      argv.push_back("-insecure");
    }
    auto p = testing::ChildProcess::Start(argv, {{"HOME", home}}, home + "/demon.err");
    Check(p.has_value(), "lancement du demon");
    p_ = std::move(*p);
    // A failed step leaves no daemon running: devkeys and the daemon share
    // the group the child process leads.
    stopOnFailure_.emplace([group = p_->Pid()] { ::kill(-group, SIGKILL); });
    // The status lines, up to the last one of the SMB server.
    for (;;) {
      const std::optional<std::string> l = p_->Line(kLimit);
      Check(l.has_value(), fmt::format("lignes d etat: {}", p_->Errors()));
      const auto after = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!l->starts_with(prefix)) return std::nullopt;
        return l->substr(prefix.size());
      };
      if (auto v = after("velmorfsd: adapter API sur ")) socket_ = *v;
      if (auto v = after("velmorfsd: nfs-port ")) nfs_ = "127.0.0.1:" + *v;
      if (auto v = after("velmorfsd: smb-partage ")) share_ = *v;
      if (auto v = after("velmorfsd: smb-compte ")) count_.user = *v;
      if (auto v = after("velmorfsd: smb-port "))
        count_.port = static_cast<uint16_t>(std::stoul(*v));
      if (auto v = after("velmorfsd: smb-secret ")) count_.secret = *v;
      if (l->starts_with("  mount_smbfs ")) break;
    }
    Check(!socket_.empty() && !nfs_.empty() && !count_.secret.empty(), "lignes d etat");
    // devkeys' one child.
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", p_->Pid()));
    children >> pid_;
    Check(pid_ > 0, "pid du demon");
  }
  ~Daemon() {
    p_->Signal(SIGTERM);
    Check(p_->Wait(kLimit) == 0, fmt::format("arret du demon: {}", p_->Errors()));
  }

  // The daemon's user + system seconds so far.
  double Cpu() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name's closing parenthesis; utime and stime
    // are the 14th and 15th of the line.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Forgets the peak so far.
  void ResetPeak() const { std::ofstream(fmt::format("/proc/{}/clear_refs", pid_)) << "5\n"; }
  uint64_t Peak() const {
    std::ifstream f(fmt::format("/proc/{}/status", pid_));
    std::string l;
    while (std::getline(f, l)) {
      if (l.starts_with("VmHWM:")) return std::stoull(l.substr(6)) * 1024;
    }
    return 0;
  }

  const std::string& Socket() const { return socket_; }
  const std::string& Nfs() const { return nfs_; }
  const std::string& Share() const { return share_; }
  const e2e::SmbAccount& Account() const { return count_; }

 private:
  std::string home_;
  std::unique_ptr<testing::ChildProcess> p_;
  std::optional<OnFailure> stopOnFailure_;
  pid_t pid_ = 0;
  std::string socket_;
  std::string nfs_;
  std::string share_;
  e2e::SmbAccount count_;
};

// Runs one step with the daemon's peak reset before it.
template <class F>
Measure measure(const Daemon& d, F&& step) {
  d.ResetPeak();
  const double cpu = d.Cpu(), client = cpuOwn();
  const auto from = SteadyClock::now();
  step();
  const std::chrono::duration<double> t = SteadyClock::now() - from;
  return {t.count(), d.Cpu() - cpu, cpuOwn() - client, d.Peak()};
}

// Requests in flight: identifier and the size of the answer's payload.
using InFlight = std::deque<std::pair<uint64_t, size_t>>;

// The oldest request's answer, its payload given back to the client.
void wait(api::Client& c, InFlight& inFlight) {
  auto a = c.Wait(base::Background(), inFlight.front().first);
  const size_t size = inFlight.front().second;
  inFlight.pop_front();
  Check(a ? base::Error{} : a.error(), "Wait");
  Check(a->Status == api::ErrorCode::Success, fmt::format("statut {}", api::String(a->Status)));
  Check(a->Payload.size() == size, "taille de reponse");
  c.GiveBack(std::move(a->Payload));
}

void writeAPI(const std::string& socket, const Bytes& content) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto created = (*c)->Create(ctx, {.Parent = kRoot, .Name = "api.bin", .Mode = 0644});
  Check(created.has_value(), "Create");
  auto o = (*c)->Open(ctx, {.NodeID = created->NodeID});
  Check(o.has_value(), "Open");
  InFlight inFlight;
  for (size_t from = 0; from < content.size(); from += kWrite) {
    if (inFlight.size() == kInFlight) wait(**c, inFlight);
    const size_t n = std::min(kWrite, content.size() - from);
    auto body = api::WriteRequest{.Handle = o->Handle,
                                  .Offset = from,
                                  .Data = Bytes(content.begin() + static_cast<ptrdiff_t>(from),
                                                content.begin() + static_cast<ptrdiff_t>(from + n))}
                    .Marshal();
    Check(body.has_value(), "WriteRequest");
    auto id = (*c)->Send(ctx, api::OpWrite, *body);
    Check(id ? base::Error{} : id.error(), "Send");
    inFlight.emplace_back(*id, 4);
  }
  while (!inFlight.empty()) wait(**c, inFlight);
  Check((*c)->Close(ctx, o->Handle), "Close");
}

void readAPI(const std::string& socket, size_t size) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto found = (*c)->Lookup(ctx, kRoot, "api.bin");
  Check(found.has_value(), "Lookup");
  Check(found->RealSize == size, "taille du fichier");
  auto o = (*c)->Open(ctx, {.NodeID = found->NodeID});
  Check(o.has_value(), "Open");
  InFlight inFlight;
  for (size_t from = 0; from < size; from += kRead) {
    const size_t n = std::min(kRead, size - from);
    if (inFlight.size() == kInFlight) wait(**c, inFlight);
    auto body =
        api::ReadRequest{.Handle = o->Handle, .Offset = from, .Length = static_cast<uint32_t>(n)}
            .Marshal();
    Check(body.has_value(), "ReadRequest");
    auto id = (*c)->Send(ctx, api::OpRead, *body);
    Check(id ? base::Error{} : id.error(), "Send");
    inFlight.emplace_back(*id, 4 + n);
  }
  while (!inFlight.empty()) wait(**c, inFlight);
  Check((*c)->Close(ctx, o->Handle), "Close");
}

// The Adapter API's file read through NFSv4.0, 64 KiB at a time.
void readNFS(const std::string& address, size_t size) {
  const base::Context ctx = base::Background();
  auto cli = nfsclient::Client::Dial(ctx, address, true);
  Check(cli ? base::Error{} : cli.error(), "Dial NFS");
  auto id = (*cli)->EstablishClient(ctx, "bench", {1, 2, 3, 4, 5, 6, 7, 8});
  Check(id ? base::Error{} : id.error(), "EtablirClient");
  nfsclient::OpenOwner p{*id, "bench", 1};
  auto o = (*cli)->OpenFile(ctx, p, kRoot, "api.bin", 1, 0, std::nullopt);
  Check(o ? base::Error{} : o.error(), "OPEN");
  for (size_t off = 0; off < size; off += kReadNFS) {
    auto r = (*cli)->Execute(
        ctx, nfsclient::Compound().PutFH(o->nodeID).Read(o->stateid, off, kReadNFS));
    Check(r ? base::Error{} : r.error(), "READ");
    Check(r->status == 0 &&
              r->results.back().donnees.size() == std::min<size_t>(kReadNFS, size - off),
          "READ NFS");
  }
  Check((*cli)->Fermer(ctx, p, *o), "CLOSE");
}

std::string folderName(size_t i) { return fmt::format("d{}", i); }
std::string smallName(size_t i) { return fmt::format("f{:05}.bin", i); }

// The small-file tree: its folders (each after its parent) and its regular
// files, by path relative to its top, and their tar archive.
struct SmallTree {
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, Bytes>> files;
  size_t bytes = 0;
};

// The tree of VELMORFS_BENCH_TREE (a folder, or a tar archive extracted
// first) when it is set, its folders and regular files only (links and
// the rest left out, and the second of two names that differ only in
// case); else `n` files of 4 KiB, file i in folder i % 10. The archive
// small.tar holds exactly that tree.
SmallTree archive(const std::string& home, size_t n) {
  namespace fs = std::filesystem;
  SmallTree t;
  const std::string staging = home + "/petits";
  const char* source = std::getenv("VELMORFS_BENCH_TREE");
  if (source == nullptr || *source == 0) {
    for (size_t d = 0; d < kFolders; ++d) t.folders.push_back(folderName(d));
    for (size_t i = 0; i < n; ++i)
      t.files.emplace_back(folderName(i % kFolders) + "/" + smallName(i),
                           velmorfs::bench::RandomBytes(kSmall));
  } else {
    std::string root = source;
    if (!fs::is_directory(root)) {
      root = home + "/extracted";
      fs::create_directories(root);
      Check(std::system(fmt::format("tar -xf '{}' -C '{}'", source, root).c_str()) == 0,
            fmt::format("tar -xf {}", source));
    }
    // Sorted, so that a folder comes before what it holds.
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_symlink()) continue;
      if (e.is_directory() || e.is_regular_file()) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    // Names differing only in case name one file here (as in an SMB
    // share): the second is left out, and what it holds.
    std::set<std::string> seen, skipped;
    const auto lowercase = [](std::string text) {
      for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return text;
    };
    for (const fs::path& p : paths) {
      const std::string relative = fs::relative(p, root).string();
      const std::string key = lowercase(relative);
      if (skipped.contains(fs::path(key).parent_path().string()) || !seen.insert(key).second) {
        skipped.insert(key);
        continue;
      }
      if (fs::is_directory(p)) {
        t.folders.push_back(relative);
        continue;
      }
      std::ifstream f(p, std::ios::binary);
      t.files.emplace_back(relative, Bytes(std::istreambuf_iterator<char>(f), {}));
    }
    if (root != source) fs::remove_all(root);
  }
  Check(!t.files.empty(), "an empty tree");
  for (const std::string& d : t.folders) fs::create_directories(staging + "/" + d);
  for (const auto& [path, contents] : t.files) {
    std::ofstream f(staging + "/" + path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
    Check(f.good(), "a file of the tree");
    t.bytes += contents.size();
  }
  // Members named from the top of the tree, without a leading "./".
  {
    std::ofstream list(home + "/petits.list");
    for (const auto& e : fs::directory_iterator(staging))
      list << e.path().filename().string() << "\n";
  }
  Check(std::system(
            fmt::format("tar -cf '{0}/petits.tar' -C '{1}' -T '{0}/petits.list'", home, staging)
                .c_str()) == 0,
        "tar");
  fs::remove_all(staging);
  return t;
}

// Folders first, then each file created, opened, written (in requests of
// at most 960 KiB) and closed.
void smallAPI(const std::string& socket, const SmallTree& tree) {
  const base::Context ctx = base::Background();
  auto c = api::Client::Dial(ctx, socket, 120s);
  Check(c.has_value(), "Dial");
  auto high = (*c)->Mkdir(ctx, {.Parent = kRoot, .Name = "api", .Mode = 0755});
  Check(high.has_value(), "Mkdir");
  std::map<std::string, uint64_t> folders = {{".", high->NodeID}};
  const auto parentOf = [&](const std::string& path) {
    const std::string p = std::filesystem::path(path).parent_path().string();
    return folders.at(p.empty() ? "." : p);
  };
  const auto nameOf = [](const std::string& path) {
    return std::filesystem::path(path).filename().string();
  };
  for (const std::string& d : tree.folders) {
    auto x = (*c)->Mkdir(ctx, {.Parent = parentOf(d), .Name = nameOf(d), .Mode = 0755});
    Check(x.has_value(), fmt::format("Mkdir {}: {}", d, x.has_value() ? "" : x.error().Text()));
    folders[d] = x->NodeID;
  }
  for (const auto& [path, contents] : tree.files) {
    auto created =
        (*c)->Create(ctx, {.Parent = parentOf(path), .Name = nameOf(path), .Mode = 0644});
    Check(created.has_value(),
          fmt::format("Create {}: {}", path, created.has_value() ? "" : created.error().Text()));
    auto o = (*c)->Open(ctx, {.NodeID = created->NodeID});
    Check(o.has_value(), "Open");
    for (size_t start = 0; start < contents.size(); start += kWrite) {
      const size_t n = std::min(kWrite, contents.size() - start);
      auto w =
          (*c)->Write(ctx, {.Handle = o->Handle,
                            .Offset = start,
                            .Data = Bytes(contents.begin() + start, contents.begin() + start + n)});
      Check(w.has_value() && *w == n, "Write");
    }
    Check((*c)->Close(ctx, o->Handle), "Close");
  }
}

void smallSMB(const Daemon& d, const std::string& home) {
  const e2e::SmbOutput s =
      e2e::smbclientOptions(d.Account(), d.Share(), "-D smb -Tx petits.tar", home);
  Check(s.status == 0, fmt::format("smbclient -Tx: {}", s.text.substr(0, 2000)));
}

void smb(const Daemon& d, const std::string& folder, const std::string& commands,
         const std::string& expected) {
  const e2e::SmbOutput s = e2e::smbclient(d.Account(), d.Share(), commands, folder);
  Check(s.status == 0 && s.text.find(expected) != std::string::npos,
        fmt::format("smbclient {}: {}", commands, s.text));
}

struct Resume {
  double min, median, max;
};

Resume resume(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The development store for one round: its account file for the key
// file's container and device 0, then the server on a fresh folder.
std::unique_ptr<testing::Devstore> launchDevstore(const std::string& home, const std::string& keys,
                                                  const std::string& folder) {
  const std::string zero(64, '0');
  auto m = testing::ChildProcess::Start({DEVKEYS_BIN, "magasin", "-keyfile", keys, "-device", zero,
                                         "-gestionnaire", zero, "-sortie", home + "/comptes.json"},
                                        {{"HOME", home}}, home + "/magasin.err");
  Check(m.has_value() && (*m)->Wait(kLimit) == 0, "devkeys magasin");
  std::filesystem::create_directories(folder);
  testing::DevstoreOptions options;
  options.Dir = folder;
  options.Accounts = home + "/comptes.json";
  options.Faults = false;
  auto d = testing::Devstore::Start(options);
  Check(d ? base::Error{} : d.error(), "devstore");
  return std::move(*d);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const size_t small = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8000;
  Check(rounds > 0 && mib > 0 && small > 0,
        "usage: velmorfs_bench_front_ends [ROUNDS] [MIB] [FILES]");
  const size_t size = mib * kMiB;
  std::vector<std::string> stores = {"local", "devstore"};
  if (const char* only = std::getenv("VELMORFS_BENCH_STORES"); only != nullptr && *only != 0)
    stores = {only};

  const testing::TempDir scratch("vbench-front-ends");
  const std::string home = scratch.Path();
  // Undone last, once what ran in it has stopped.
  const OnFailure removeScratch([&home] { std::filesystem::remove_all(home); });
  const std::string keys = home + "/cles";

  auto init = testing::ChildProcess::Start({DEVKEYS_BIN, "init", "-keyfile", keys},
                                           {{"HOME", home}}, home + "/init.err");
  Check(init.has_value(), "devkeys init");
  const std::optional<std::string> container = (*init)->Line(60s);
  Check((*init)->Wait(60s) == 0 && container && container->size() == 64, "devkeys init");

  const Bytes content = velmorfs::bench::RandomBytes(size);
  {
    std::ofstream f(home + "/source.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
    Check(f.good(), "fichier source");
  }
  const std::string completeGet = fmt::format("of size {} as", size);
  const SmallTree tree = archive(home, small);
  const size_t fileCount = tree.files.size();

  // Per store, per step.
  std::map<std::string, std::map<std::string, std::vector<Measure>>> measures;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& which : stores) {
      const std::string folder = fmt::format("{}/magasin-{}-{}", home, which, round);
      std::unique_ptr<testing::Devstore> devstore;
      std::optional<OnFailure> stopDevstore;
      if (which == "devstore") {
        devstore = launchDevstore(home, keys, folder);
        stopDevstore.emplace([d = devstore.get()] { d->Stop(); });
      }
      auto& m = measures[which];
      {
        Daemon d(home, keys, *container, folder, devstore ? devstore->URL() : "");
        const auto putSMB = [&] {
          m["smb put"].push_back(measure(
              d, [&] { smb(d, home, "put source.bin smb.bin", "putting file source.bin as"); }));
        };
        const auto write = [&] {
          m["api write"].push_back(measure(d, [&] { writeAPI(d.Socket(), content); }));
        };
        const auto getSMB = [&] {
          m["smb get"].push_back(
              measure(d, [&] { smb(d, home, "get smb.bin /dev/null", completeGet); }));
        };
        const auto read = [&] {
          m["api read"].push_back(measure(d, [&] { readAPI(d.Socket(), size); }));
        };
        const auto readN = [&] {
          m["nfs read"].push_back(measure(d, [&] { readNFS(d.Nfs(), size); }));
        };
        const auto tarSMB = [&] {
          smb(d, home, "mkdir smb", "");
          m["smb -Tx"].push_back(measure(d, [&] { smallSMB(d, home); }));
        };
        const auto filesAPI = [&] {
          m["api files"].push_back(measure(d, [&] { smallAPI(d.Socket(), tree); }));
        };
        if (round % 2 == 0) {
          putSMB(), write(), getSMB(), read(), readN(), tarSMB(), filesAPI();
        } else {
          write(), putSMB(), readN(), read(), getSMB(), filesAPI(), tarSMB();
        }
      }
      stopDevstore.reset();
      if (devstore) devstore->Stop();
      std::filesystem::remove_all(folder);
      fmt::print(stderr, "tour {} ({}) fini\n", round + 1, which);
      // Each step of this round alone: the order of the steps changes
      // between rounds, and what a step costs may depend on those before.
      for (const auto& [step, all] : m) {
        const Measure& x = all.back();
        const bool files = step == "smb -Tx" || step == "api files";
        fmt::print(stderr, "  {:<10} {:7.2f} s  daemon CPU {:.2f} {}  peak RSS {:.0f} MiB\n", step,
                   x.seconds, files ? x.cpu * 1e3 / static_cast<double>(fileCount) : x.cpu,
                   files ? "ms/file" : "s", static_cast<double>(x.peak) / kMiB);
      }
    }
  }

  fmt::print(
      "{} MiB and a tree of {} files ({} bytes, {} folders), {} rounds; min / median / max; CPU "
      "at the median\n",
      mib, fileCount, tree.bytes, tree.folders.size(), rounds);
  const auto throughput = [&](const std::string& which, const std::string& step) {
    std::vector<double> s;
    for (const Measure& x : measures[which][step]) s.push_back(x.seconds);
    return static_cast<double>(size) / 1e6 / resume(s).median;
  };
  const auto verdict = [](bool ok) { return ok ? "ok" : "NOT MET"; };
  bool allRSS = true;
  for (const std::string& which : stores) {
    fmt::print("\n== {} store\n", which);
    for (const auto& [step, m] : measures[which]) {
      std::vector<double> s, cpu, client, peaks;
      for (const Measure& x : m) {
        s.push_back(x.seconds);
        cpu.push_back(x.cpu);
        client.push_back(x.cpuClient);
        peaks.push_back(static_cast<double>(x.peak));
      }
      const Resume r = resume(s), p = resume(peaks);
      const double c = resume(cpu).median;
      const bool perFile = step == "smb -Tx" || step == "api files";
      std::string rate, perUnit;
      if (perFile) {
        const double n = static_cast<double>(fileCount);
        rate =
            fmt::format("{:6.0f} / {:6.0f} / {:6.0f} files/s", n / r.max, n / r.median, n / r.min);
        perUnit = fmt::format("daemon CPU {:.2f} ms/file", c * 1e3 / n);
      } else {
        const double mo = static_cast<double>(size) / 1e6;
        rate =
            fmt::format("{:6.0f} / {:6.0f} / {:6.0f} MB/s", mo / r.max, mo / r.median, mo / r.min);
        perUnit = fmt::format("daemon CPU {:.2f} s/GiB", c * kGiB / static_cast<double>(size));
      }
      const double cc = resume(client).median;
      perUnit +=
          perFile ? fmt::format(", client CPU {:.2f} ms/file",
                                cc * 1e3 / static_cast<double>(fileCount))
                  : fmt::format(", client CPU {:.2f} s/GiB", cc * kGiB / static_cast<double>(size));
      allRSS = allRSS && p.max <= 256.0 * kMiB;
      fmt::print(
          "{:<10} {:7.2f} / {:7.2f} / {:7.2f} s  {}  {}  peak RSS {:.0f} / {:.0f} / {:.0f} MiB (<= "
          "256: {})\n",
          step, r.min, r.median, r.max, rate, perUnit, p.min / kMiB, p.median / kMiB, p.max / kMiB,
          verdict(p.max <= 256.0 * kMiB));
    }
    // smbclient runs on one thread: at its CPU per GiB it could move no
    // more than this, whatever the server does.
    const auto clientCeiling = [&](const std::string& step) {
      std::vector<double> client;
      for (const Measure& x : measures[which][step]) client.push_back(x.cpuClient);
      const double seconds = resume(client).median;
      return seconds > 0 ? static_cast<double>(size) / 1e6 / seconds : 0.0;
    };
    const double put = throughput(which, "smb put"), apiWrite = throughput(which, "api write");
    fmt::print(
        "bound: SMB put {:.0f} MB/s >= 0.9 x Adapter API write {:.0f} MB/s = {:.0f}: {} "
        "({:.2f}x; smbclient's own CPU allows at most {:.0f} MB/s)\n",
        put, apiWrite, 0.9 * apiWrite, verdict(put >= 0.9 * apiWrite), put / apiWrite,
        clientCeiling("smb put"));
    const double get = throughput(which, "smb get"), apiRead = throughput(which, "api read");
    const double bound = std::min(0.9 * apiRead, 600.0);
    fmt::print(
        "bound: SMB get {:.0f} MB/s >= min(0.9 x Adapter API read {:.0f} MB/s, 600) = {:.0f}: {} "
        "(smbclient's own CPU allows at most {:.0f} MB/s)\n",
        get, apiRead, bound, verdict(get >= bound), clientCeiling("smb get"));
    std::vector<double> tar, cpuTar;
    for (const Measure& x : measures[which]["smb -Tx"]) {
      tar.push_back(x.seconds);
      cpuTar.push_back(x.cpu);
    }
    const double perSecond = static_cast<double>(fileCount) / resume(tar).median;
    const double msPerFile = resume(cpuTar).median * 1e3 / static_cast<double>(fileCount);
    if (which == "local") {
      fmt::print(
          "bound: smbclient -Tx {:.0f} files/s >= 400: {}; daemon CPU {:.2f} ms/file <= 1.5: {}\n",
          perSecond, verdict(perSecond >= 400), msPerFile, verdict(msPerFile <= 1.5));
    } else {
      fmt::print(
          "smbclient -Tx {:.0f} files/s, daemon CPU {:.2f} ms/file (bounds on the local store "
          "only)\n",
          perSecond, msPerFile);
    }
  }
  if (measures.contains("local") && measures.contains("devstore")) {
    const double local = throughput("local", "smb put"), remote = throughput("devstore", "smb put");
    fmt::print(
        "\nbound: SMB put on the development store {:.0f} MB/s >= 0.8 x local {:.0f} MB/s = "
        "{:.0f}: {} "
        "({:.2f}x)\n",
        remote, local, 0.8 * local, verdict(remote >= 0.8 * local), remote / local);
  }
  fmt::print("bound: daemon peak RSS <= 256 MiB in every step: {}\n", verdict(allRSS));
  return 0;
}
