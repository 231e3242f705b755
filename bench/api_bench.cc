// What the Adapter API's socket costs over the volume it serves: a 256 MiB
// file written then read in requests of about 1 MiB with 8 in flight, and
// small files (create, open, write 4 KiB, close) made 8 at a time, through the test
// client over a Unix socket, beside the same work done by calling the
// volume directly in the same run, with one thread and with 8. Every
// container is on the local directory store. The socket should add less
// than 15% to the time the volume itself takes.
//
// Rates are in plaintext bytes, 1 MB = 10^6 bytes; small files in files per
// second. Each write run ends with a durability point (fsync through the
// API), so that both sides leave the same work behind.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "api/client.h"
#include "api/listener.h"
#include "api/records.h"
#include "base/allocator.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/unix_socket.h"
#include "common.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "testing/volume/volume_fixture.h"
#include "volume/volume.h"
#include "volume/write_epochs.h"

namespace {

namespace adapter = velmorfs::adapter;
namespace api = velmorfs::api;
namespace base = velmorfs::base;
namespace bench = velmorfs::bench;
namespace crypto = velmorfs::crypto;
namespace volume = velmorfs::volume;
using base::Bytes;
using bench::Check;
using bench::RandomBytes;
using namespace std::chrono_literals;

constexpr size_t kFile = size_t{256} << 20;
// Reads ask 1 MiB. A write request of 1 MiB does not fit in a frame (its
// 20 bytes of fields come on top of the data, and a body holds 1 MiB + 16):
// writes send 15 blocks (960 KiB) at a time, on both sides.
constexpr size_t kCallSize = size_t{1} << 20;
constexpr size_t kCalls = kFile / kCallSize;
constexpr size_t kWrite = size_t{15} << 16;
constexpr size_t kWrites = (kFile + kWrite - 1) / kWrite;

constexpr size_t kInFlight = 8;
constexpr size_t kSmall = 2000;
constexpr size_t kPerFolder = 1000;  // a directory's index holds a few thousand names
constexpr size_t kSmallBlock = 4096;

const Bytes& content() {
  static const Bytes c = RandomBytes(kFile);
  return c;
}

// The part of the file that write number i covers.
base::ByteView chunk(size_t i) {
  const size_t start = i * kWrite;
  return base::ByteView(content()).subspan(start, std::min(kWrite, kFile - start));
}

// Runs fn(0) .. fn(n-1) on `threads` threads, each taking the next index.
void inParallel(size_t threads, size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> t;
  for (size_t i = 0; i < threads; ++i) {
    t.emplace_back([&] {
      for (size_t k = next++; k < n; k = next++) fn(k);
    });
  }
}

// A formatted and mounted container on the local store, served over a Unix
// socket, with one empty file, the directories of the small files, and a
// client connected.
class Bench {
 public:
  Bench() : v_(fixture_.Mount()) {
    auto n = v_->Create(ctx_, velmorfs::inode::kRootNodeID, "fichier");
    Check(n.has_value(), "Create");
    file_ = *n;
    for (size_t d = 0; d * kPerFolder < kSmall; ++d) {
      auto m = v_->Mkdir(ctx_, velmorfs::inode::kRootNodeID, fmt::format("d{}", d));
      Check(m.has_value(), "Mkdir");
      folders_.push_back(*m);
    }
    Check(v_->RendreDurable(ctx_), "RendreDurable");

    auto ln = api::Listener::Listen(fixture_.dir->Join("s.sock"), adapter::NewHandlerFactory(v_));
    Check(ln.has_value(), "Listen");
    ln_ = std::move(*ln);
    Check(tasks_.Go([this](std::stop_token) { serve(); }), "Go");
    auto cl = api::Client::Dial(ctx_, ln_->Path(), 60s);
    Check(cl.has_value(), "Dial");
    client_ = std::move(*cl);
  }
  ~Bench() {
    (void)client_->Disconnect();
    stop_();
    tasks_.Wait();
    (void)ln_->Close();
    (void)v_->Close(ctx_);
  }

