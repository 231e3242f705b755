// Creating many names in one directory through the volume: N empty files
// created one after the other in a directory published beforehand, then a
// durability point, so that work a creation leaves for later is counted.
// A creation should cost about the same whatever the directory already
// holds: the time per name at 2,700 names (near the 2,729 a directory's
// one index page holds) should stay close to the time per name at 300.
// Also small files (create, write 4 KiB, close) in that directory, one
// thread. Local directory store, system clock.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "common.h"
#include "inode/inode.h"
#include "testing/volume/volume_fixture.h"
#include "volume/volume.h"
#include "volume/write_epochs.h"

namespace {

namespace base = velmorfs::base;
namespace bench = velmorfs::bench;
namespace volume = velmorfs::volume;
using bench::Check;

constexpr size_t kSmall = 4096;

// A formatted and mounted container with one published, empty directory.
class Folder {
 public:
  Folder() : v_(fixture_.Mount()) {
    auto d = v_->Mkdir(ctx_, velmorfs::inode::kRootNodeID, "d");
    Check(d.has_value(), "Mkdir");
    folder_ = *d;
    Check(v_->Flush(ctx_), "Flush");
  }
  ~Folder() { (void)v_->Close(ctx_); }

  void create(size_t n, bool content) {
    const base::Bytes data = bench::RandomBytes(kSmall);
    for (size_t i = 0; i < n; ++i) {
      auto f = v_->Create(ctx_, folder_, fmt::format("nom-{:05}", i));
      Check(f.has_value(), "Create");
      if (!content) continue;
      const base::Context d = volume::AvecEpoque(ctx_, *f, v_->EpoqueEcriture(*f));
      Check(v_->WriteAt(d, *f, data, 0).Err, "WriteAt");
      Check(v_->Fermer(d), "Fermer");
    }
    Check(v_->RendreDurable(ctx_), "RendreDurable");
  }

 private:
  velmorfs::testing::VolumeFixture fixture_{
      {.store = velmorfs::testing::StoreKind::kLocal, .manualClock = false}};
  const base::Context ctx_ = base::Background();
  std::shared_ptr<volume::Volume> v_;
  uint64_t folder_ = 0;
};

// range(0) names, each a small file when range(1) is 1.
void BM_Names(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Folder>();
    state.ResumeTiming();
    d->create(n, state.range(1) == 1);
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Names)
    ->ArgNames({"names", "small"})
    ->Args({300, 0})
    ->Args({2700, 0})
    ->Args({300, 1})
    ->Args({2700, 1})
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::FastestRuns collector(bench::FastestRuns::Time::kReal,
                               bench::FastestRuns::Key::kFunctionArgs);
  if (!bench::RunInterleaved(argc, argv, collector)) return 1;
  const auto& all = collector.AllSecondsPerOp();
  fmt::print("\nNames created in one directory, then a durability point (min / median / max):\n");
  for (const char* small : {"0", "1"}) {
    for (const int n : {300, 2700}) {
      const std::string k = fmt::format("BM_Names/names:{}/small:{}", n, small);
      if (!all.contains(k)) continue;
      fmt::print("  {:>5} {:<12} {}; median {:.3f} s in all\n", n,
                 small[0] == '1' ? "small files" : "names", bench::RateSpread(all.at(k), n, "/s"),
                 all.at(k).Median());
    }
  }
  return 0;
}
