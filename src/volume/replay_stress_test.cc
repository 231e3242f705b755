// A seeded, bounded stress of three devices on one in-memory store: random
// creations, writes, renames, removals, durability points, publications,
// crashes and remounts, with other devices' publications slipped in between
// a device's read of the root and its swap by hooks on its store view.
//
// Each device works in a directory of its own, so that no change of one
// device meets a change of another on the same node. A model keeps, per
// file, every state it may be found in: a durability point or publication
// that succeeded narrows it to the state of that moment; each later change
// adds its state. After every remount and at the end the files found must
// be in their models; at the end every device is on one head, the chain
// from it back to the start holds every head a device saw, and no
// directory holds two names that fold alike.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "namespace/names.h"
#include "testing/store/mem_device.h"
#include "volume/devices_test.h"
#include "volume/internal.h"
#include "volume/replay_test.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using Op = testing::MemStore::Op;

constexpr size_t kStressDevices = 3;
constexpr int kStressSteps = 160;
const std::vector<std::string> kStressNames = {"a.txt", "b.txt", "c.txt", "d.txt", "gros.bin"};

// A file's state: its name in its directory (empty: absent) and content.
using stressFileState = std::pair<std::string, std::string>;
const stressFileState kStressAbsent{};

class stressRun {
 public:
  explicit stressRun(uint64_t seed) : seed_(seed), rng_(seed) {}

  int slipped = 0;  // publications slipped in before another device's swap

