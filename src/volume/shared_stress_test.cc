// A seeded, bounded stress of three devices working in the same
// directories of one in-memory store: they create names that fold alike,
// rewrite, rename and remove the same files, make their changes durable or
// publish them, crash, remount and replay their journals, and publish in
// between another device's read of the root and its swap (hooks on the
// store views). Wake-ups are off: a device sees the others' publications
// when it publishes, reloads or mounts, so that a seed always runs the same.
//
// Every content ever written is unique. A write records which content it
// replaced in the writer's view, a removal the content it removed. A
// content acknowledged by a durability point or a publication must then be
// found somewhere in the tree, under its name or in a conflict copy, unless
// a change made on top of it replaced it, and that change's own content is
// found or replaced in turn. That is checked after every remount (for what
// the remounted device acknowledged and for what anyone published) and at
// the end, when every device has published and reloaded, for everything.
// With tree races, a device also removes a whole tree (its files, then
// each directory from the deepest up) while another device creates,
// rewrites or moves a file one to four levels below the tree's top, each
// of the two publishing first in turn; after each race both devices'
// trees must hold together (every live node reachable from the root, no
// entry naming a deleted node).
// No file may hold a content nobody wrote; no directory may hold two names
// that fold alike; the chain from the last head to the start is linear and
// holds every head a device installed; every device ends on that head and
// sees the same tree.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "namespace/errors.h"
#include "namespace/names.h"
#include "testing/store/mem_device.h"
#include "volume/devices_test.h"
#include "volume/internal.h"
#include "volume/reachability_test.h"
#include "volume/replay_test.h"

namespace velmorfs::volume {
namespace {

using Op = testing::MemStore::Op;

constexpr size_t kSharedDevices = 3;
constexpr int kSharedSteps = 150;
// Names that fold alike, so that two devices creating them collide.
const std::vector<std::string> kSharedNames = {"a.txt", "A.txt", "b.txt", "B.TXT", "gros.bin"};
// Directories by path; the last two are made on the way, by any device.
const std::vector<std::string> kSharedDirs = {"", "commun", "commun/sous", "neuf", "commun/neuf"};
// The tree that tree races remove, one level more at each step down.
const std::vector<std::string> kTreeDirs = {"arbre", "arbre/b", "arbre/b/c", "arbre/b/c/d"};
// What a removal leaves in the record of replaced contents.
const std::string kRemoved = "<supprime>";

// The tree as one device sees it.
struct sharedTree {
  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> contents;            // every file's content
  std::map<std::string, uint64_t> ids;       // path -> NodeID
};

class sharedRun {
 public:
  // With treeRaces, a share of the steps are tree races and the tree's
  // directories join those the other operations pick.
  sharedRun(uint64_t seed, bool treeRaces = false, int steps = kSharedSteps)
      : seed_(seed), rng_(seed), treeRaces_(treeRaces), steps_(steps) {
    dirs_ = kSharedDirs;
    if (treeRaces_) dirs_.insert(dirs_.end(), kTreeDirs.begin(), kTreeDirs.end());
  }

  int slipped = 0;  // publications slipped in before another device's swap
  int copies = 0;   // names of conflict copies and folders in the last tree
  int races = 0;    // tree races run