  // --- The volume called directly, on `threads` threads ---
  void writeDirect(size_t threads) {
    const base::Context d = volume::AvecEpoque(ctx_, file_, v_->EpoqueEcriture(file_));
    inParallel(threads, kWrites, [&](size_t i) {
      const volume::IoCount c = v_->WriteAt(d, file_, chunk(i), i * kWrite);
      Check(c.Err, "WriteAt");
    });
    Check(v_->Fermer(d), "Fermer");
    Check(v_->RendreDurable(d), "RendreDurable");
  }
  void readDirect(size_t threads) {
    std::vector<Bytes> buffers(threads, Bytes(kCallSize));
    std::mutex mu;
    std::vector<Bytes*> free;
    for (Bytes& t : buffers) free.push_back(&t);
    inParallel(threads, kCalls, [&](size_t i) {
      Bytes* t = nullptr;
      {
        std::scoped_lock lock(mu);
        t = free.back();
        free.pop_back();
      }
      const volume::IoCount c = v_->ReadAt(ctx_, file_, *t, i * kCallSize);
      Check(c.Err, "ReadAt");
      Check(c.N == kCallSize, "ReadAt complet");
      std::scoped_lock lock(mu);
      free.push_back(t);
    });
  }
  void smallDirect(size_t threads) {
    const Bytes data = RandomBytes(kSmallBlock);
    inParallel(threads, kSmall, [&](size_t i) {
      auto n = v_->Create(ctx_, folders_[i / kPerFolder], fmt::format("p{}", i));
      Check(n.has_value(), "Create");
      const base::Context d = volume::AvecEpoque(ctx_, *n, v_->EpoqueEcriture(*n));
      Check(v_->WriteAt(d, *n, data, 0).Err, "WriteAt");
      Check(v_->Fermer(d), "Fermer");
    });
  }

  // --- Through the socket, kInFlight requests in flight ---
  // Each answer that comes makes room for the next request, as each of the
  // direct threads takes the next call as soon as its own one returns.
  void writeAPI() {
    auto o = client_->Open(ctx_, {.NodeID = file_});
    Check(o.has_value(), "Open");
    const api::Handle h = o->Handle;
    std::vector<uint64_t> inFlight;
    for (size_t i = 0; i < kWrites; ++i) {
      if (inFlight.size() == kInFlight) wait(inFlight, 4);
      // Sent from the file's content where it lies, as an adapter sends
      // the buffer it was given.
      auto id = client_->SendWrite(
          ctx_, api::WriteRequest{.Handle = h, .Offset = i * kWrite, .Data = chunk(i)});
      Check(id ? base::Error{} : id.error(), "Send");
      inFlight.push_back(*id);
    }
    while (!inFlight.empty()) wait(inFlight, 4);
    Check(client_->Fsync(ctx_, h), "Fsync");
    Check(client_->Close(ctx_, h), "Close");
  }
  void readAPI() {
    auto o = client_->Open(ctx_, {.NodeID = file_});
    Check(o.has_value(), "Open");
    const api::Handle h = o->Handle;
    std::vector<uint64_t> inFlight;
    for (size_t i = 0; i < kCalls; ++i) {
      if (inFlight.size() == kInFlight) wait(inFlight, 4 + kCallSize);
      auto body =
          api::ReadRequest{
              .Handle = h, .Offset = i * kCallSize, .Length = static_cast<uint32_t>(kCallSize)}
              .Marshal();
      Check(body.has_value(), "ReadRequest");
      auto id = client_->Send(ctx_, api::OpRead, *body);
      Check(id ? base::Error{} : id.error(), "Send");
      inFlight.push_back(*id);
    }
    while (!inFlight.empty()) wait(inFlight, 4 + kCallSize);
    Check(client_->Close(ctx_, h), "Close");
  }
  // One trivial request at a time, answered without touching the store.
  void roundTripOnce() {
    auto a = client_->Getattr(ctx_, velmorfs::inode::kRootNodeID);
    Check(a.has_value(), "Getattr");
  }
  void smallAPI() {
    const Bytes data = RandomBytes(kSmallBlock);
    inParallel(kInFlight, kSmall, [&](size_t i) {
      auto a = client_->Create(ctx_,
                               {.Parent = folders_[i / kPerFolder], .Name = fmt::format("p{}", i)});
      Check(a.has_value(), "Create");
      auto o = client_->Open(ctx_, {.NodeID = a->NodeID});
      Check(o.has_value(), "Open");
      Check(client_->Write(ctx_, {.Handle = o->Handle, .Offset = 0, .Data = data}).has_value(),
            "Write");
      Check(client_->Close(ctx_, o->Handle), "Close");
    });
  }