  void run() {
    Volume& first = bench_.mount(0);
    for (size_t i = 0; i < kStressDevices; ++i) {
      auto d = first.Mkdir(bench_.ctx, inode::kRootNodeID, fmt::format("poste-{}", i));
      ASSERT_TRUE(d) << d.error().Text();
      dirs_.push_back(*d);
    }
    ASSERT_FALSE(first.Flush(bench_.ctx));
    for (size_t i = 1; i < kStressDevices; ++i) bench_.mount(i);
    models_.resize(kStressDevices);

    for (step_ = 0; step_ < kStressSteps; ++step_) {
      const size_t i = pick(kStressDevices);
      ASSERT_NO_FATAL_FAILURE(ensureMounted(i));
      SCOPED_TRACE(fmt::format("seed {} step {} device {}", seed_, step_, i));
      const size_t what = pick(100);
      if (what < 40) {
        ASSERT_NO_FATAL_FAILURE(write(i));
      } else if (what < 48) {
        ASSERT_NO_FATAL_FAILURE(rename(i));
      } else if (what < 55) {
        ASSERT_NO_FATAL_FAILURE(remove(i));
      } else if (what < 67) {
        ASSERT_NO_FATAL_FAILURE(durable(i, false));
        // Often the process dies right after its durability point.
        if (pick(2) == 0) bench_.crash(i);
      } else if (what < 75) {
        ASSERT_NO_FATAL_FAILURE(durable(i, true));
      } else if (what < 85) {
        bench_.crash(i);
      } else if (what < 93) {
        slipIn(i);
      } else {
        bench_.clock.Advance(std::chrono::milliseconds(700));
        busy_.insert(i);
        (void)volume(i).FlushPeriodique(bench_.ctx);
        busy_.erase(i);
      }
    }
    ASSERT_NO_FATAL_FAILURE(finish());
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  Volume& volume(size_t i) { return *bench_[i].volume; }
  bool mounted(size_t i) { return bench_[i].volume != nullptr; }

  std::string content(const std::string& name) {
    const size_t length = name == "gros.bin" ? 70'000 : 100;
    std::string c = fmt::format("{}/{}/{}/", seed_, step_, name);
    while (c.size() < length) c += static_cast<char>('a' + (c.size() * 7 + step_) % 26);
    c.resize(length);
    return c;
  }

  // What device i's directory holds, read through volume v: NodeID ->
  // state; a node of the model that is not there is absent.
  std::map<uint64_t, stressFileState> found(Volume& v, size_t i) {
    std::map<uint64_t, stressFileState> out;
    for (const auto& [n, unused] : models_[i].allowed) out[n] = kStressAbsent;
    auto entries = v.Readdir(bench_.ctx, dirs_[i]);
    EXPECT_TRUE(entries) << entries.error().Text();
    if (!entries) return out;
    for (const namespace_::Entry& e : *entries) {
      base::Result<std::string> text = wholeFile(v, bench_.ctx, e.NodeID);
      EXPECT_TRUE(text) << text.error().Text();
      out[e.NodeID] = {e.Name, text.value_or("")};
    }
    return out;
  }

  // Every file of device i's directory, seen through v, is in its model.
  void check(Volume& v, size_t i) {
    for (const auto& [n, state] : found(v, i)) {
      const auto it = models_[i].allowed.find(n);
      ASSERT_NE(it, models_[i].allowed.end()) << "unknown node " << n << " " << state.first;
      EXPECT_TRUE(it->second.contains(state))
          << "node " << n << " found as " << (state.first.empty() ? "absent" : state.first)
          << " with " << state.second.substr(0, 24);
    }
  }

  void ensureMounted(size_t i) {
    if (mounted(i)) return;
    base::Result<Volume*> v = bench_.tryMount(i);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_FALSE((*v)->LectureSeule().first) << (*v)->LectureSeule().second;
    ASSERT_NO_FATAL_FAILURE(check(**v, i));
    models_[i].current = found(**v, i);
  }

  void change(size_t i, uint64_t n, stressFileState s) {
    models_[i].allowed[n].insert(s);
    models_[i].current[n] = std::move(s);
  }
  std::vector<uint64_t> live(size_t i) {
    std::vector<uint64_t> out;
    for (const auto& [n, s] : models_[i].current) {
      if (!s.first.empty()) out.push_back(n);
    }
    return out;
  }
  std::optional<uint64_t> named(size_t i, const std::string& name) {
    for (const auto& [n, s] : models_[i].current) {
      if (s.first == name) return n;
    }
    return std::nullopt;
  }

  void write(size_t i) {
    busy_.insert(i);
    const std::string name = kStressNames[pick(kStressNames.size())];
    std::optional<uint64_t> n = named(i, name);
    if (!n) {
      auto made = volume(i).Create(bench_.ctx, dirs_[i], name);
      ASSERT_TRUE(made) << made.error().Text();
      n = *made;
      models_[i].allowed[*n].insert(kStressAbsent);
      change(i, *n, {name, ""});
    }
    const std::string c = content(name);
    const IoCount w = volume(i).WriteAt(bench_.ctx, *n, base::AsBytes(c), 0);
    ASSERT_FALSE(w.Err) << w.Err.Text();
    change(i, *n, {name, c});
    busy_.erase(i);
  }

  void rename(size_t i) {
    const std::vector<uint64_t> files = live(i);
    if (files.empty()) return;
    const uint64_t n = files[pick(files.size())];
    const std::string to = kStressNames[pick(kStressNames.size())];
    if (named(i, to) || (to == "gros.bin") != (models_[i].current[n].first == "gros.bin")) return;
    busy_.insert(i);
    const std::string from = models_[i].current[n].first;
    ASSERT_FALSE(volume(i).Rename(bench_.ctx, dirs_[i], from, dirs_[i], to));
    change(i, n, {to, models_[i].current[n].second});
    busy_.erase(i);
  }

  void remove(size_t i) {
    const std::vector<uint64_t> files = live(i);
    if (files.empty()) return;
    const uint64_t n = files[pick(files.size())];
    busy_.insert(i);
    ASSERT_FALSE(volume(i).Unlink(bench_.ctx, dirs_[i], models_[i].current[n].first));
    change(i, n, kStressAbsent);
    busy_.erase(i);
  }

  // A durability point or a publication: once it succeeded, every file of
  // the device can only be found as it is now.
  void durable(size_t i, bool publish) {
    busy_.insert(i);
    const base::Error err =
        publish ? volume(i).Flush(bench_.ctx) : volume(i).RendreDurable(bench_.ctx);
    busy_.erase(i);
    ASSERT_FALSE(err) << err.Text();
    for (const auto& [n, s] : models_[i].current) models_[i].allowed[n] = {s};
    heads_.insert(internals(volume(i)).etat().second);
  }

  // The next root swap of device i first lets another idle device write
  // and publish.
  void slipIn(size_t i) {
    testing::MemDevice& view = *bench_[i].store;
    const size_t j = (i + 1 + pick(kStressDevices - 1)) % kStressDevices;
    view.BeforeCall(Op::kCompareAndSwap, view.Calls(Op::kCompareAndSwap) + 1, [this, j] {
      if (!mounted(j) || busy_.contains(j)) return;
      ++slipped;
      write(j);
      durable(j, true);
    });
  }

  void finish() {
    for (size_t i = 0; i < kStressDevices; ++i) {
      ASSERT_NO_FATAL_FAILURE(ensureMounted(i));
      ASSERT_NO_FATAL_FAILURE(durable(i, true));
    }
    // Every device ends on one head: the last publication's, reached by
    // the others through their wake-ups.
    const base::Bytes head = bench_.root()->Value;
    for (size_t i = 0; i < kStressDevices; ++i) {
      ASSERT_TRUE(eventually([&] { return internals(volume(i)).etat().second == head; }))
          << "device " << i << " not on the last head";
    }
    for (size_t i = 0; i < kStressDevices; ++i) {
      for (size_t k = 0; k < kStressDevices; ++k) {
        SCOPED_TRACE(fmt::format("directory of {} seen by {}", i, k));
        EXPECT_EQ(found(volume(k), i), models_[i].current);
      }
    }
    std::vector<uint64_t> directories = dirs_;
    directories.push_back(inode::kRootNodeID);
    for (const uint64_t d : directories) {
      auto entries = volume(0).Readdir(bench_.ctx, d);
      ASSERT_TRUE(entries) << entries.error().Text();
      std::set<std::string> folded;
      for (const namespace_::Entry& e : *entries) {
        auto f = namespace_::Fold(e.Name);
        ASSERT_TRUE(f) << f.error().Text();
        EXPECT_TRUE(folded.insert(*f).second) << "two names fold as " << *f;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectLinearChain(volume(0), bench_.ctx, head, heads_));
  }

  struct deviceModel {
    std::map<uint64_t, std::set<stressFileState>> allowed;
    std::map<uint64_t, stressFileState> current;
  };

  const uint64_t seed_;
  std::mt19937_64 rng_;
  int step_ = 0;
  devicesBench bench_{kStressDevices};
  std::vector<uint64_t> dirs_;
  std::vector<deviceModel> models_;
  std::set<base::Bytes> heads_;
  std::set<size_t> busy_;  // devices inside an operation (a hook must not reenter them)
};

TEST(ReplayStress, ThreeDevicesCrashAndReplayWithoutLosingWhatWasMadeDurable) {
  int slipped = 0;
  base::LogCapture capture;
  for (const uint64_t seed : {11u, 23u, 37u}) {
    SCOPED_TRACE(seed);
    stressRun r(seed);
    ASSERT_NO_FATAL_FAILURE(r.run());
    slipped += r.slipped;
  }
  // The seeds exercise what the stress is for.
  const size_t replays = occurrences(capture.Text(), "volume: reprise du journal d intention, ");
  RecordProperty("replays", static_cast<int>(replays));
  RecordProperty("slipped", slipped);
  EXPECT_GE(replays, 10u);
  EXPECT_GE(slipped, 10);
}

}  // namespace
}  // namespace velmorfs::volume