  void run() {
    bench_.keys.DropMailbox();
    Volume& first = bench_.mount(0);
    const auto common = first.Mkdir(bench_.ctx, inode::kRootNodeID, "commun");
    ASSERT_TRUE(common) << common.error().Text();
    ASSERT_TRUE(first.Mkdir(bench_.ctx, *common, "sous"));
    ASSERT_FALSE(first.Flush(bench_.ctx));
    unacked_.resize(kSharedDevices);
    for (size_t i = 1; i < kSharedDevices; ++i) bench_.mount(i);

    for (step_ = 0; step_ < steps_; ++step_) {
      const size_t i = pick(kSharedDevices);
      SCOPED_TRACE(fmt::format("seed {} step {} device {}", seed_, step_, i));
      ASSERT_NO_FATAL_FAILURE(ensureMounted(i));
      busy_.insert(i);
      if (treeRaces_ && pick(4) == 0) {
        ASSERT_NO_FATAL_FAILURE(treeRace(i));
      } else if (const size_t what = pick(100); what < 40) {
        ASSERT_NO_FATAL_FAILURE(write(i));
      } else if (what < 48) {
        ASSERT_NO_FATAL_FAILURE(rename(i));
      } else if (what < 54) {
        ASSERT_NO_FATAL_FAILURE(remove(i));
      } else if (what < 66) {
        ASSERT_NO_FATAL_FAILURE(durable(i, false));
        // Often the process dies right after its durability point.
        if (pick(2) == 0) crash(i);
      } else if (what < 74) {
        ASSERT_NO_FATAL_FAILURE(durable(i, true));
      } else if (what < 82) {
        crash(i);
      } else if (what < 90) {
        slipIn(i);
      } else if (what < 95) {
        ASSERT_FALSE(internals(volume(i)).sync().recharger(bench_.ctx));
      } else {
        bench_.clock.Advance(std::chrono::milliseconds(700));
        (void)volume(i).FlushPeriodique(bench_.ctx);
      }
      busy_.erase(i);
      if (mounted(i)) heads_.insert(internals(volume(i)).etat().second);
    }
    ASSERT_NO_FATAL_FAILURE(finish());
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  Volume& volume(size_t i) { return *bench_[i].volume; }
  bool mounted(size_t i) { return bench_[i].volume != nullptr; }

  std::string newContent(size_t i, size_t length) {
    std::string c = fmt::format("{}/{}/{}/", seed_, ++writes_, i);
    while (c.size() < length) c += static_cast<char>('a' + (c.size() * 7 + writes_) % 26);
    c.resize(length);
    written_.insert(c);
    return c;
  }

  // The directory at `path` in v's view, when there is one.
  std::optional<uint64_t> directory(Volume& v, const std::string& path) {
    uint64_t at = inode::kRootNodeID;
    for (size_t start = 0; start < path.size();) {
      const size_t slash = std::min(path.find('/', start), path.size());
      auto n = v.Lookup(bench_.ctx, at, path.substr(start, slash - start));
      if (!n) return std::nullopt;
      auto ino = v.InodeOf(bench_.ctx, *n);
      if (!ino || ino->Type != inode::Type::Directory) return std::nullopt;
      at = *n;
      start = slash + 1;
    }
    return at;
  }
  // A directory of the list in device i's view, made when missing and its
  // parent is there.
  std::optional<uint64_t> someDirectory(size_t i) {
    const std::string path = dirs_[pick(dirs_.size())];
    if (auto d = directory(volume(i), path)) return d;
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const auto p = directory(volume(i), parent);
    if (!p) return std::nullopt;
    auto made = volume(i).Mkdir(bench_.ctx, *p, path.substr(slash + 1));
    // As for a file: the publication before a reservation may bring the name.
    if (!made && base::Is(made.error(), namespace_::ErrNameAlreadyPresent)) {
      return directory(volume(i), path);
    }
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::optional(*made) : std::nullopt;
  }
  // A file of a directory in device i's view: (directory, entry).
  std::optional<std::pair<uint64_t, namespace_::Entry>> someFile(size_t i) {
    const auto d = someDirectory(i);
    if (!d) return std::nullopt;
    auto entries = volume(i).Readdir(bench_.ctx, *d);
    EXPECT_TRUE(entries) << entries.error().Text();
    if (!entries) return std::nullopt;
    std::vector<namespace_::Entry> files;
    for (const namespace_::Entry& e : *entries) {
      if (e.Type == namespace_::kTypeFile) files.push_back(e);
    }
    if (files.empty()) return std::nullopt;
    return std::pair(*d, files[pick(files.size())]);
  }
  std::string contentOf(size_t i, uint64_t n) {
    auto text = wholeFile(volume(i), bench_.ctx, n);
    EXPECT_TRUE(text) << text.error().Text();
    return text.value_or("");
  }

  void write(size_t i) {
    const auto d = someDirectory(i);
    if (!d) return;
    writeIn(i, *d, kSharedNames[pick(kSharedNames.size())]);
  }

  // Writes a new content into the file `name` of directory d on device i,
  // creating it when missing.
  void writeIn(size_t i, uint64_t dir, const std::string& name) {
    Volume& v = volume(i);
    base::Result<uint64_t> n = v.Lookup(bench_.ctx, dir, name);
    if (!n) {
      ASSERT_TRUE(base::Is(n.error(), namespace_::ErrNameNotFound)) << n.error().Text();
      n = v.Create(bench_.ctx, dir, name);
      // A creation that had to publish first may meet the name, brought
      // by the rebase: it then writes over that file.
      if (!n && base::Is(n.error(), namespace_::ErrNameAlreadyPresent))
        n = v.Lookup(bench_.ctx, dir, name);
      ASSERT_TRUE(n) << n.error().Text();
    }
    auto ino = v.InodeOf(bench_.ctx, *n);
    ASSERT_TRUE(ino) << ino.error().Text();
    if (ino->Type != inode::Type::File) return;
    const std::string before = contentOf(i, *n);
    // Whole rewrites of one length per file: nothing of the old content
    // survives a write.
    const size_t length = !before.empty() ? before.size() : (name == "gros.bin" ? 70'000 : 100);
    const std::string c = newContent(i, length);
    const IoCount w = v.WriteAt(bench_.ctx, *n, base::AsBytes(c), 0);
    ASSERT_FALSE(w.Err) << w.Err.Text();
    replaced_[before].insert(c);
    unacked_[i][*n] = c;
  }

  void rename(size_t i) {
    const auto from = someFile(i);
    const auto to = someDirectory(i);
    if (!from || !to) return;
    const std::string name = kSharedNames[pick(kSharedNames.size())];
    if (volume(i).Lookup(bench_.ctx, *to, name)) return;
    ASSERT_FALSE(volume(i).Rename(bench_.ctx, from->first, from->second.Name, *to, name));
  }

  void remove(size_t i) {
    const auto f = someFile(i);
    if (!f) return;
    const std::string before = contentOf(i, f->second.NodeID);
    ASSERT_FALSE(volume(i).Unlink(bench_.ctx, f->first, f->second.Name));
    replaced_[before].insert(kRemoved);
  }

  // Makes the tree's directories that are missing in device i's view.
  void makeTree(size_t i) {
    for (const std::string& path : kTreeDirs) {
      if (directory(volume(i), path)) continue;
      const size_t slash = path.rfind('/');
      const auto parent =
          directory(volume(i), slash == std::string::npos ? "" : path.substr(0, slash));
      ASSERT_TRUE(parent) << path;
      auto made = volume(i).Mkdir(bench_.ctx, *parent, path.substr(slash + 1));
      ASSERT_TRUE(made || base::Is(made.error(), namespace_::ErrNameAlreadyPresent))
          << made.error().Text();
    }
  }

  // Removes directory d of device i's view with everything below it,
  // files first, then each directory from the deepest up.
  void removeTree(size_t i, uint64_t parent, const namespace_::Entry& top) {
    Volume& v = volume(i);
    auto entries = v.Readdir(bench_.ctx, top.NodeID);
    ASSERT_TRUE(entries) << entries.error().Text();
    for (const namespace_::Entry& e : *entries) {
      if (e.Type == namespace_::kTypeDir) {
        ASSERT_NO_FATAL_FAILURE(removeTree(i, top.NodeID, e));
        continue;
      }
      replaced_[contentOf(i, e.NodeID)].insert(kRemoved);
      ASSERT_FALSE(v.Unlink(bench_.ctx, top.NodeID, e.Name));
    }
    ASSERT_FALSE(v.Rmdir(bench_.ctx, parent, top.Name));
  }

  // What the writer does below the removed tree's top, in its own view: a
  // new file, a rewritten one, a file moved to another of the tree's
  // directories, or a new directory holding a new file.
  void writeBelow(size_t j, const std::string& path) {
    const auto d = directory(volume(j), path);
    if (!d) return;
    const size_t what = pick(4);
    if (what == 0) {
      writeIn(j, *d, fmt::format("n{}.txt", ++writes_));
      return;
    }
    if (what == 3) {
      auto made = volume(j).Mkdir(bench_.ctx, *d, fmt::format("m{}", ++writes_));
      ASSERT_TRUE(made) << made.error().Text();
      writeIn(j, *made, "dedans.txt");
      return;
    }
    auto entries = volume(j).Readdir(bench_.ctx, *d);
    ASSERT_TRUE(entries) << entries.error().Text();
    std::vector<namespace_::Entry> files;
    for (const namespace_::Entry& e : *entries) {
      if (e.Type == namespace_::kTypeFile) files.push_back(e);
    }
    if (files.empty()) {
      writeIn(j, *d, fmt::format("n{}.txt", ++writes_));
      return;
    }
    const namespace_::Entry f = files[pick(files.size())];
    if (what == 1) {
      writeIn(j, *d, f.Name);
      return;
    }
    const auto to = directory(volume(j), kTreeDirs[pick(kTreeDirs.size())]);
    if (!to) return;
    const std::string name = fmt::format("r{}.txt", ++writes_);
    ASSERT_FALSE(volume(j).Rename(bench_.ctx, *d, f.Name, *to, name));
  }

  // Device i removes a tree while another device writes below its top;
  // either publishes first, then the other rebases onto it.
  void treeRace(size_t i) {
    const size_t j = (i + 1 + pick(kSharedDevices - 1)) % kSharedDevices;
    ASSERT_NO_FATAL_FAILURE(ensureMounted(j));
    // No slipping in during the race: every device counts as busy.
    const std::set<size_t> wasBusy = busy_;
    for (size_t k = 0; k < kSharedDevices; ++k) busy_.insert(k);
    // Both devices on one head that holds the tree.
    ASSERT_NO_FATAL_FAILURE(makeTree(i));
    ASSERT_NO_FATAL_FAILURE(durable(i, true));
    ASSERT_NO_FATAL_FAILURE(durable(j, true));
    ASSERT_FALSE(internals(volume(i)).sync().recharger(bench_.ctx));
    const size_t top = pick(kTreeDirs.size());
    const size_t below = top + pick(kTreeDirs.size() - top);
    const std::string topPath = kTreeDirs[top];
    const size_t slash = topPath.rfind('/');
    const auto parent =
        directory(volume(i), slash == std::string::npos ? "" : topPath.substr(0, slash));
    const auto tree = directory(volume(i), topPath);
    if (parent && tree) {
      ++races;
      const namespace_::Entry e{*tree, namespace_::kTypeDir, topPath.substr(slash + 1)};
      const bool removerFirst = pick(2) == 0;
      SCOPED_TRACE(fmt::format("tree race: device {} removes {}, device {} writes in {}, {} first",
                               i, topPath, j, kTreeDirs[below], removerFirst ? i : j));
      ASSERT_NO_FATAL_FAILURE(removeTree(i, *parent, e));
      ASSERT_NO_FATAL_FAILURE(writeBelow(j, kTreeDirs[below]));
      ASSERT_NO_FATAL_FAILURE(durable(removerFirst ? i : j, true));
      ASSERT_NO_FATAL_FAILURE(durable(removerFirst ? j : i, true));
      for (const size_t k : {i, j}) {
        const std::vector<std::string> faults = treeFaults(volume(k), bench_.ctx);
        EXPECT_TRUE(faults.empty())
            << "device " << k << ": " << fmt::format("{}", fmt::join(faults, "; "));
      }
    }
    busy_ = wasBusy;
  }

  // A durability point or a publication: what the device wrote since its
  // last one is acknowledged.
  void durable(size_t i, bool publish) {
    const base::Error err =
        publish ? volume(i).Flush(bench_.ctx) : volume(i).RendreDurable(bench_.ctx);
    ASSERT_FALSE(err) << err.Text();
    for (const auto& [n, c] : unacked_[i]) acknowledged_[c] = {i, publish};
    unacked_[i].clear();
  }

  void crash(size_t i) {
    bench_.crash(i);
    unacked_[i].clear();
  }

  // The next root swap of device i first lets another idle device write
  // and publish.
  void slipIn(size_t i) {
    testing::MemDevice& view = *bench_[i].store;
    // With tree races, only a device of a higher rank slips in, so that a
    // device's write lock is only ever taken inside that of a device of a
    // lower rank (the tree races publish on several devices in a row).
    if (treeRaces_ && i + 1 == kSharedDevices) return;
    const size_t j = treeRaces_ ? i + 1 + pick(kSharedDevices - 1 - i)
                                : (i + 1 + pick(kSharedDevices - 1)) % kSharedDevices;
    view.BeforeCall(Op::kCompareAndSwap, view.Calls(Op::kCompareAndSwap) + 1, [this, j] {
      if (!mounted(j) || busy_.contains(j)) return;
      ++slipped;
      busy_.insert(j);
      write(j);
      durable(j, true);
      busy_.erase(j);
    });
  }

  // The whole tree in v's view; no directory holds two names that fold
  // alike.
  sharedTree walk(Volume& v) {
    sharedTree t;
    std::vector<std::pair<uint64_t, std::string>> queue{{inode::kRootNodeID, ""}};
    while (!queue.empty()) {
      const auto [d, prefix] = queue.back();
      queue.pop_back();
      auto entries = v.Readdir(bench_.ctx, d);
      EXPECT_TRUE(entries) << entries.error().Text();
      if (!entries) continue;
      std::set<std::string> folded;
      for (const namespace_::Entry& e : *entries) {
        auto f = namespace_::Fold(e.Name);
        EXPECT_TRUE(f) << f.error().Text();
        EXPECT_TRUE(folded.insert(f.value_or(e.Name)).second)
            << "two names of " << prefix << " fold as " << f.value_or(e.Name);
        const std::string path = prefix + e.Name;
        t.ids[path] = e.NodeID;
        if (e.Type == namespace_::kTypeDir) {
          queue.emplace_back(e.NodeID, path + "/");
          continue;
        }
        auto text = wholeFile(v, bench_.ctx, e.NodeID);
        EXPECT_TRUE(text) << path << ": " << text.error().Text();
        t.files[path] = text.value_or("");
        t.contents.insert(t.files[path]);
      }
    }
    return t;
  }

  // Whether content c is in the tree, or was replaced by a change whose
  // own content is accounted for in turn.
  bool accounted(const std::string& c, const sharedTree& t) {
    if (c == kRemoved || t.contents.contains(c)) return true;
    const auto it = replaced_.find(c);
    if (it == replaced_.end()) return false;
    return std::ranges::any_of(it->second, [&](const std::string& by) { return accounted(by, t); });
  }

  // What device i must see: no content nobody wrote, and every content it
  // acknowledged or anyone published (or all when `all`).
  void check(Volume& v, size_t i, bool all) {
    const sharedTree t = walk(v);
    for (const auto& [path, c] : t.files) {
      EXPECT_TRUE(c.empty() || written_.contains(c))
          << path << " holds what nobody wrote: " << c.substr(0, 24);
    }
    for (const auto& [c, by] : acknowledged_) {
      if (!all && by.first != i && !by.second) continue;
      EXPECT_TRUE(accounted(c, t))
          << "acknowledged by device " << by.first << " and lost: " << c.substr(0, 24);
    }
  }

  void ensureMounted(size_t i) {
    if (mounted(i)) return;
    base::Result<Volume*> v = bench_.tryMount(i);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_FALSE((*v)->LectureSeule().first) << (*v)->LectureSeule().second;
    ASSERT_NO_FATAL_FAILURE(check(**v, i, false));
    heads_.insert(internals(**v).etat().second);
  }

  void finish() {
    for (size_t i = 0; i < kSharedDevices; ++i) {
      ASSERT_NO_FATAL_FAILURE(ensureMounted(i));
      busy_.insert(i);
      ASSERT_NO_FATAL_FAILURE(durable(i, true));
      busy_.erase(i);
      heads_.insert(internals(volume(i)).etat().second);
    }
    const base::Bytes head = bench_.root()->Value;
    std::optional<sharedTree> seen;
    for (size_t i = 0; i < kSharedDevices; ++i) {
      SCOPED_TRACE(fmt::format("device {}", i));
      ASSERT_FALSE(internals(volume(i)).sync().recharger(bench_.ctx));
      ASSERT_EQ(internals(volume(i)).etat().second, head) << "not on the last head";
      ASSERT_NO_FATAL_FAILURE(check(volume(i), i, true));
      const std::vector<std::string> faults = treeFaults(volume(i), bench_.ctx);
      EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
      const sharedTree t = walk(volume(i));
      if (seen) {
        EXPECT_EQ(t.files, seen->files);
        EXPECT_EQ(t.ids, seen->ids);
      }
      seen = t;
    }
    for (const auto& [path, unused] : seen->ids) {
      if (path.find("(conflit ") != std::string::npos || path.starts_with("Conflits ")) ++copies;
    }
    ASSERT_NO_FATAL_FAILURE(expectLinearChain(volume(0), bench_.ctx, head, heads_));
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  const bool treeRaces_;
  const int steps_;
  std::vector<std::string> dirs_;  // the directories operations pick
  int step_ = 0;
  uint64_t writes_ = 0;
  devicesBench bench_{kSharedDevices};
  std::set<std::string> written_;
  std::map<std::string, std::set<std::string>> replaced_;        // content -> what replaced it
  std::map<std::string, std::pair<size_t, bool>> acknowledged_;  // -> (device, published)
  std::vector<std::map<uint64_t, std::string>> unacked_;         // per device: NodeID -> last write
  std::set<base::Bytes> heads_;
  std::set<size_t> busy_;  // devices inside an operation (a hook must not reenter them)
};

TEST(SharedStress, DevicesCollidingInSharedDirectoriesLoseNothingAcknowledged) {
  int slipped = 0;
  int copies = 0;
  base::LogCapture capture;
  for (const uint64_t seed : {5u, 17u, 29u}) {
    SCOPED_TRACE(seed);
    sharedRun r(seed);
    ASSERT_NO_FATAL_FAILURE(r.run());
    slipped += r.slipped;
    copies += r.copies;
  }
  // The seeds exercise what the stress is for.
  const size_t replays = occurrences(capture.Text(), "volume: reprise du journal d intention, ");
  RecordProperty("replays", static_cast<int>(replays));
  RecordProperty("slipped", slipped);
  RecordProperty("copies", copies);
  EXPECT_GE(replays, 10u);
  EXPECT_GE(slipped, 10);
  EXPECT_GE(copies, 3);
}

TEST(SharedStress, TreesRemovedWhileOtherDevicesWriteBelowLoseNothingAcknowledged) {
  int races = 0;
  for (const uint64_t seed : {3u, 11u, 23u, 37u, 41u, 59u, 61u, 73u}) {
    SCOPED_TRACE(seed);
    sharedRun r(seed, true, 60);
    ASSERT_NO_FATAL_FAILURE(r.run());
    races += r.races;
  }
  RecordProperty("races", races);
  EXPECT_GE(races, 60);
}

}  // namespace
}  // namespace velmorfs::volume
