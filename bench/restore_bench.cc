// Restores of a path against reading and copying through the volume, each
// on a fresh mount of the same in-memory store (cold caches), alternated in
// one run.
//
// 1. A tree of 100 directories holding 10,000 files of 4 KiB, all rewritten
//    since the version: the restore of "/" puts every file back (no data
//    moves), against reading each file through Lookup and ReadAt. Goal: at
//    most 0.5x the reading.
// 2. A 256 MiB file renamed since the version: its restore is a copy,
//    against ReadAt plus WriteAt of 256 MiB (1 MiB per call) and a flush.
//    Goal: at most 1.2x.
//
// Usage: velmorfs_bench_restore [files] [rounds]. The store holds every
// block in memory: about 3 GB with the defaults.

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
#include "inode/table.h"
#include "testing/volume/volume_fixture.h"
#include "versions/restore.h"
#include "volume/published_trees.h"
#include "volume/volume.h"

namespace {

namespace base = velmorfs::base;
namespace bench = velmorfs::bench;
namespace versions = velmorfs::versions;
namespace volume = velmorfs::volume;
using bench::Check;
using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kRoot = velmorfs::inode::kRootNodeID;
constexpr int kFolders = 100;
constexpr size_t kSmall = 4096;
constexpr size_t kLarge = size_t{256} << 20;
constexpr size_t kCallSize = size_t{1} << 20;
constexpr base::Duration kRetention = std::chrono::hours(24 * 30);

class Bench {
 public:
  Bench() : v_(fx_.Mount()) {}
  ~Bench() { (void)v_->Close(ctx()); }

  const base::Context& ctx() const { return fx_.ctx; }
  volume::Volume& v() { return *v_; }
  // A new volume object over the same store: every cache starts empty.
  void remount() {
    (void)v_->Close(ctx());
    v_ = fx_.Mount();
  }
  base::Bytes head() { return volume::PublishedTrees(*v_).etat().second; }
  void publish() { Check(v_->Flush(ctx()), "Flush"); }
  uint64_t lookup(uint64_t dir, std::string_view name) {
    auto n = v_->Lookup(ctx(), dir, name);
    Check(n.has_value(), "Lookup");
    return *n;
  }
  versions::ResultatRestauration restoreVersion(base::ByteView version, std::string_view path) {
    auto r = versions::Restoration(*v_).RestaurerChemin(ctx(), version, path, kRetention, false);
    if (!r) Check(r.error(), "RestaurerChemin");
    return *r;
  }

 private:
  velmorfs::testing::VolumeFixture fx_;
  std::shared_ptr<volume::Volume> v_;
};

std::string folderName(int d) { return fmt::format("d{:03d}", d); }
std::string fileName(int f) { return fmt::format("f{:05d}", f); }

void smallFiles(int files, int rounds) {
  Bench b;
  const int perFolder = files / kFolders;
  // The tree, then every file rewritten: versions A and B.
  std::vector<std::vector<uint64_t>> ids(kFolders);
  for (int d = 0; d < kFolders; ++d) {
    auto dir = b.v().Mkdir(b.ctx(), kRoot, folderName(d));
    Check(dir.has_value(), "Mkdir");
    for (int f = 0; f < perFolder; ++f) {
      auto n = b.v().Create(b.ctx(), *dir, fileName(f));
      Check(n.has_value(), "Create");
      Check(b.v().WriteAt(b.ctx(), *n, bench::RandomBytes(kSmall), 0).Err, "WriteAt");
      ids[d].push_back(*n);
    }
  }
  b.publish();
  const base::Bytes a = b.head();
  for (const auto& folder : ids) {
    for (const uint64_t n : folder) {
      Check(b.v().WriteAt(b.ctx(), n, bench::RandomBytes(kSmall), 0).Err, "WriteAt");
    }
  }
  b.publish();
  const base::Bytes bb = b.head();

  bench::Timings reading, restore;
  std::vector<uint8_t> buffer(kSmall);
  for (int t = 0; t < rounds; ++t) {
    b.remount();
    SteadyClock::time_point start = SteadyClock::now();
    for (int d = 0; d < kFolders; ++d) {
      const uint64_t dir = b.lookup(kRoot, folderName(d));
      for (int f = 0; f < perFolder; ++f) {
        const uint64_t n = b.lookup(dir, fileName(f));
        Check(b.v().ReadAt(b.ctx(), n, buffer, 0).N == kSmall, "ReadAt");
      }
    }
    reading.s.push_back(bench::SecondsSince(start));

    b.remount();
    start = SteadyClock::now();
    const versions::ResultatRestauration r = b.restoreVersion(t % 2 == 0 ? a : bb, "/");
    restore.s.push_back(bench::SecondsSince(start));
    Check(r.Restaures == files, "every file put back");
  }
  fmt::print("{} files of 4 KiB rewritten since the version, {} rounds\n", files, rounds);
  fmt::print("  restore of \"/\" (put back): {}\n", restore.Text());
  fmt::print("  Lookup + ReadAt of each:    {}\n", reading.Text());
  fmt::print("  ratio of medians {:.2f} (goal at most 0.5)\n", restore.Median() / reading.Median());
}

void largeFile(int rounds) {
  Bench b;
  auto n = b.v().Create(b.ctx(), kRoot, "gros");
  Check(n.has_value(), "Create");
  const base::Bytes chunk = bench::RandomBytes(kCallSize);
  for (size_t off = 0; off < kLarge; off += kCallSize) {
    Check(b.v().WriteAt(b.ctx(), *n, chunk, off).Err, "WriteAt");
  }
  b.publish();
  const base::Bytes version = b.head();
  Check(b.v().Rename(b.ctx(), kRoot, "gros", kRoot, "renomme"), "Rename");
  b.publish();

  bench::Timings copy, restore;
  std::vector<uint8_t> buffer(kCallSize);
  for (int t = 0; t < rounds; ++t) {
    b.remount();
    SteadyClock::time_point start = SteadyClock::now();
    const uint64_t source = b.lookup(kRoot, "renomme");
    auto target = b.v().Create(b.ctx(), kRoot, "copie");
    Check(target.has_value(), "Create");
    for (size_t off = 0; off < kLarge; off += kCallSize) {
      Check(b.v().ReadAt(b.ctx(), source, buffer, off).N == kCallSize, "ReadAt");
      Check(b.v().WriteAt(b.ctx(), *target, buffer, off).Err, "WriteAt");
    }
    b.publish();
    copy.s.push_back(bench::SecondsSince(start));
    Check(b.v().Unlink(b.ctx(), kRoot, "copie"), "Unlink");
    b.publish();

    b.remount();
    start = SteadyClock::now();
    const versions::ResultatRestauration r = b.restoreVersion(version, "/gros");
    restore.s.push_back(bench::SecondsSince(start));
    Check(r.Copies == 1, "a copy");
    Check(b.v().Unlink(b.ctx(), kRoot, "gros"), "Unlink");
    b.publish();
  }
  fmt::print("a 256 MiB file renamed since the version, {} rounds\n", rounds);
  fmt::print("  restore (a copy):        {}\n", restore.Text());
  fmt::print("  ReadAt + WriteAt, flush: {}\n", copy.Text());
  fmt::print("  ratio of medians {:.2f} (goal at most 1.2)\n", restore.Median() / copy.Median());
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(std::atoi(argv[1]), kFolders) : 10'000;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 5;
  smallFiles(files - files % kFolders, rounds);
  largeFile(std::max(rounds / 2, 1));
  return 0;
}
