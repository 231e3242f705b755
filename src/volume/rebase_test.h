#pragma once

// Two devices rebasing onto each other, for the tests of the rebase, its
// conflict copies and its general fallback. Device A (0) and device B (1)
// share a tree that A made and published; A then makes its changes and
// keeps them pending, B makes its own and publishes, and A publishes,
// rebasing onto B's version. Device C (2) then mounts and reads the tree
// back. Each scenario runs on a fresh container, in UTC, on the bench's
// manual clock, so that two runs can be compared name for name.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "volume/devices_test.h"
#include "volume/internal.h"
#include "volume/observer.h"
#include "volume/reachability_test.h"
#include "volume/time_zone_test.h"

namespace velmorfs::volume {

// An observer that keeps the conflict notices it receives.
class conflictRecorder final : public Observateur, public ObservateurConflit {
 public:
  void Cree(uint64_t, std::string_view) override {}
  void Reecrit(uint64_t, base::TimePoint, base::ByteView) override {}
  void Renomme(uint64_t, std::string_view, std::string_view) override {}
  void Supprime(uint64_t, std::string_view) override {}
  void Conflit(const AvisConflit& notice) override {
    std::scoped_lock lock(mu_);
    notices_.push_back(notice);
  }
  std::vector<AvisConflit> notices() const {
    std::scoped_lock lock(mu_);
    return notices_;
  }

 private:
  mutable std::mutex mu_;  // guards notices_
  std::vector<AvisConflit> notices_;
};

// Changes through a volume's public operations, by path from the root
// ("a/b/c.txt"); a failure ends the test's process, as a broken fixture.
class treeEditor {
 public:
  treeEditor(Volume& v, const base::Context& ctx) : v_(v), ctx_(ctx) {}

  // Creates the missing directories of the path, and the file, then makes
  // its contents `text` (a truncation, which checks that no other device
  // holds the file, only when the file is longer).
  uint64_t write(std::string_view path, std::string_view text) {
    auto [dir, name] = parentOf(path, true);
    auto id = v_.Lookup(ctx_, dir, name);
    if (!id) id = v_.Create(ctx_, dir, name);
    check(id);
    auto ino = v_.InodeOf(ctx_, *id);
    check(ino);
    if (ino->RealSize > text.size()) check(v_.Truncate(ctx_, *id, text.size()));
    check(v_.WriteAt(ctx_, *id, base::AsBytes(text), 0).Err);
    return *id;
  }
  // Writes `text` at `offset` of an existing file.
  void writeAt(std::string_view path, uint64_t offset, std::string_view text) {
    check(v_.WriteAt(ctx_, find(path), base::AsBytes(text), offset).Err);
  }
  uint64_t mkdir(std::string_view path) {
    auto [dir, name] = parentOf(path, true);
    auto id = v_.Mkdir(ctx_, dir, name);
    check(id);
    return *id;
  }
  void unlink(std::string_view path) {
    auto [dir, name] = parentOf(path, false);
    check(v_.Unlink(ctx_, dir, name));
  }
  void rmdir(std::string_view path) {
    auto [dir, name] = parentOf(path, false);
    check(v_.Rmdir(ctx_, dir, name));
  }
  void rename(std::string_view from, std::string_view to) {
    auto [d1, n1] = parentOf(from, false);
    auto [d2, n2] = parentOf(to, false);
    check(v_.Rename(ctx_, d1, n1, d2, n2));
  }
  Volume& volume() { return v_; }
  uint64_t find(std::string_view path) {
    auto [dir, name] = parentOf(path, false);
    auto id = v_.Lookup(ctx_, dir, name);
    check(id);
    return *id;
  }

  // Path -> contents ("/" for a directory), and path -> NodeID, of the
  // whole tree.
  struct listing {
    std::map<std::string, std::string> contents;
    std::map<std::string, uint64_t> ids;
  };
  listing list() {
    listing out;
    listDir(inode::kRootNodeID, "", out);
    return out;
  }
  std::string read(uint64_t id) {
    auto ino = v_.InodeOf(ctx_, id);
    check(ino);
    std::string s(ino->RealSize, '\0');
    const IoCount c =
        v_.ReadAt(ctx_, id, std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()), 0);
    check(c.Err);
    s.resize(c.N);
    return s;
  }

 private:
  template <class R>
  static void check(const R& r) {
    if constexpr (std::is_same_v<R, base::Error>) {
      if (r) base::Fatal(r.Text());
    } else {
      if (!r) base::Fatal(r.error().Text());
    }
  }
  std::pair<uint64_t, std::string> parentOf(std::string_view path, bool create) {
    uint64_t dir = inode::kRootNodeID;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string_view::npos;
         start = slash + 1) {
      const std::string part(path.substr(start, slash - start));
      auto id = v_.Lookup(ctx_, dir, part);
      if (!id && create) id = v_.Mkdir(ctx_, dir, part);
      check(id);
      dir = *id;
    }
    return {dir, std::string(path.substr(start))};
  }
  void listDir(uint64_t dir, const std::string& prefix, listing& out) {
    auto entries = v_.Readdir(ctx_, dir);
    check(entries);
    for (const namespace_::Entry& e : *entries) {
      const std::string path = prefix + e.Name;
      out.ids[path] = e.NodeID;
      if (e.Type == namespace_::kTypeDir) {
        out.contents[path] = "/";
        listDir(e.NodeID, path + "/", out);
      } else {
        out.contents[path] = read(e.NodeID);
      }
    }
  }

  Volume& v_;
  const base::Context& ctx_;
};

