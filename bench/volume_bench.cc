// Sequential write then read of one 1 GiB file through the volume's
// WriteAt and ReadAt (1 MiB per call), on the in-memory store and on the
// local directory store, beside the single-thread rates of the block
// operations they are made of, measured in the same run. The volume should
// add little over the crypto. Beyond Seal and Open, each block costs one
// more SHA-384: the stores check every block put against its address, and
// a read checks every block fetched against its address; each call also
// seals the file's inode and the indirect blocks above the blocks written.
//
// Every rate is in plaintext bytes, 1 MB = 10^6 bytes. The volume runs
// include their own publication: the write ends with a flush.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/allocator.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "block/block.h"
#include "common.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "testing/volume/volume_fixture.h"
#include "volume/volume.h"

namespace {

namespace base = velmorfs::base;
namespace bench = velmorfs::bench;
namespace block = velmorfs::block;
namespace crypto = velmorfs::crypto;
namespace volume = velmorfs::volume;
using base::Bytes;
using bench::Check;
using bench::RandomBytes;

// 1 GiB, or VELMORFS_BENCH_MIB mebibytes (a smaller run under a profiler).
size_t fileSize() {
  static const size_t size = [] {
    const char* mib = std::getenv("VELMORFS_BENCH_MIB");
    const size_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
    return (n > 0 ? n : size_t{1024}) << 20;
  }();
  return size;
}
const size_t kFile = fileSize();
constexpr size_t kCallSize = size_t{1} << 20;

// The tests' formatted and mounted container, on the system clock, with one
// empty file.
class MountedContainer {
 public:
  explicit MountedContainer(velmorfs::testing::StoreKind store)
      : fixture_({.store = store, .manualClock = false}), v_(fixture_.Mount()) {
    auto n = v_->Create(ctx_, velmorfs::inode::kRootNodeID, "fichier");
    Check(n.has_value(), "Create");
    file_ = *n;
  }
  ~MountedContainer() { (void)v_->Close(ctx_); }

  void write(const Bytes& bytes) {
    for (size_t done = 0; done < kFile; done += kCallSize) {
      const volume::IoCount c =
          v_->WriteAt(ctx_, file_, base::ByteView(bytes).subspan(done, kCallSize), done);
      Check(c.Err, "WriteAt");
    }
    Check(v_->Flush(ctx_), "Flush");
  }
  // One block per call, `threads` callers at once, thread t writing the
  // blocks t, t + threads, ...
  void writeBlocksFrom(const Bytes& data, size_t threads) {
    std::vector<std::thread> writers;
    for (size_t t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (size_t at = t * block::kPlaintextSize; at < kFile;
             at += threads * block::kPlaintextSize) {
          const volume::IoCount c =
              v_->WriteAt(ctx_, file_, base::ByteView(data).subspan(at, block::kPlaintextSize), at);
          Check(c.Err, "WriteAt");
        }
      });
    }
    for (std::thread& w : writers) w.join();
    Check(v_->Flush(ctx_), "Flush");
  }
  void read(Bytes& buffer) {
    for (size_t done = 0; done < kFile; done += kCallSize) {
      const volume::IoCount c = v_->ReadAt(ctx_, file_, buffer, done);
      Check(c.Err, "ReadAt");
      Check(c.N == kCallSize, "ReadAt complet");
    }
  }

 private:
  velmorfs::testing::VolumeFixture fixture_;
  std::shared_ptr<volume::Volume> v_;
  const base::Context ctx_ = base::Background();
  uint64_t file_ = 0;
};

const Bytes& content() {
  static const Bytes c = RandomBytes(kFile);
  return c;
}

// Each run writes the whole file into a new container, or reads it from
// one written beforehand; building and filling the container is not timed.
void BM_VolumeWrite(benchmark::State& state) {
  const auto m = static_cast<velmorfs::testing::StoreKind>(state.range(0));
  (void)content();  // made before the first run's timing
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<MountedContainer>(m);
    state.ResumeTiming();
    c->write(content());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFile));
}

