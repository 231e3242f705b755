// A compaction run against reading as many blocks through the volume, each
// on a fresh mount (cold caches), alternated in one run.
//
// A 64 MiB file rewritten 1 MiB at a time, one version per rewrite; with a
// retention of 0 every version but the head expires. The plan is timed on
// its own (with the memory of its sets per marked address), then the run
// (plan, deletions, sweep) on a fresh mount; then as many blocks as the run
// read and deleted are read through ReadAt on a fresh mount. Goal: the run
// takes at most 1.5x that read.
//
// Usage: velmorfs_bench_compaction [versions] [rounds]. Each round builds
// its own store, which holds every block in memory: about 1.3 MB per
// version, 2.6 GB with the default 2,000.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "common.h"
#include "compaction/compaction.h"
#include "inode/table.h"
#include "testing/volume/volume_fixture.h"
#include "volume/volume.h"

namespace {

namespace base = velmorfs::base;
namespace bench = velmorfs::bench;
namespace compaction = velmorfs::compaction;
namespace volume = velmorfs::volume;
using bench::Check;
using SteadyClock = std::chrono::steady_clock;
using Op = velmorfs::testing::MemStore::Op;

constexpr uint64_t kRoot = velmorfs::inode::kRootNodeID;
constexpr size_t kFile = size_t{64} << 20;
constexpr size_t kCallSize = size_t{1} << 20;
constexpr size_t kBlock = 65536;

uint64_t reads(velmorfs::testing::MemStore& m) {
  return m.Calls(Op::kGet) + m.Calls(Op::kGetBatch);
}

struct RoundFigures {
  double plan = 0;
  double run = 0;
  double readAt = 0;
  int64_t marks = 0;
  double bytesByAddress = 0;
  int64_t removed = 0;
  uint64_t read = 0;
};

RoundFigures oneRound(int versions) {
  velmorfs::testing::VolumeFixture fx;
  std::shared_ptr<volume::Volume> v = fx.Mount();
  auto n = v->Create(fx.ctx, kRoot, "gros");
  Check(n.has_value(), "Create");
  const base::Bytes chunk = bench::RandomBytes(kCallSize);
  for (size_t off = 0; off < kFile; off += kCallSize) {
    Check(v->WriteAt(fx.ctx, *n, chunk, off).Err, "WriteAt");
  }
  Check(v->Flush(fx.ctx), "Flush");
  for (int i = 0; i < versions; ++i) {
    const size_t off = (static_cast<size_t>(i) * kCallSize) % kFile;
    Check(v->WriteAt(fx.ctx, *n, bench::RandomBytes(kCallSize), off).Err, "WriteAt");
    Check(v->Flush(fx.ctx), "Flush");
  }
  auto remount = [&] {
    Check(v->Close(fx.ctx), "Close");
    v = fx.Mount();
  };

  RoundFigures t;
  remount();
  SteadyClock::time_point start = SteadyClock::now();
  auto plan = compaction::Compaction(*v).planifier(fx.ctx, base::Duration::zero(), nullptr);
  t.plan = bench::SecondsSince(start);
  if (!plan) Check(plan.error(), "planifier");
  t.marks = static_cast<int64_t>(plan->connus->size());
  t.bytesByAddress =
      static_cast<double>(plan->connus->MemoryBytes()) / static_cast<double>(t.marks);

  remount();
  const uint64_t before = reads(fx.mem);
  start = SteadyClock::now();
  const compaction::CompactionOutcome r =
      compaction::Compaction(*v).CompacterAvec(fx.ctx, base::Duration::zero(), {});
  t.run = bench::SecondsSince(start);
  Check(r.Outcome.has_value(), "CompacterAvec");
  Check(r.Err, "CompacterAvec");
  t.removed = r.Outcome->Supprimes;
  t.read = reads(fx.mem) - before;

  // As many blocks as the run read and deleted, through ReadAt.
  remount();
  const uint64_t blocks = t.read + static_cast<uint64_t>(t.removed);
  std::vector<uint8_t> buffer(kCallSize);
  start = SteadyClock::now();
  for (uint64_t readBack = 0; readBack < blocks; readBack += kCallSize / kBlock) {
    const uint64_t off = (readBack * kBlock) % kFile;
    Check(v->ReadAt(fx.ctx, *n, buffer, off).N == kCallSize, "ReadAt");
  }
  t.readAt = bench::SecondsSince(start);
  Check(v->Close(fx.ctx), "Close");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int versions = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 2'000;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  bench::Timings plan, run, readAt;
  RoundFigures last;
  for (int i = 0; i < rounds; ++i) {
    last = oneRound(versions);
    plan.s.push_back(last.plan);
    run.s.push_back(last.run);
    readAt.s.push_back(last.readAt);
  }
  fmt::print("{} versions of a 64 MiB file, 1 MiB rewritten each, retention 0, {} rounds\n",
             versions, rounds);
  fmt::print("  plan:                     {}\n", plan.Text());
  fmt::print("  marked addresses {}, {:.1f} bytes of set per address\n", last.marks,
             last.bytesByAddress);
  fmt::print("  run: {} blocks read, {} deleted\n", last.read, last.removed);
  fmt::print("  run (plan, deletions):    {}\n", run.Text());
  fmt::print("  ReadAt of as many blocks: {}\n", readAt.Text());
  fmt::print("  ratio of medians {:.2f} (goal at most 1.5)\n", run.Median() / readAt.Median());
  return 0;
}