// What one scenario gives.
struct scenarioOutcome {
  base::Error publication;           // A's rebasing publication
  treeEditor::listing tree;          // as device C reads it
  std::vector<AvisConflit> notices;  // A's, in order
  std::string log;                   // lines logged during A's publication
  base::TimePoint started{};         // when A's publication started
};

struct scenario {
  std::function<void(treeEditor&)> before;  // on A, published
  std::function<void(treeEditor&)> onA;     // pending on A
  std::function<void(treeEditor&)> onB;     // published by B first
  // Run on the bench just before A publishes (store hooks, for instance).
  std::function<void(devicesBench&)> hooks;
};

// A step that writes each (path, contents) in order.
inline std::function<void(treeEditor&)> writes(
    std::vector<std::pair<std::string, std::string>> files) {
  return [files = std::move(files)](treeEditor& t) {
    for (const auto& [path, text] : files) t.write(path, text);
  };
}

// The file at `path` written "base" first, then "ours" on A and "theirs"
// on B.
inline scenario bothChange(const std::string& path, std::function<void(devicesBench&)> hooks = {}) {
  return {.before = writes({{path, "base"}}),
          .onA = writes({{path, "ours"}}),
          .onB = writes({{path, "theirs"}}),
          .hooks = std::move(hooks)};
}

class rebaseBench {
 public:
  rebaseBench() : bench(3), a(bench.mount(0)) {}

  // Runs the scenario up to A's publication, excluded.
  void prepare(const scenario& s) {
    treeEditor onA(a, bench.ctx);
    if (s.before) s.before(onA);
    if (base::Error err = a.Flush(bench.ctx)) base::Fatal(err.Text());
    Volume& b = bench.mount(1);
    treeEditor onB(b, bench.ctx);
    a.Observer(recorder);
    if (s.onA) s.onA(onA);
    if (s.onB) s.onB(onB);
    if (base::Error err = b.Flush(bench.ctx)) base::Fatal(err.Text());
    if (s.hooks) s.hooks(bench);
    bench.clock.Advance(std::chrono::seconds(1));
  }
  // Runs the scenario up to A's publication included.
  scenarioOutcome run(const scenario& s) {
    scenarioOutcome out;
    prepare(s);
    out.started = bench.clock.Now();
    {
      base::LogCapture captured;
      out.publication = a.Flush(bench.ctx);
      out.log = captured.Text();
    }
    out.notices = recorder->notices();
    return out;
  }
  // The tree as a third device reads it, once it is known to hold
  // together (an empty listing when it does not).
  treeEditor::listing readBack() {
    Volume& c = bench.mount(2);
    const std::vector<std::string> faults = treeFaults(c, bench.ctx);
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
    if (!faults.empty()) return {};
    treeEditor onC(c, bench.ctx);
    return onC.list();
  }

  scopedTimeZone utc{"UTC"};
  devicesBench bench;
  Volume& a;
  std::shared_ptr<conflictRecorder> recorder = std::make_shared<conflictRecorder>();
};

// Runs the scenario twice on fresh containers: both runs must give the
// same tree, NodeIDs included, and the same notices; gives the first.
inline scenarioOutcome runTwice(const scenario& s) {
  scenarioOutcome first;
  std::vector<treeEditor::listing> trees;
  std::vector<std::vector<std::string>> lines;
  for (int run = 0; run < 2; ++run) {
    rebaseBench bench;
    scenarioOutcome out = bench.run(s);
    out.tree = bench.readBack();
    trees.push_back(out.tree);
    std::vector<std::string> l;
    for (const AvisConflit& n : out.notices) l.push_back(n.Ligne());
    lines.push_back(std::move(l));
    if (run == 0) first = std::move(out);
  }
  EXPECT_EQ(trees[0].contents, trees[1].contents);
  EXPECT_EQ(trees[0].ids, trees[1].ids);
  EXPECT_EQ(lines[0], lines[1]);
  return first;
}

// Notices as (case, count), in order.
using noticeCounts = std::vector<std::pair<std::string, int64_t>>;
inline noticeCounts countsOf(const std::vector<AvisConflit>& notices) {
  noticeCounts out;
  for (const AvisConflit& n : notices) out.emplace_back(n.Cas, n.Nombre);
  return out;
}

// Gives device A the replay's fallback motive, as a replay that cannot
// attribute the chain does.
inline void setReplayMotive(devicesBench& bench, std::string_view motive) {
  internals(*bench[0].volume).withWriteLock([&](engine& e) {
    e.sync().reprise() = etatReprise{.bases = {}, .repli = std::string(motive)};
  });
}

// "name (conflit 2023-11-14 22h13).ext" for the bench's start, in UTC.
inline std::string conflictName(std::string_view base, std::string_view ext) {
  return fmt::format("{} (conflit 2023-11-14 22h13){}", base, ext);
}
inline constexpr std::string_view kConflictFolder = "Conflits 2023-11-14 22h13";

}  // namespace velmorfs::volume
