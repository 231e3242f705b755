// Comparison of a version with the current tree against listing that tree
// through the volume, each on a fresh mount of the same store (cold caches),
// alternated in one run; then the version list over 1,000 versions.
//
// The tree: 100 directories of 100 empty files; the version is taken, then
// 1% of the files are rewritten. The comparison should read no unchanged
// file's inode: the goal is at most 0.25x the listing's time.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "commit/root_ref.h"
#include "common.h"
#include "crypto/sysrand/sysrand.h"
#include "inode/table.h"
#include "keyring/provider.h"
#include "testing/store/mem_store.h"
#include "testing/store/superblocks.h"
#include "versions/catalog.h"
#include "volume/published_trees.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs {
namespace {

using bench::Check;
using Clock = std::chrono::steady_clock;

// Two measurements, each on its own freshly formatted in-memory store held by a BenchStore. The
// first builds a tree, notes the identity of its published state, changes part of it, then times a
// comparison and a full listing in turn. The second writes a long chain of superblocks straight
// into the store and times listing them twice per mount. Volumes are mounted and closed outside
// the timed stretches, and the results of the timed calls are checked, so a run that did too
// little work does not pass as a fast one.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
// Odd, so that the element at size / 2 is the true median: index 3 of 7 sorted times.
constexpr int kTours = 7;
constexpr int kVersions = 1000;
constexpr base::Duration kRetention = std::chrono::hours(24 * 30);

// Owns all that config() hands out as raw pointers, so it must outlive each volume mounted from
// it. The references are declared after mem_, which they are built on, and so are destroyed before
// it.
class BenchStore {
 public:
  // The keys and both references must exist before Format, because config() reads their pointers
  // at the time of the call.
  BenchStore() {
    auto k = keyring::NewProvider(crypto::DefaultSuite(), bench::RandomBytes(32), salt_, 1);
    Check(k.has_value(), "NewProvider");
    keys_ = std::move(*k);
    ref_ = volume::NewRootRef(mem_, container_, ctx_);
    wal_ = volume::NewJournalRef(mem_, container_, pseudonym_, ctx_);
    Check(volume::Format(ctx_, config()), "Format");
  }

  volume::Config config() {
    volume::Config c;
    c.Suite = &crypto::DefaultSuite();
    c.Random = &random_;
    c.Keys = keys_.get();
    c.Store = &mem_;
    c.Ref = ref_.get();
    c.JournalRef = wal_.get();
    c.Salt = salt_;
    return c;
  }
  // A new volume object: every cache starts empty.
  std::shared_ptr<volume::Volume> mount() {
    auto v = volume::Mount(ctx_, config());
    Check(v.has_value(), "Mount");
    return std::move(*v);
  }

  const base::Context& ctx() const { return ctx_; }
  testing::MemStore& mem() { return mem_; }
  crypto::Random& random() { return random_; }
  keyring::Provider& keys() { return *keys_; }
  const base::Bytes& container() const { return container_; }

 private:
  base::Context ctx_ = base::Background();
  crypto::sysrand::Source random_;
  const base::Bytes salt_ = bench::RandomBytes(32);
  const base::Bytes container_ = bench::RandomBytes(32);
  const base::Bytes pseudonym_ = bench::RandomBytes(32);
  testing::MemStore mem_;
  std::unique_ptr<keyring::Provider> keys_;
  std::unique_ptr<commit::RootRef> ref_;
  std::unique_ptr<volume::JournalRef> wal_;
};

// Builds the tree, takes the version, rewrites 1%; gives the version.
base::Bytes build(BenchStore& m, std::vector<uint64_t>& folders) {
  auto v = m.mount();
  std::vector<uint64_t> files;
  for (int d = 0; d < kFolders; ++d) {
    auto n = v->Mkdir(m.ctx(), inode::kRootNodeID, fmt::format("d{:03}", d));
    Check(n.has_value(), "Mkdir");
    folders.push_back(*n);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      auto c = v->Create(m.ctx(), *n, fmt::format("f{:03}", f));
      Check(c.has_value(), "Create");
      files.push_back(*c);
    }
    Check(v->Flush(m.ctx()), "Flush");
  }
  // Read after the last folder's flush and before the rewrites: this identifies the state that
  // compare() later measures against.
  const base::Bytes version = volume::PublishedTrees(*v).etat().second;
  const base::Bytes content(100, 0x5A);
  // A step of 100 over 100 files per folder picks indices 0, 100, ... 9,900: the first file of
  // each folder, 100 in all. The files were empty, so each write is a real change.
  for (size_t i = 0; i < files.size(); i += 100) {
    Check(v->WriteAt(m.ctx(), files[i], content, 0).Err, "WriteAt");
  }
  Check(v->Flush(m.ctx()), "Flush");
  Check(v->Close(m.ctx()), "Close");
  return version;
}