void BM_VolumeRead(benchmark::State& state) {
  const auto m = static_cast<velmorfs::testing::StoreKind>(state.range(0));
  MountedContainer c(m);
  c.write(content());
  Bytes buffer(kCallSize);
  for (auto _ : state) c.read(buffer);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFile));
}

// Writes of one block each from several threads at once into one file,
// each thread its own stretch, as a front end's workers serve a client's
// WRITEs in flight; the whole file, then a flush. Arguments: store, threads.
void BM_VolumeBlockWriters(benchmark::State& state) {
  const auto m = static_cast<velmorfs::testing::StoreKind>(state.range(0));
  const auto threads = static_cast<size_t>(state.range(1));
  (void)content();
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<MountedContainer>(m);
    state.ResumeTiming();
    c->writeBlocksFrom(content(), threads);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFile));
}

void volumeArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("local")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->UseRealTime();
}
BENCHMARK(BM_VolumeWrite)->Apply(volumeArgs);
BENCHMARK(BM_VolumeRead)->Apply(volumeArgs);
BENCHMARK(BM_VolumeBlockWriters)
    ->ArgNames({"local", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4, 8}})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

// The volume's own cost per small file, without a front end: 4,000 files
// of 4 KiB in 40 folders, one folder after the other, each file looked up
// (absent), created, written and closed, as the front ends do for a tar
// extracted through them; then a flush. Reports the process's CPU per file (the volume's threads
// included) beside the files per second. Argument: store.
void BM_VolumeSmallFiles(benchmark::State& state) {
  const auto m = static_cast<velmorfs::testing::StoreKind>(state.range(0));
  constexpr size_t kFolders = 40, kFiles = 4000;
  const Bytes data = RandomBytes(4096);
  const base::Context ctx = base::Background();
  double cpuSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    velmorfs::testing::VolumeFixture fixture({.store = m, .manualClock = false});
    std::shared_ptr<volume::Volume> v = fixture.Mount();
    const double cpuBefore = bench::ProcessCPUSeconds();
    state.ResumeTiming();
    std::vector<uint64_t> folders;
    for (size_t i = 0; i < kFolders; ++i) {
      auto d = v->Mkdir(ctx, velmorfs::inode::kRootNodeID, fmt::format("d{}", i));
      Check(d.has_value(), "Mkdir");
      folders.push_back(*d);
    }
    for (size_t i = 0; i < kFiles; ++i) {
      const uint64_t parent = folders[i * kFolders / kFiles];
      const std::string name = fmt::format("f{:05}.bin", i);
      Check(!v->Lookup(ctx, parent, name).has_value(), "Lookup");
      auto n = v->Create(ctx, parent, name);
      Check(n.has_value(), "Create");
      Check(v->WriteAt(ctx, *n, data, 0).Err, "WriteAt");
      Check(v->Fermer(ctx), "Fermer");
    }
    Check(v->Flush(ctx), "Flush");
    state.PauseTiming();
    cpuSeconds += bench::ProcessCPUSeconds() - cpuBefore;
    Check(v->Close(ctx), "Close");
    state.ResumeTiming();
  }
  const double files = static_cast<double>(state.iterations() * kFiles);
  state.counters["cpu_ms_per_file"] = cpuSeconds * 1e3 / files;
  state.counters["files_per_s"] = benchmark::Counter(files, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VolumeSmallFiles)
    ->ArgName("local")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

BENCHMARK(bench::SealAddressRate)->Name("BM_SealAddress")->Repetitions(10)->MinTime(0.1);
BENCHMARK(bench::OpenRate)->Name("BM_Open")->Repetitions(10)->MinTime(0.1);

// The hash alone over a sealed block: what checking a block read from the
// store against its address costs, and what the stores pay on each Put.
void BM_SHA384(benchmark::State& state) {
  const Bytes data = RandomBytes(block::kSealedSize);
  for (auto _ : state) {
    crypto::Digest384 d = crypto::SHA384(data);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kPlaintextSize));
}
BENCHMARK(BM_SHA384)->Repetitions(10)->MinTime(0.1);

