// Lookups, listings and inodes read by a device after each kind of change
// to its tree, having read the same directories just before: nothing read
// then may answer for what the tree holds now.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inode/inode.h"
#include "namespace/entries.h"
#include "namespace/errors.h"
#include "volume/devices_test.h"
#include "volume/internal.h"
#include "volume/volume.h"

namespace velmorfs::volume {
namespace {

constexpr uint64_t kRoot = inode::kRootNodeID;

// path -> the path it had before the change ("" for a name made since).
using expectedNames = std::map<std::string, std::string>;

class treeReadsBench {
 public:
  treeReadsBench() : a(&bench.mount(0)) {
    auto d = a->Mkdir(bench.ctx, kRoot, "D");
    if (!d) base::Fatal(d.error().Text());
    dir = *d;
    for (const char* name : {"a", "b", "c"}) create(*a, dir, name);
    create(*a, kRoot, "x");
    if (base::Error err = a->Flush(bench.ctx)) base::Fatal(err.Text());
    before = readAll(*a);
  }

  void create(Volume& v, uint64_t parent, const char* name) {
    if (auto n = v.Create(bench.ctx, parent, name); !n) base::Fatal(n.error().Text());
  }
  void check(base::Error err) {
    if (err) base::Fatal(err.Text());
  }

  // Every name of D and of the root by the listings, each one checked
  // against Lookup and InodeOf, and every name a case may touch that is
  // not listed checked absent by Lookup.
  std::map<std::string, uint64_t> readAll(Volume& v) {
    std::map<std::string, uint64_t> ids;
    const std::pair<uint64_t, std::string> dirs[] = {{kRoot, ""}, {dir, "D/"}};
    for (const auto& [d, prefix] : dirs) {
      auto listed = v.Readdir(bench.ctx, d);
      if (!listed) {
        ADD_FAILURE() << listed.error().Text();
        continue;
      }
      for (const namespace_::Entry& e : *listed) {
        ids[prefix + e.Name] = e.NodeID;
        auto found = v.Lookup(bench.ctx, d, e.Name);
        EXPECT_EQ(found.value_or(0), e.NodeID) << prefix << e.Name;
        auto ino = v.InodeOf(bench.ctx, e.NodeID);
        EXPECT_TRUE(ino && static_cast<uint8_t>(ino->Type) == e.Type) << prefix << e.Name;
      }
      for (const char* name : {"a", "b", "c", "m", "n", "q", "x", "b2", "D"}) {
        if (ids.contains(prefix + name)) continue;
        auto found = v.Lookup(bench.ctx, d, name);
        EXPECT_TRUE(!found && base::Is(found.error(), namespace_::ErrNameNotFound))
            << prefix << name << " should be absent";
      }
    }
    return ids;
  }

  // What A reads now is `want`, names kept under their NodeIDs.
  void expect(const expectedNames& want) {
    const std::map<std::string, uint64_t> now = readAll(*a);
    std::vector<std::string> names, wanted;
    for (const auto& [path, id] : now) names.push_back(path);
    for (const auto& [path, origin] : want) {
      wanted.push_back(path);
      if (!origin.empty() && now.contains(path)) {
        EXPECT_EQ(now.at(path), before.at(origin)) << path << " was " << origin;
      }
    }
    EXPECT_EQ(names, wanted);
  }

  devicesBench bench{2};
  Volume* a;
  uint64_t dir = 0;
  std::map<std::string, uint64_t> before;
};

TEST(TreeReadsTest, ReadsAfterEachKindOfChangeSeeTheChange) {
  const expectedNames start = {
      {"D", "D"}, {"x", "x"}, {"D/a", "D/a"}, {"D/b", "D/b"}, {"D/c", "D/c"}};
  auto with = [&](std::vector<std::string> added, std::vector<std::string> removed,
                  std::map<std::string, std::string> moved = {}) {
    expectedNames e = start;
    for (const std::string& r : removed) e.erase(r);
    for (const std::string& n : added) e[n] = "";
    for (const auto& [to, from] : moved) {
      e.erase(from);
      e[to] = from;
    }
    return e;
  };
  using step = std::function<void(treeReadsBench&)>;
  struct Case {
    const char* name;
    step onA;  // left pending on A
    step onB;  // published by another device, then A reloads
    expectedNames pending, published;
  };
  const Case cases[] = {
      {"creation",
       [](treeReadsBench& t) { t.create(*t.a, t.dir, "n"); },
       {},
       with({"D/n"}, {}),
       with({"D/n"}, {})},
      {"removal",
       [](treeReadsBench& t) { t.check(t.a->Unlink(t.bench.ctx, t.dir, "a")); },
       {},
       with({}, {"D/a"}),
       with({}, {"D/a"})},
      {"rename out of the directory",
       [](treeReadsBench& t) { t.check(t.a->Rename(t.bench.ctx, t.dir, "b", kRoot, "b2")); },
       {},
       with({}, {}, {{"b2", "D/b"}}),
       with({}, {}, {{"b2", "D/b"}})},
      {"rename inside the directory",
       [](treeReadsBench& t) { t.check(t.a->Rename(t.bench.ctx, t.dir, "c", t.dir, "m")); },
       {},
       with({}, {}, {{"D/m", "D/c"}}),
       with({}, {}, {{"D/m", "D/c"}})},
      {"creations around a removal, read between",
       [](treeReadsBench& t) {
         // The directory waits in memory, is sealed by the removal, and
         // waits again: read each time.
         t.create(*t.a, t.dir, "n");
         (void)t.readAll(*t.a);
         t.check(t.a->Unlink(t.bench.ctx, t.dir, "a"));
         (void)t.readAll(*t.a);
         t.create(*t.a, t.dir, "q");
       },
       {},
       with({"D/n", "D/q"}, {"D/a"}),
       with({"D/n", "D/q"}, {"D/a"})},
      {"another device's publication, reloaded",
       {},
       [](treeReadsBench& t) {
         Volume& b = t.bench.mount(1);
         t.create(b, t.dir, "q");
         t.check(b.Unlink(t.bench.ctx, t.dir, "a"));
       },
       with({"D/q"}, {"D/a"}),
       with({"D/q"}, {"D/a"})},
      {"another device's publication, merged into ours",
       [](treeReadsBench& t) { t.create(*t.a, t.dir, "n"); },
       [](treeReadsBench& t) {
         Volume& b = t.bench.mount(1);
         t.create(b, t.dir, "q");
         t.check(b.Unlink(t.bench.ctx, t.dir, "b"));
       },
       with({"D/n"}, {}), with({"D/n", "D/q"}, {"D/b"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    treeReadsBench t;
    if (c.onA) c.onA(t);
    if (c.onB) {
      c.onB(t);
      t.check(t.bench[1].volume->Flush(t.bench.ctx));
      // Changes pending on A: nothing is reloaded, the next publication
      // merges.
      t.check(internals(*t.a).sync().recharger(t.bench.ctx));
    }
    {
      SCOPED_TRACE("pending");
      t.expect(c.pending);
    }
    t.check(t.a->Flush(t.bench.ctx));
    {
      SCOPED_TRACE("published");
      t.expect(c.published);
    }
    t.check(t.a->Close(t.bench.ctx));
    t.a = &t.bench.mount(0);
    {
      SCOPED_TRACE("mounted again");
      t.expect(c.published);
    }
  }
}

}  // namespace
}  // namespace velmorfs::volume