 private:
  // Takes the first answer to come of those in flight.
  void wait(std::vector<uint64_t>& inFlight, size_t size) {
    auto a = client_->WaitAny(ctx_, inFlight);
    Check(a ? base::Error{} : a.error(), "Wait");
    std::erase(inFlight, a->first);
    Check(a->second.Status == api::ErrorCode::Success,
          fmt::format("statut {}", api::String(a->second.Status)));
    Check(a->second.Payload.size() == size, "taille de reponse");
    // As the direct reads reuse their buffers.
    client_->GiveBack(std::move(a->second.Payload));
  }

  void serve() {
    for (;;) {
      auto s = ln_->Accept(server_);
      if (!s) return;
      std::shared_ptr<api::Session> session = std::move(*s);
      Check(tasks_.Go([this, session](std::stop_token) {
        (void)session->Serve(server_);
        (void)session->Close();
      }),
            "Go");
    }
  }

  // The tests' formatted container on the local store, on the system clock.
  velmorfs::testing::VolumeFixture fixture_{
      {.store = velmorfs::testing::StoreKind::kLocal, .manualClock = false}};
  const base::Context ctx_ = base::Background();
  std::shared_ptr<volume::Volume> v_;
  uint64_t file_ = 0;
  std::vector<uint64_t> folders_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Background());
  const base::Context& server_ = cc_.first;
  const base::CancelFunc& stop_ = cc_.second;
  std::unique_ptr<api::Listener> ln_;
  std::unique_ptr<api::Client> client_;
  base::TaskGroup tasks_;  // last: joined first
};

// What the whole process spent so far: processor time of all its threads,
// and how often a thread of it gave way to another (the wake-ups a round
// trip costs). Under a loaded machine these stay put while the real time
// follows the scheduler: each run reports them beside its time (cpu_s, the
// processor seconds of a run).
struct Usage {
  double cpu;  // seconds
  double switches;
};
Usage usageNow() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(r.ru_utime) + seconds(r.ru_stime),
          static_cast<double>(r.ru_nvcsw) + static_cast<double>(r.ru_nivcsw)};
}

// Runs one round trip per iteration and reports, per round trip, the
// process's processor time in microseconds and its context switches.
void perRoundTrip(benchmark::State& state, const std::function<void()>& roundTrip) {
  const Usage before = usageNow();
  for (auto _ : state) roundTrip();
  const Usage after = usageNow();
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_us"] = 1e6 * (after.cpu - before.cpu) / n;
  state.counters["switches"] = (after.switches - before.switches) / n;
}

// How each run reaches the volume: 0 directly on one thread, 1 directly on
// kInFlight threads, 2 through the socket with kInFlight requests in flight.
enum Way : int64_t { kDirect1 = 0, kDirect8 = 1, kAPI = 2 };