// The write goal: WriteAt on the local store against one thread's Seal +
// Address, 1.5 times as fast with every core, 0.9 times on two; printed
// whenever both ran.
void printWriteGoal(const bench::FastestRuns& collector) {
  const auto& t = collector.SecondsPerOp();
  const auto& all = collector.AllSecondsPerOp();
  if (!t.contains("BM_SealAddress") || !all.contains("BM_VolumeWrite/local:1")) return;
  const double seal = static_cast<double>(block::kPlaintextSize) / 1e6 / t.at("BM_SealAddress");
  const double file = static_cast<double>(kFile) / 1e6;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  const double factor = cores > 2 ? 1.5 : 0.9;
  const bench::Timings& writes = all.at("BM_VolumeWrite/local:1");
  fmt::print("\nWriteAt on the local store, {} MiB, {} cores: {} (min / median / max)\n",
             kFile >> 20, cores, bench::RateSpread(writes, file, "MB/s"));
  fmt::print(
      "  Seal + Address, one thread: {:.1f} MB/s; goal >= {:.1f} x = {:.1f} MB/s: median {:.2f} "
      "x\n",
      seal, factor, factor * seal, file / writes.Median() / seal);
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's allocator settings, so that the volume's buffers cost here what they
  // cost there.
  velmorfs::base::KeepLargeBuffers();
  // Each benchmark's fastest run: by real time for the volume, which waits
  // for the local store's disk; by CPU time for the block operations.
  using Time = bench::FastestRuns::Time;
  bench::FastestRuns collector(
      [](const std::string& fn) { return fn.starts_with("BM_Volume") ? Time::kReal : Time::kCpu; },
      bench::FastestRuns::Key::kFunctionArgs);
  if (!bench::Run(argc, argv, collector)) return 1;
  printWriteGoal(collector);

  const auto& t = collector.SecondsPerOp();
  const char* needed[] = {"BM_SealAddress",
                          "BM_Open",
                          "BM_SHA384",
                          "BM_VolumeWrite/local:0",
                          "BM_VolumeRead/local:0",
                          "BM_VolumeWrite/local:1",
                          "BM_VolumeRead/local:1"};
  for (const char* name : needed) {
    if (!t.contains(name)) return 0;  // a filtered run: no summary
  }
  const double blockMB = static_cast<double>(block::kPlaintextSize) / 1e6;
  const double file = static_cast<double>(kFile) / 1e6;
  const double seal = blockMB / t.at("BM_SealAddress");
  const double open = blockMB / t.at("BM_Open");
  const double sha = blockMB / t.at("BM_SHA384");
  // Both stores check every block put against its address, and a read
  // checks each block against its address before opening it.
  const double writeCap = 1.0 / (1.0 / seal + 1.0 / sha);
  const double readCap = 1.0 / (1.0 / open + 1.0 / sha);
  fmt::print("\nOne thread, 64 KiB blocks, {} MiB file, 1 MiB per call (MB/s of plaintext):\n",
             kFile >> 20);
  fmt::print("  Seal + Address                  {:9.1f}\n", seal);
  fmt::print("  Open                            {:9.1f}\n", open);
  fmt::print("  SHA-384 of a sealed block       {:9.1f}\n", sha);
  fmt::print("  Seal + Address + store's check  {:9.1f}\n", writeCap);
  fmt::print("  Open + address check            {:9.1f}\n", readCap);
  for (const auto& [label, arg] :
       {std::pair{"in-memory store", "0"}, std::pair{"local store", "1"}}) {
    const double writing = file / t.at(fmt::format("BM_VolumeWrite/local:{}", arg));
    const double reading = file / t.at(fmt::format("BM_VolumeRead/local:{}", arg));
    fmt::print(
        "  WriteAt, {:<16}        {:9.1f}  ({:.1f}% of Seal + Address, {:.1f}% with check)\n",
        label, writing, 100.0 * writing / seal, 100.0 * writing / writeCap);
    fmt::print("  ReadAt, {:<16}         {:9.1f}  ({:.1f}% of Open, {:.1f}% of Open + check)\n",
               label, reading, 100.0 * reading / open, 100.0 * reading / readCap);
  }

  return 0;
}