double compare(BenchStore& m, const base::Bytes& version) {
  auto v = m.mount();
  const auto start = Clock::now();
  auto r = versions::Catalog(*v).Comparer(m.ctx(), version, kRetention);
  const auto end = Clock::now();
  Check(r.has_value(), "Comparer");
  // 100 * 100 / 100 = 100, which must agree with the step used in build().
  Check(r->Modifies == kFolders * kFilesPerFolder / 100, "changements");
  Check(v->Close(m.ctx()), "Close");
  return std::chrono::duration<double>(end - start).count();
}

// Uses the node IDs that build() collected on an earlier mount, so folders must come from the same
// store. Asking for the inode of each entry is what makes this read all 10,000 of them.
double lister(BenchStore& m, const std::vector<uint64_t>& folders) {
  auto v = m.mount();
  const auto start = Clock::now();
  size_t seen = 0;
  Check(v->Readdir(m.ctx(), inode::kRootNodeID).has_value(), "Readdir");
  for (const uint64_t d : folders) {
    auto entries = v->Readdir(m.ctx(), d);
    Check(entries.has_value(), "Readdir");
    for (const auto& e : *entries) {
      Check(v->InodeOf(m.ctx(), e.NodeID).has_value(), "InodeOf");
      ++seen;
    }
  }
  const auto end = Clock::now();
  Check(seen == static_cast<size_t>(kFolders * kFilesPerFolder), "entrees");
  Check(v->Close(m.ctx()), "Close");
  return std::chrono::duration<double>(end - start).count();
}

struct Resume {
  double min, median, max;
};

// Sorts its own copy; t must not be empty. Times stay in seconds here, and show() turns them into
// milliseconds.
Resume summarise(std::vector<double> t) {
  std::ranges::sort(t);
  return {t.front(), t[t.size() / 2], t.back()};
}

void show(std::string_view what, const Resume& r) {
  fmt::print("{:<44} min {:8.2f} ms  median {:8.2f} ms  max {:8.2f} ms\n", what, r.min * 1e3,
             r.median * 1e3, r.max * 1e3);
}

void comparison() {
  BenchStore m;
  std::vector<uint64_t> folders;
  const base::Bytes version = build(m, folders);
  std::vector<double> tCompare, tLister;
  for (int i = 0; i < kTours; ++i) {
    tCompare.push_back(compare(m, version));
    tLister.push_back(lister(m, folders));
  }
  const Resume c = summarise(tCompare), l = summarise(tLister);
  show("Comparer (10,000 files, 1% rewritten)", c);
  show("listing (Readdir + InodeOf of each entry)", l);
  fmt::print("ratio of medians: {:.3f} (goal: at most 0.25)\n", c.median / l.median);
}

void versionList() {
  BenchStore m;
  auto v = m.mount();
  // Copied out of the volume, so that it remains usable once the volume is closed.
  const commit::Superblock base = *volume::PublishedTrees(*v).etat().first;
  const base::Bytes genesis = volume::PublishedTrees(*v).etat().second;
  Check(v->Close(m.ctx()), "Close");
  // The same 1 that the provider was created with.
  auto key = m.keys().TreeKey(1);
  Check(key.has_value(), "TreeKey");
  // 999 superblocks chained onto the genesis make the 1,000 versions checked below, without 999
  // real publications.
  auto chain = testing::WriteSuperblockChain(m.ctx(), m.mem(), crypto::DefaultSuite(), m.random(),
                                             key->View(), base, genesis, kVersions - 1);
  Check(chain.has_value(), "WriteSuperblockChain");
  // Points the container at the end of the chain, so that the mounts below start from the newest
  // superblock instead of the genesis.
  m.mem().ForceRef(m.container(), chain->back());

  std::vector<double> cold, hot;
  for (int i = 0; i < kTours; ++i) {
    auto w = m.mount();
    const versions::Catalog c(*w);
    // The order matters: the first pass runs on the fresh mount and goes to cold, the second finds
    // what the first left cached and goes to hot.
    for (std::vector<double>* t : {&cold, &hot}) {
      const auto start = Clock::now();
      auto l = c.Versions(m.ctx(), kRetention);
      const auto end = Clock::now();
      Check(l.has_value() && l->Versions.size() == kVersions, "Versions");
      t->push_back(std::chrono::duration<double>(end - start).count());
    }
    Check(w->Close(m.ctx()), "Close");
  }
  show("Versions, 1,000 versions, fresh mount", summarise(cold));
  show("Versions, 1,000 versions, cached", summarise(hot));
}

}  // namespace
}  // namespace velmorfs

int main() {
  velmorfs::comparison();
  velmorfs::versionList();
  return 0;
}
