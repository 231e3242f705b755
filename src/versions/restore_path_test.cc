// The restore of a path: each way a file comes back, directories merged or
// recreated, names left to their current holders, the entry limit, and a
// copy that fails halfway.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "inode/table.h"
#include "store/errors.h"
#include "testing/volume/recording_observer.h"
#include "versions/fixture_test.h"
#include "versions/restore.h"
#include "versions/restore_test.h"
#include "versions/restored_names.h"
#include "volume/errors.h"
#include "volume/time_zone_test.h"

namespace velmorfs::versions {
namespace {

using namespace std::chrono_literals;

// Fields default to zero, so a case names just the counters it expects to move, and the comparison
// still catches one that moved unexpectedly.
struct Counters {
  int64_t restored = 0, returned = 0, copies = 0, renamed = 0, unchanged = 0, folders = 0,
          failures = 0;
  bool operator==(const Counters&) const = default;
};

Counters countersOf(const ResultatRestauration& r) {
  // Filled by position: the order must follow the declaration of Counters. The fields share one
  // type, so the compiler would not notice a swap.
  return {r.Restaures, r.Revenus, r.Copies, r.Renommes, r.Inchanges, r.DossiersCrees, r.Echecs};
}

// GoogleTest finds this by argument-dependent lookup and uses it to show both sides of a failed
// EXPECT_EQ.
void PrintTo(const Counters& c, std::ostream* os) {
  *os << "{restaures " << c.restored << ", revenus " << c.returned << ", copies " << c.copies
      << ", renommes " << c.renamed << ", inchanges " << c.unchanged << ", dossiers " << c.folders
      << ", echecs " << c.failures << "}";
}

void remove(MountedVolume& m, uint64_t dir, std::string_view name) {
  // A fatal assertion leaves only this helper; the calling test goes on.
  ASSERT_FALSE(m.v->Unlink(m.ctx, dir, name));
}

// The name a file of the test version takes when its own is held.
std::string restored(std::string_view name) { return nomRestaure(name, kFebruaryThird); }

class RestorePathTest : public ::testing::Test {
 protected:
  // The clock is set to a fixed moment because restored names and the log line carry the version's
  // time.
  RestorePathTest() { m.clock.Advance(kFebruaryThird - m.clock.Now()); }

  // Publishes what was built: the version to restore.
  base::Bytes version() {
    // Flushed first, so that the head read next includes what the test has just built.
    m.flush();
    const base::Bytes v = m.head();
    // An hour separates the version from the changes that follow, so their times cannot be
    // confused.
    m.clock.Advance(1h);
    return v;
  }
  base::Result<ResultatRestauration> restore(base::ByteView v, std::string_view path,
                                             Limits l = {}) {
    // The last argument is ramener, false throughout these tests.
    return Restoration(*m.v, l).RestaurerChemin(m.ctx, v, path, kThirtyDays, false);
  }