// Runs one way of `way` per iteration on a new container; building and
// dropping it are not timed.
void onFreshBench(benchmark::State& state, void (Bench::*perAPI)(), void (Bench::*direct)(size_t)) {
  const auto way = static_cast<Way>(state.range(0));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    state.ResumeTiming();
    const Usage before = usageNow();
    if (way == kAPI) {
      ((*b).*perAPI)();
    } else {
      ((*b).*direct)(way == kDirect1 ? 1 : kInFlight);
    }
    cpu += usageNow().cpu - before.cpu;
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_Write(benchmark::State& state) {
  onFreshBench(state, &Bench::writeAPI, &Bench::writeDirect);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFile));
}

// Reads the file of one container written beforehand.
void BM_Read(benchmark::State& state) {
  const auto way = static_cast<Way>(state.range(0));
  Bench b;
  b.writeDirect(1);
  const Usage before = usageNow();
  for (auto _ : state) {
    if (way == kAPI) {
      b.readAPI();
    } else {
      b.readDirect(way == kDirect1 ? 1 : kInFlight);
    }
  }
  state.counters["cpu_s"] = (usageNow().cpu - before.cpu) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFile));
}

void BM_SmallFiles(benchmark::State& state) {
  onFreshBench(state, &Bench::smallAPI, &Bench::smallDirect);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSmall));
}

// A trivial request's round trip through the socket, the session, the
// handler and the client.
void BM_RoundTrip(benchmark::State& state) {
  Bench b;
  perRoundTrip(state, [&] { b.roundTripOnce(); });
}
BENCHMARK(BM_RoundTrip)->Repetitions(5)->MinTime(0.2)->UseRealTime();

// What a round trip of 32 bytes each way costs on a bare Unix socket pair,
// an echoing thread at the other end: the floor under the one above. Each
// end sleeps in its read until the bytes come (polling:0), or polls first
// as the session and the client do (polling:1).
void BM_BareSocket(benchmark::State& state) {
  const bool polling = state.range(0) != 0;
  auto p = base::UnixConn::Pair();
  Check(p.has_value(), "Pair");
  auto& [a, b] = *p;
  // Reads exactly m.size() bytes, polling first or not.
  const auto readAll = [polling](base::UnixConn& c, Bytes& m, base::ReadSpin& spin) {
    for (size_t got = 0; got < m.size();) {
      auto n = c.Read(base::Background(), std::span(m).subspan(got), polling ? &spin : nullptr);
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  };
  std::jthread echo([&] {
    Bytes m(32);
    base::ReadSpin spin;
    while (readAll(*b, m, spin)) {
      if (b->WriteAll(base::Background(), m)) return;
    }
  });
  Bytes m(32, 7);
  base::ReadSpin spin;
  perRoundTrip(state, [&] {
    Check(a->WriteAll(base::Background(), m), "WriteAll");
    Check(readAll(*a, m, spin), "Read");
  });
  a->Shutdown();
}
BENCHMARK(BM_BareSocket)
    ->ArgName("polling")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->MinTime(0.2)
    ->UseRealTime();

void ways(benchmark::internal::Benchmark* b) {
  b->ArgName("path")
      ->Arg(kDirect1)
      ->Arg(kDirect8)
      ->Arg(kAPI)
      ->Iterations(1)
      ->Repetitions(5)
      ->UseRealTime();
}
BENCHMARK(BM_Write)->Apply(ways);
BENCHMARK(BM_Read)->Apply(ways);
BENCHMARK(BM_SmallFiles)->Apply(ways);

}  // namespace

