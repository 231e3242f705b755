// Restores stopped at each store call, as if the daemon died there, then
// the container mounted again: the tree is the old one or the restored
// one, file by file whole, nothing that existed is lost, every version
// listed before still is, and a change made durable before the restore is
// published or still in this device's journal reference.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "inode/table.h"
#include "versions/fixture_test.h"
#include "versions/restore.h"
#include "versions/restore_test.h"

namespace velmorfs::versions {
namespace {

std::set<base::Bytes> listedAddresses(MountedVolume& m) {
  const VersionList list = m.catalog().Versions(m.ctx, kThirtyDays).value();
  std::set<base::Bytes> out;
  for (const RacineDatee& r : list.Versions) out.insert(r.Adresse);
  return out;
}

// One container: a version, changes since, and a change made durable
// (written to the journal reference, not published) just before the
// restore.
struct Scene {
  std::unique_ptr<MountedVolume> m = std::make_unique<MountedVolume>(VolumeSetup{.journal = true});
  base::Bytes version;
  std::set<base::Bytes> versionsBefore;

  Scene() {
    MountedVolume& v = *m;
    file(v, kRoot, "a", "A1");
    file(v, v.mkdir(kRoot, "d"), "b", "B1");
    file(v, kRoot, "g", "G1");
    v.flush();
    version = v.head();
    v.clock.Advance(std::chrono::minutes(1));
    v.write(*lookup(v, "a"), base::ToBytes("A2"));
    if (v.v->Unlink(v.ctx, *lookup(v, "d"), "b")) base::Fatal("unlink");
    if (v.v->Rename(v.ctx, kRoot, "g", kRoot, "h")) base::Fatal("rename");
    file(v, kRoot, "c", "C");
    v.flush();
    file(v, kRoot, "durable", "D");
    if (v.v->RendreDurable(v.ctx)) base::Fatal("durable");
    versionsBefore = listedAddresses(v);
  }
};

using RestoreFn = std::function<base::Result<ResultatRestauration>(MountedVolume&, base::ByteView)>;

// The content of `path` in the version at `address`; "<absent>" when none.
std::string inVersion(MountedVolume& m, base::ByteView address, std::string_view path) {
  base::Result<VersionRead> readBack =
      m.catalog().LireVersion(m.ctx, address, path, 0, 0, kThirtyDays);
  return readBack ? base::ToString(readBack->Content) : "<absent>";
}

// What must hold after a mount that follows a crash at any point.
void checkAfterCrash(Scene& s, bool wholeVolume) {
  MountedVolume& m = *s.m;
  // Each file is its old or its restored content, whole.
  const std::string a = readFile(m, "a");
  EXPECT_TRUE(a == "A1" || a == "A2") << a;
  const std::string b = readFile(m, "d/b");
  EXPECT_TRUE(b == "B1" || b == "<absent>") << b;
  const std::string g = readFile(m, "g");
  EXPECT_TRUE(g == "G1" || g == "<absent>") << g;
  const bool restored = m.headSuperblock().InodeRoot ==
                        volume::PublishedTrees(*m.v).readSuperblock(m.ctx, s.version)->InodeRoot;
  if (wholeVolume) {
    // All of one tree or all of the other.
    EXPECT_EQ(restored, a == "A1");
    EXPECT_EQ(restored, b == "B1");
    EXPECT_EQ(readFile(m, "c"), restored ? "<absent>" : "C");
    EXPECT_EQ(g, restored ? "G1" : "<absent>");
    EXPECT_EQ(readFile(m, "h"), restored ? "<absent>" : "G1");
  } else {
    // Nothing current is lost or changed by a path restore.
    EXPECT_EQ(readFile(m, "c"), "C");
    EXPECT_EQ(readFile(m, "h"), "G1");
  }
  // The durable change: published (in the head, or at rank 1 below a
  // restored head), or still in this device's journal reference.
  const bool published = readFile(m, "durable") == "D" ||
                         (restored && inVersion(m, m.prevOf(m.head()), "durable") == "D");
  EXPECT_TRUE(published || m.mem.PeekWAL(m.container, kMe).has_value());
  // Every version listed before is listed still.
  const std::set<base::Bytes> after = listedAddresses(m);
  for (const base::Bytes& v : s.versionsBefore) EXPECT_TRUE(after.contains(v));
}

void crashOnEveryCall(bool wholeVolume, const RestoreFn& restore) {
  uint64_t calls = 0;
  {
    Scene own;
    const uint64_t before = own.m->mem.TotalCalls();
    base::Result<ResultatRestauration> r = restore(*own.m, own.version);
    ASSERT_TRUE(r) << r.error().Text();
    calls = own.m->mem.TotalCalls() - before;
    own.m->remount();
    checkAfterCrash(own, wholeVolume);
  }
  ASSERT_GT(calls, 0u);
  for (uint64_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE("crash at store call " + std::to_string(k) + " of " + std::to_string(calls));
    Scene s;
    s.m->mem.CutAfter(k);
    (void)restore(*s.m, s.version);
    s.m->unmount();
    s.m->mem.Restore();
    s.m->mount();
    checkAfterCrash(s, wholeVolume);
  }
}

TEST(RestoreCrashTest, WholeVolume) {
  crashOnEveryCall(true, [](MountedVolume& m, base::ByteView v) {
    return Restoration(*m.v).RestaurerVolume(m.ctx, v, kThirtyDays, false);
  });
}

TEST(RestoreCrashTest, PathOfTheWholeTree) {
  crashOnEveryCall(false, [](MountedVolume& m, base::ByteView v) {
    return Restoration(*m.v).RestaurerChemin(m.ctx, v, "/", kThirtyDays, false);
  });
}

}  // namespace
}  // namespace velmorfs::versions