  // Declared before the volume, so the zone is set before the volume is built and outlives it. In
  // POSIX notation "CET-1" is one hour ahead of UTC, and the expected names are in local time.
  const volume::scopedTimeZone tz{"CET-1"};
  MountedVolume m;
};

TEST(RestorePathCasesTest, EachWayBackWithItsCounters) {
  const volume::scopedTimeZone tz("CET-1");
  // Each case builds the version (giving the NodeID it follows), changes
  // the tree, restores one path twice and checks the tree.
  struct Case {
    std::string name;
    // Builds the content of the version and returns the NodeID that check receives later.
    std::function<uint64_t(MountedVolume&)> before;
    std::function<void(MountedVolume&)> after;
    std::string path;
    // The counters of two restores in a row of the same version; the second should find everything
    // already in place.
    Counters first, second;
    std::function<void(MountedVolume&, uint64_t)> check;
  };
  const std::vector<Case> cases = {
      {"rewritten since: put back, then unchanged",
       [](MountedVolume& v) { return file(v, kRoot, "rapport.pdf", "ancien"); },
       [](MountedVolume& v) { v.write(*lookup(v, "rapport.pdf"), base::ToBytes("nouveau")); },
       "/rapport.pdf",
       {.restored = 1},
       {.unchanged = 1},
       [](MountedVolume& v, uint64_t n) {
         EXPECT_EQ(readFile(v, "rapport.pdf"), "ancien");
         // The same NodeID shows that the inode was put back in place, not copied to a new file.
         EXPECT_EQ(lookup(v, "rapport.pdf"), n);
       }},
      {"deleted since: re-inserted under its NodeID",
       [](MountedVolume& v) { return file(v, kRoot, "rapport.pdf", "ancien"); },
       [](MountedVolume& v) { remove(v, kRoot, "rapport.pdf"); },
       "rapport.pdf",
       {.returned = 1},
       {.unchanged = 1},
       [](MountedVolume& v, uint64_t n) {
         EXPECT_EQ(readFile(v, "rapport.pdf"), "ancien");
         EXPECT_EQ(lookup(v, "rapport.pdf"), n);
       }},
      {"name reused by another file: the restored name",
       [](MountedVolume& v) { return file(v, kRoot, "rapport.pdf", "ancien"); },
       [](MountedVolume& v) {
         // Removing the file and creating another frees the old NodeID while the name is taken
         // again. The old file can therefore return under its own NodeID, but not under its own
         // name.
         remove(v, kRoot, "rapport.pdf");
         file(v, kRoot, "rapport.pdf", "autre");
       },
       "rapport.pdf",
       {.returned = 1, .renamed = 1},
       {.unchanged = 1},
       [](MountedVolume& v, uint64_t n) {
         EXPECT_EQ(restored("rapport.pdf"), "rapport (restauré le 03-02 17h05).pdf");
         EXPECT_EQ(readFile(v, "rapport (restauré le 03-02 17h05).pdf"), "ancien");
         // The restored name leads to the original NodeID: the file was re-inserted, not copied.
         EXPECT_EQ(lookup(v, "rapport (restauré le 03-02 17h05).pdf"), n);
         EXPECT_EQ(readFile(v, "rapport.pdf"), "autre");
       }},
      {"name reused by identical content: unchanged",
       [](MountedVolume& v) { return file(v, kRoot, "rapport.pdf", "ancien"); },
       [](MountedVolume& v) {
         // The new file has another NodeID but the same bytes, so the comparison of content is
         // what makes it unchanged.
         remove(v, kRoot, "rapport.pdf");
         file(v, kRoot, "rapport.pdf", "ancien");
       },
       "rapport.pdf",
       {.unchanged = 1},
       {.unchanged = 1},
       [](MountedVolume& v, uint64_t) {
         EXPECT_EQ(namesOf(v, "/"), std::vector<std::string>{"rapport.pdf"});
       }},
      {"renamed since: copied under a new NodeID",
       [](MountedVolume& v) { return file(v, kRoot, "rapport.pdf", "ancien"); },
       [](MountedVolume& v) {
         // A rename keeps the NodeID in use under the other name. Re-inserting it is refused,
         // which leaves the copy.
         ASSERT_FALSE(v.v->Rename(v.ctx, kRoot, "rapport.pdf", kRoot, "autre.pdf"));
       },
       "rapport.pdf",
       {.copies = 1},
       {.unchanged = 1},
       [](MountedVolume& v, uint64_t n) {
         EXPECT_EQ(readFile(v, "rapport.pdf"), "ancien");
         EXPECT_NE(lookup(v, "rapport.pdf"), n);
         EXPECT_EQ(lookup(v, "autre.pdf"), n);
         const inode::Inode copy = v.v->InodeOf(v.ctx, *lookup(v, "rapport.pdf")).value();
         const inode::Inode origin = v.v->InodeOf(v.ctx, n).value();
         // The copy was written an hour or more after the original; equal times show that the
         // version's time was set on it.
         EXPECT_EQ(copy.Modified, origin.Modified);
         EXPECT_EQ(namesOf(v, "/").size(), 2u);  // no temporary copy left
       }},
      {"\"/\": every top-level entry merged",
       [](MountedVolume& v) {
         file(v, kRoot, "a", "A");
         const uint64_t d = v.mkdir(kRoot, "d");
         return file(v, d, "b", "B");
       },
       [](MountedVolume& v) {
         // Three situations in one walk: "a" keeps its NodeID and is put back, "b" is gone and
         // returns, and "c" is unknown to the version and must survive.
         v.write(*lookup(v, "a"), base::ToBytes("Z"));
         remove(v, *lookup(v, "d"), "b");
         file(v, kRoot, "c", "C");
       },
       "/",
       {.restored = 1, .returned = 1},
       {.unchanged = 2},
       [](MountedVolume& v, uint64_t n) {
         EXPECT_EQ(readFile(v, "a"), "A");
         EXPECT_EQ(readFile(v, "d/b"), "B");
         EXPECT_EQ(lookup(v, "d/b"), n);
         EXPECT_EQ(readFile(v, "c"), "C");
       }},
      {"parents deleted since: recreated",
       [](MountedVolume& v) {
         const uint64_t d2 = v.mkdir(v.mkdir(kRoot, "d1"), "d2");
         return file(v, d2, "f", "F");
       },
       [](MountedVolume& v) {
         // Emptied from the inside out, since a directory must be empty to be removed.
         remove(v, *lookup(v, "d1/d2"), "f");
         ASSERT_FALSE(v.v->Rmdir(v.ctx, *lookup(v, "d1"), "d2"));
         ASSERT_FALSE(v.v->Rmdir(v.ctx, kRoot, "d1"));
       },
       "d1/d2/f",
       {.returned = 1, .folders = 2},
       {.unchanged = 1},
       [](MountedVolume& v, uint64_t n) {
         EXPECT_EQ(readFile(v, "d1/d2/f"), "F");
         EXPECT_EQ(lookup(v, "d1/d2/f"), n);
       }},
      {"a directory's name held by a file: a restored directory, reused",
       [](MountedVolume& v) { return file(v, v.mkdir(kRoot, "d"), "f", "F"); },
       [](MountedVolume& v) {
         remove(v, *lookup(v, "d"), "f");
         ASSERT_FALSE(v.v->Rmdir(v.ctx, kRoot, "d"));
         file(v, kRoot, "d", "un fichier");
       },
       "d",
       {.returned = 1, .renamed = 1, .folders = 1},
       {.unchanged = 1},
       [](MountedVolume& v, uint64_t n) {
         // The child lands in the restored directory, not beside the file that now holds "d".
         EXPECT_EQ(readFile(v, restored("d") + "/f"), "F");
         EXPECT_EQ(lookup(v, restored("d") + "/f"), n);
         EXPECT_EQ(readFile(v, "d"), "un fichier");
         // Counted after two restores: the file "d" and a single restored directory, which the
         // second restore used again.
         EXPECT_EQ(namesOf(v, "/").size(), 2u);
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new volume for each case, so that NodeIDs, names and the clock do not carry over.
    const auto fixture = std::make_unique<MountedVolume>();
    MountedVolume& v = *fixture;
    v.clock.Advance(kFebruaryThird - v.clock.Now());
    const uint64_t n = c.before(v);
    v.flush();
    const base::Bytes version = v.head();
    v.clock.Advance(1h);
    c.after(v);
    // Publishes the changes of the case now; a later publication can then come only from a
    // restore.
    v.flush();

    // Attached after the setup, whose own changes would otherwise be among the events.
    auto observer = std::make_shared<testing::RecordingObserver>();
    v.v->Observer(observer);
    int reloads = 0;
    v.v->SurRechargement([&](base::ByteView, base::ByteView) { ++reloads; });
    for (const Counters& expected : {c.first, c.second}) {
      // Created inside the loop, so the log line is looked for in the output of this restore
      // alone.
      const base::LogCapture journal;
      base::Result<ResultatRestauration> r =
          Restoration(*v.v).RestaurerChemin(v.ctx, version, c.path, kThirtyDays, false);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(countersOf(*r), expected);
      EXPECT_FALSE(r->Tronque);
      EXPECT_TRUE(r->Adresse.empty());
      EXPECT_NE(journal.Text().find(fmt::format(
                    "volume: restauration de {} depuis la version du 2026-02-03T17:05:00+01:00 — "
                    "{} a leur place, {} revenus, {} recopies, {} renommes, {} inchanges, {} "
                    "dossiers recrees, {} echecs",
                    base::Quote(c.path), expected.restored, expected.returned, expected.copies,
                    expected.renamed, expected.unchanged, expected.folders, expected.failures)),
                std::string::npos)
          << journal.Text();
    }
    c.check(v, n);
    // Under the restore mark: nothing reported, the publication flagged.
    // Only the first restore changed the tree (unless both found it so).
    EXPECT_TRUE(observer->Events().empty());
    // True as soon as a counter other than unchanged is expected: {.restored = 1} gives true,
    // while {.unchanged = 1} equals the value built here and gives false.
    const bool change = c.first != Counters{.unchanged = c.first.unchanged};
    // Read after both restores. The flag of the first is still on the head because the second
    // publishes nothing over it.
    EXPECT_EQ((v.headSuperblock().Features.Compat & commit::kRestoreCompat) != 0, change);
    EXPECT_EQ(reloads, change ? 1 : 0);
    // Mounted again to repeat the checks on what was published, not on state held in memory.
    v.remount();
    c.check(v, n);
  }
}

TEST_F(RestorePathTest, AParentThatIsNowAFileEndsTheRestore) {
  const uint64_t d = m.mkdir(kRoot, "d");
  file(m, d, "f", "F");
  const base::Bytes v = version();
  remove(m, d, "f");
  ASSERT_FALSE(m.v->Rmdir(m.ctx, kRoot, "d"));
  file(m, kRoot, "d", "un fichier");
  m.flush();

  // The version does hold "d/f"; it is the current tree that refuses, because its "d" is a file
  // and cannot receive the child.
  base::Result<ResultatRestauration> r = restore(v, "d/f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), volume::ErrFileElement));
  EXPECT_NE(r.error().Text().find("\"d\""), std::string::npos);

  // Here "d" is still a file, yet the missing path is the error reported: the version is consulted
  // before the current parents.
  r = restore(v, "d/absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), volume::ErrPathMissingInVersion));
}

TEST_F(RestorePathTest, TheEntryLimitTruncates) {
  const uint64_t d = m.mkdir(kRoot, "d");
  for (int i = 0; i < 5; ++i) file(m, d, "f" + std::to_string(i), "x");
  const base::Bytes v = version();
  for (int i = 0; i < 5; ++i) remove(m, d, "f" + std::to_string(i));
  ASSERT_FALSE(m.v->Rmdir(m.ctx, kRoot, "d"));
  m.flush();

  base::Result<ResultatRestauration> r = restore(v, "/", Limits{.RestoreEntries = 3});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Tronque);
  // The recreated directory uses one unit of the limit and f0 and f1 the other two; f2 finds 3 of
  // 3 used and sets Tronque.
  EXPECT_EQ(r->traitees(), 3);
  EXPECT_EQ(r->DossiersCrees, 1);
  EXPECT_EQ(r->Revenus, 2);
  // What was restored before the limit stays in the tree, in the order of the version's listing.
  EXPECT_EQ(namesOf(m, "d"), (std::vector<std::string>{"f0", "f1"}));
}

TEST_F(RestorePathTest, ACopyThatFailsHalfwayLeavesNoTemporaryFile) {
  // Two chunks to copy; without a journal every change is published at
  // once, so the copy's third upload is its second chunk's.
  const std::string content(1'048'576 + 2 * 65'536, 'c');
  file(m, kRoot, "gros", content);
  file(m, kRoot, "petit", "P");
  const base::Bytes v = version();
  // Both files stay alive under other names, so both have to come back through a copy, the path
  // under test.
  ASSERT_FALSE(m.v->Rename(m.ctx, kRoot, "gros", kRoot, "gros renomme"));
  ASSERT_FALSE(m.v->Rename(m.ctx, kRoot, "petit", kRoot, "petit renomme"));
  m.flush();
  const base::Error cut = base::NewError("test: envoi interrompu");
  // The call to fail is counted from those already made, so the uploads of the setup do not shift
  // it.
  m.mem.FailCall(testing::MemStore::Op::kPutBatch,
                 m.mem.Calls(testing::MemStore::Op::kPutBatch) + 3, cut);

  const base::LogCapture journal;
  base::Result<ResultatRestauration> r = restore(v, "/");
  // One file that fails does not fail the restore: "gros" is counted in Echecs and "petit", which
  // comes after it, is still copied.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Echecs, 1);
  EXPECT_EQ(r->Copies, 1);
  EXPECT_NE(journal.Text().find("volume: restauration de \"gros\" impossible: "),
            std::string::npos);
  EXPECT_NE(journal.Text().find("test: envoi interrompu"), std::string::npos);
  EXPECT_EQ(readFile(m, "petit"), "P");
  // The exact list rules out both a provisional file and a partial "gros".
  EXPECT_EQ(namesOf(m, "/"), (std::vector<std::string>{"gros renomme", "petit renomme", "petit"}));
  m.remount();
  EXPECT_EQ(namesOf(m, "/"), (std::vector<std::string>{"gros renomme", "petit renomme", "petit"}));
  // The file that still owns the NodeID keeps its whole content; the failed copy was written to a
  // separate file.
  EXPECT_EQ(readFile(m, "gros renomme"), content);
}

}  // namespace
}  // namespace velmorfs::versions