int main(int argc, char** argv) {
  // The daemon's allocator settings, so that the volume's and the session's
  // buffers cost here what they cost there.
  velmorfs::base::KeepLargeBuffers();
  // Interleaved, so that every way sees the same disturbances from the rest
  // of the machine; each benchmark's fastest run by real time (the store
  // waits for the disk, and the socket's work is spread over threads).
  bench::FastestRuns collector(bench::FastestRuns::Time::kReal,
                               bench::FastestRuns::Key::kFunctionArgs);
  if (!bench::RunInterleaved(argc, argv, collector)) return 1;

  const auto& t = collector.SecondsPerOp();
  const auto& all = collector.AllSecondsPerOp();
  struct row {
    const char* what;
    const char* bench;
    double quantity;  // per run
    const char* unit;
  };
  const row lines[] = {
      {"write 256 MiB", "BM_Write", static_cast<double>(kFile) / 1e6, "MB/s"},
      {"read 256 MiB", "BM_Read", static_cast<double>(kFile) / 1e6, "MB/s"},
      {"small files", "BM_SmallFiles", static_cast<double>(kSmall), "files/s"},
  };
  // A filtered run prints the lines whose benchmarks ran.
  const auto ran = [&](const row& l) {
    for (int v = 0; v < 3; ++v) {
      if (!t.contains(fmt::format("{}/path:{}", l.bench, v))) return false;
    }
    return true;
  };
  fmt::print(
      "\nLocal directory store; reads of 1 MiB, writes of 960 KiB, 8 in flight; small files of "
      "4 KiB (fastest run):\n");
  fmt::print("  {:<14} {:>16} {:>16} {:>16} {:>14} {:>14}\n", "", "volume, 1 thread",
             "volume, 8 thr.", "API, 8 in flight", "API vs 1 thr.", "API vs 8 thr.");
  for (const row& l : lines) {
    if (!ran(l)) continue;
    const double d1 = t.at(fmt::format("{}/path:0", l.bench));
    const double d8 = t.at(fmt::format("{}/path:1", l.bench));
    const double a = t.at(fmt::format("{}/path:2", l.bench));
    const auto rate = [&](double s) { return fmt::format("{:.1f} {}", l.quantity / s, l.unit); };
    // What the socket adds to the time the volume takes.
    const auto addition = [&](double s) { return fmt::format("{:+.1f}%", 100.0 * (a - s) / s); };
    fmt::print("  {:<14} {:>16} {:>16} {:>16} {:>14} {:>14}\n", l.what, rate(d1), rate(d8), rate(a),
               addition(d1), addition(d8));
  }

  // The goals, each beside its bound, over every run (min / median / max).
  const auto median = [&](const std::string& k) { return all.at(k).Median(); };
  fmt::print("\nGoals (min / median / max of the runs):\n");
  for (int i = 0; i < 2; ++i) {
    const row& l = lines[i];
    if (!ran(l)) continue;
    const std::string api = fmt::format("{}/path:2", l.bench);
    const std::string vol = fmt::format("{}/path:1", l.bench);
    fmt::print("  {:<28} {}; volume, 8 threads: {}; median ratio {:.2f} (bound >= 0.90)\n",
               fmt::format("{} through the API", l.what),
               bench::RateSpread(all.at(api), l.quantity, l.unit),
               bench::RateSpread(all.at(vol), l.quantity, l.unit), median(vol) / median(api));
  }
  if (ran(lines[2])) {
    fmt::print("  {:<28} {} (bound >= 1000 files/s)\n", "small files through the API",
               bench::RateSpread(all.at("BM_SmallFiles/path:2"), kSmall, "files/s"));
  }
  const auto micros = [&](const std::string& k) {
    std::vector<double> v = all.at(k).s;
    std::sort(v.begin(), v.end());
    return fmt::format("{:.1f} / {:.1f} / {:.1f} us", v.front() * 1e6, v[v.size() / 2] * 1e6,
                       v.back() * 1e6);
  };
  if (all.contains("BM_RoundTrip") && all.contains("BM_BareSocket/polling:0") &&
      all.contains("BM_BareSocket/polling:1")) {
    fmt::print("  {:<28} {} (bound: median <= 25 us); bare socket {}, polling first {}\n",
               "trivial round trip", micros("BM_RoundTrip"), micros("BM_BareSocket/polling:0"),
               micros("BM_BareSocket/polling:1"));
  }
  return 0;
}
