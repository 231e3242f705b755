// The rebase of this device's pending changes onto another device's
// publication: what each case publishes, where the conflict copies go,
// what is counted for the notices, and the turns to the general fallback.
// Every scenario runs twice on fresh containers and must give the same
// tree, NodeIDs and notices.

#include "volume/rebase_test.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "volume/conflict_folder.h"
#include "volume/errors.h"
#include "volume/rebase_planner.h"
#include "volume/samples_test.h"

namespace velmorfs::volume {
namespace {

using expectedTree = std::map<std::string, std::string>;

// Held as a std::string so that the expected paths can be put together with +.
const std::string kFolder(kConflictFolder);

// One scenario and its full outcome. The tree is compared whole, so a stray copy fails the case as
// surely as an absent one; "/" as content marks a directory.
struct planCase {
  const char* name;
  scenario s;
  expectedTree tree;     // as a third device reads it back
  noticeCounts notices;  // in order of emission
  // Empty means more than "not checked": the log must then hold no fallback line at all.
  std::string logged;    // a fallback's motive, when one is expected
};

// In each scenario onB is published first and onA is the side that gets rebased, so "theirs" is
// what onB wrote and "ours" what onA wrote. Writing a path also makes its directories, which is
// why "doc" appears in trees where no step creates it.
std::vector<planCase> planCases() {
  return {
      {"changed on both sides: a copy beside the file",
       bothChange("doc/a.txt"),
       {{"doc", "/"}, {"doc/a.txt", "theirs"}, {"doc/" + conflictName("a", ".txt"), "ours"}},
       {{"contenu", 1}},
       ""},
      {"changed here, deleted there: a copy in the former directory",
       {.before = writes({{"doc/a.txt", "base"}, {"doc/b.txt", "kept"}}),
        .onA = writes({{"doc/a.txt", "ours"}}),
        .onB = [](treeEditor& t) { t.unlink("doc/a.txt"); },
        .hooks = {}},
       {{"doc", "/"}, {"doc/b.txt", "kept"}, {"doc/" + conflictName("a", ".txt"), "ours"}},
       {{"supprime-ailleurs", 1}},
       ""},
      {"changed here, deleted there with its directory: a copy in the conflict folder",
       {.before = writes({{"doc/a.txt", "base"}, {"k.txt", "kept"}}),
        .onA = writes({{"doc/a.txt", "ours"}}),
        .onB =
            [](treeEditor& t) {
              // Once its one file is gone, doc can be removed too. The copy then has no former
              // directory to go to and is filed directly in the conflict folder, without the doc
              // level that a general fallback would rebuild.
              t.unlink("doc/a.txt");
              t.rmdir("doc");
            },
        .hooks = {}},
       {{"k.txt", "kept"}, {kFolder, "/"}, {kFolder + "/a.txt", "ours"}},
       {{"supprime-ailleurs", 1}},
       ""},
      {"deleted here, changed there: the deletion is not applied",
       {.before = writes({{"a.txt", "base"}, {"b.txt", "gone"}}),
        .onA =
            [](treeEditor& t) {
              // Both files are deleted here, but the other device touched a.txt alone. The
              // deletion of b.txt applies without a word, the one of a.txt is refused, hence a
              // count of 1 and not 2.
              t.unlink("a.txt");
              t.unlink("b.txt");
            },
        .onB = writes({{"a.txt", "theirs"}}),
        .hooks = {}},
       {{"a.txt", "theirs"}},
       {{"suppression-non-appliquee", 1}},
       ""},
      {"renamed here, deleted there: the rename is not applied and nothing is copied",
       {.before = writes({{"a.txt", "base"}, {"k.txt", "kept"}}),
        .onA = [](treeEditor& t) { t.rename("a.txt", "b.txt"); },
        .onB = [](treeEditor& t) { t.unlink("a.txt"); },
        .hooks = {}},
       {{"k.txt", "kept"}},
       {{"renommage-non-applique", 1}},
       ""},
      {"removed here, renamed there: the removal is not applied",
       {.before = writes({{"a.txt", "base"}}),
        .onA = [](treeEditor& t) { t.unlink("a.txt"); },
        .onB = [](treeEditor& t) { t.rename("a.txt", "c.txt"); },
        .hooks = {}},
       {{"c.txt", "base"}},
       {{"suppression-non-appliquee", 1}},
       ""},
      {"moved on both sides and changed here: their move stands, ours is a copy",
       {.before =
            [](treeEditor& t) {
              // The file has two empty directories to move to, so that each side can pick a
              // different one and the two renames cannot both hold: a node has one name.
              t.write("X/f", "base");
              t.mkdir("Y");
              t.mkdir("Z");
            },
        .onA =
            [](treeEditor& t) {
              // The rename is followed by a write, so refusing the move is not enough, as the new
              // content would be lost. The file stays at Z/f with its base content, where the
              // other device put it, and ours becomes a copy in Y, where this device had moved it.
              // One notice covers both, under the rename.
              t.rename("X/f", "Y/f");
              t.write("Y/f", "ours");
            },
        .onB = [](treeEditor& t) { t.rename("X/f", "Z/f"); },
        .hooks = {}},
       {{"X", "/"},
        {"Y", "/"},
        {"Y/" + conflictName("f", ""), "ours"},
        {"Z", "/"},
        {"Z/f", "base"}},
       {{"renommage-non-applique", 1}},
       ""},
      {"the same name created on both sides: ours is renamed",
       {.before = writes({{"x.txt", "x"}}),
        .onA = writes({{"n.txt", "ours"}}),
        .onB = writes({{"n.txt", "theirs"}}),
        .hooks = {}},
       {{"x.txt", "x"}, {"n.txt", "theirs"}, {conflictName("n", ".txt"), "ours"}},
       {{"meme-nom", 1}},
       ""},
      {"changes on different nodes merge without a notice",
       {.before = writes({{"a.txt", "base"}, {"b.txt", "base"}}),
        .onA = writes({{"a.txt", "ours"}, {"new/here.txt", "here"}}),
        .onB = writes({{"b.txt", "theirs"}, {"there.txt", "there"}}),
        .hooks = {}},
       {{"a.txt", "ours"},
        {"b.txt", "theirs"},
        {"new", "/"},
        {"new/here.txt", "here"},
        {"there.txt", "there"}},
       {},
       ""},
      {"a directory moved into a directory moved into it there: general fallback",
       {.before =
            [](treeEditor& t) {
              // Sets up two sibling directories, each of which can be moved into the other.
              t.write("P/x.txt", "base");
              t.mkdir("Q");
            },
        .onA =
            [](treeEditor& t) {
              // Here P goes under Q, there Q goes under P. Each move is valid alone, but together
              // P would be the child of Q and Q the child of P, with neither reachable from the
              // root. The other device's tree is therefore published as it is, x.txt keeping its
              // base content, and our version is filed under Q/P, its path in this device's view.
              t.rename("P", "Q/P");
              t.write("Q/P/x.txt", "ours");
            },
        .onB = [](treeEditor& t) { t.rename("Q", "P/Q"); },
        .hooks = {}},
       {{"P", "/"},
        {"P/Q", "/"},
        {"P/x.txt", "base"},
        {kFolder, "/"},
        {kFolder + "/Q", "/"},
        {kFolder + "/Q/P", "/"},
        {kFolder + "/Q/P/x.txt", "ours"}},
       {{"repli", 1}},
       "deplacement de dossier en boucle"},
      {"a file created in a directory deleted there: general fallback",
       {.before =
            [](treeEditor& t) {
              // D starts empty, so the other device can remove it with a single rmdir while a file
              // is created in it here. Unlike a changed file, whose copy can go straight into the
              // conflict folder, a creation that has lost its directory goes through the fallback,
              // which rebuilds D there.
              t.mkdir("D");
              t.write("k.txt", "kept");
            },
        .onA = writes({{"D/new.txt", "ours"}}),
        .onB = [](treeEditor& t) { t.rmdir("D"); },
        .hooks = {}},
       {{"k.txt", "kept"}, {kFolder, "/"}, {kFolder + "/D", "/"}, {kFolder + "/D/new.txt", "ours"}},
       {{"repli", 1}},
       "creation dans un dossier supprime ailleurs"},
  };
}

// Drives the table above. A scenario passes when the tree, the dates, the ordered counts and the
// log all agree; the tree alone could not tell a refused change from one that was never made.
TEST(RebaseTest, EachCasePublishesItsPlanAndCountsItsNotices) {
  for (const planCase& c : planCases()) {
    SCOPED_TRACE(c.name);
    const scenarioOutcome out = runTwice(c.s);
    EXPECT_FALSE(out.publication) << out.publication.Text();
    EXPECT_EQ(out.tree.contents, c.tree);
    for (const AvisConflit& n : out.notices) EXPECT_EQ(n.Le, out.started);
    EXPECT_EQ(countsOf(out.notices), c.notices);
    if (!c.logged.empty()) {
      // The whole line is matched, not just the motive, so a change to the wording of the log has
      // to be made here as well.
      EXPECT_NE(
          out.log.find(fmt::format("[velmorfs] rebasage : repli general ({}) \u2014 copies de "
                                   "conflit dans un dossier \u00ab Conflits \u00bb a la "
                                   "racine",
                                   c.logged)),
          std::string::npos)
          << out.log;
    } else {
      // Shows that the planner settled the case itself: a turn to the fallback would leave this
      // line even if the tree came out alike.
      EXPECT_EQ(out.log.find("repli general"), std::string::npos) << out.log;
    }
  }
}

// A tree removed on one device, files first, then each directory from the
// deepest up, while the other device creates a file in its deepest
// directory (or rewrites one there). `depth` directories: T, T/s2,
// T/s2/s3, ...; each holds k.txt, the deepest also f0.txt to f2.txt.
struct treeRace {
  int depth = 1;
  bool rewrite = false;  // the other device rewrites f0.txt instead
  // Ordered from the top down, each path built on the one before: depth 3 gives T, T/s2, T/s2/s3,
  // and depth 1 gives T alone because the loop starts at 2. leaf() relies on the deepest being
  // last, and remove() on walking the list backwards.
  std::vector<std::string> dirs() const {
    std::vector<std::string> out{"T"};
    for (int i = 2; i <= depth; ++i) out.push_back(fmt::format("{}/s{}", out.back(), i));
    return out;
  }
  std::string leaf() const { return dirs().back(); }
  // Either a file that make() has already put there or a name that is new, which decides between a
  // changed file and a creation in a removed directory.
  std::string written() const { return leaf() + (rewrite ? "/f0.txt" : "/new.txt"); }
  // At depth 2 this gives T/k.txt, T/s2/k.txt and T/s2/f0.txt to f2.txt. No directory is made
  // apart: the writes bring them along.
  void make(treeEditor& t) const {
    for (const std::string& d : dirs()) t.write(d + "/k.txt", "k");
    for (int i = 0; i < 3; ++i) t.write(fmt::format("{}/f{}.txt", leaf(), i), "f");
  }
  // A directory has to be empty before its rmdir, hence the order. At depth 2: the three files of
  // T/s2, its k.txt, T/s2 itself, then T/k.txt and T.
  void remove(treeEditor& t) const {
    const std::vector<std::string> ds = dirs();
    for (int i = 0; i < 3; ++i) t.unlink(fmt::format("{}/f{}.txt", leaf(), i));
    for (auto d = ds.rbegin(); d != ds.rend(); ++d) {
      t.unlink(*d + "/k.txt");
      t.rmdir(*d);
    }
  }
  void write(treeEditor& t) const { t.write(written(), "new"); }
};

// Runs 16 races: new or rewritten file, four depths, and either side as the one that rebases. The
// written file must be reachable in all of them, but where it ends up depends on which side
// published first.
TEST(RebaseTest, ATreeRemovedWhileAFileIsWrittenBelowKeepsTheFileReachable) {
  for (const bool rewrite : {false, true}) {
    for (const int depth : {1, 2, 3, 4}) {
      // The rebasing device is the same in all runs; swapping the two roles between onA and onB is
      // what changes who rebases.
      for (const bool removerRebases : {true, false}) {
        const treeRace race{depth, rewrite};
        SCOPED_TRACE(fmt::format("{} at depth {}, the {} rebases", race.written(), depth,
                                 removerRebases ? "remover" : "writer"));
        // Named as std::function because two lambdas have no common type, and the conditional
        // expressions below need one. The race is captured by value.
        const std::function<void(treeEditor&)> remove = [race](treeEditor& t) { race.remove(t); };
        const std::function<void(treeEditor&)> write = [race](treeEditor& t) { race.write(t); };
        rebaseBench bench;
        const scenarioOutcome out = bench.run({.before = [race](treeEditor& t) { race.make(t); },
                                               .onA = removerRebases ? remove : write,
                                               .onB = removerRebases ? write : remove,
                                               .hooks = {}});
        ASSERT_FALSE(out.publication) << out.publication.Text();
        const treeEditor::listing tree = bench.readBack();
        expectedTree want;
        if (removerRebases) {
          // The removals the written file needs are refused (its own
          // too, when it was there before), the others apply.
          for (const std::string& d : race.dirs()) want[d] = "/";
          want[race.written()] = "new";
          // One refusal for each directory kept, plus one for the unlink of f0.txt when it was
          // rewritten: depth 3 gives 3 for a new file and 4 for a rewritten one.
          EXPECT_EQ(countsOf(out.notices),
                    (noticeCounts{{"suppression-non-appliquee", depth + (rewrite ? 1 : 0)}}));
          EXPECT_EQ(out.log.find("repli general"), std::string::npos) << out.log;
        } else if (rewrite) {
          // A file changed here and deleted there with its directory.
          want = {{kFolder, "/"}, {kFolder + "/f0.txt", "new"}};
          EXPECT_EQ(countsOf(out.notices), (noticeCounts{{"supprime-ailleurs", 1}}));
        } else {
          // The creation has lost its directory: the general fallback.
          want[kFolder] = "/";
          // The fallback keeps the full path: at depth 2 the folder holds T, T/s2 and
          // T/s2/new.txt. The k.txt and f files are not copied, because the writer did not change
          // them.
          for (const std::string& d : race.dirs()) want[kFolder + "/" + d] = "/";
          want[kFolder + "/" + race.written()] = "new";
          EXPECT_EQ(countsOf(out.notices), (noticeCounts{{"repli", 1}}));
          EXPECT_NE(out.log.find("repli general (creation dans un dossier supprime ailleurs)"),
                    std::string::npos)
              << out.log;
        }
        EXPECT_EQ(tree.contents, want);
      }
    }
  }
}

// The check a plan passes before it is published, on the plan of a tree
// removed here while the other device created a file below it, as planned
// and then damaged.
TEST(RebaseTest, APlanThatWouldLeaveANodeOutOfTheTreeIsFound) {
  // Depth 2 with a new file: the smallest tree in which a kept directory, T, itself holds another
  // kept directory, T/s2.
  const treeRace race{2};
  rebaseBench bench;
  // Prepares without publishing, so the changes of this device are still in its journal and the
  // planner can be called by hand on them.
  bench.prepare({.before = [race](treeEditor& t) { race.make(t); },
                 .onA = [race](treeEditor& t) { race.remove(t); },
                 .onB = [race](treeEditor& t) { race.write(t); },
                 .hooks = {}});
  treeEditor onB(*bench.bench[1].volume, bench.bench.ctx);
  // Looked up on the other device, since the removing one no longer has these names.
  const uint64_t top = onB.find("T");
  const uint64_t below = onB.find("T/s2");
  const uint64_t created = onB.find("T/s2/new.txt");
  const base::Context& ctx = bench.bench.ctx;
  // The container's value is the address of the current superblock, here the one the other device
  // published; the plan is made against it.
  auto head = bench.bench[0].store->Read(ctx, bench.bench.container);
  ASSERT_TRUE(head) << head.error().Text();
  // The marker of a deleted inode in a plan: 48 zero bytes.
  const base::Bytes tombstone(48, 0);

  // The planner expects the volume's write lock, so the session, the plan and the checks all
  // happen inside one hold of it. The lambda returns nothing, which the ASSERT macros need.
  internals(bench.a).withWriteLock([&](engine& e) {
    auto f = e.currentFormatter();
    ASSERT_TRUE(f) << f.error().Text();
    auto other = e.superblockReads().readSuperblock(ctx, head->Value);
    ASSERT_TRUE(other) << other.error().Text();
    auto session = e.sync().nouvelleSession(ctx, *f);
    // The base is the inode table this device still holds, the one its pending changes started
    // from.
    const commit::Rebasage r{.Base = e.etat().first->InodeRoot,
                             .Autre = *other,
                             .AutreAddr = head->Value,
                             .Inodes = e.pub().journal().PendingInodes(),
                             .Publiees = std::nullopt};
    // The map is empty rather than absent: no base address is known in advance, so they have to
    // come from the base table. Passing none is reserved for the general fallback.
    planificateur p(*session, r, std::map<uint64_t, base::Bytes>{});
    auto plan = p.planifier();
    ASSERT_TRUE(plan) << plan.error().Text();
    // The plan must pass undamaged first; otherwise the faults found below could not be put down
    // to the damage.
    auto sound = p.planDefaults(*plan);
    ASSERT_TRUE(sound) << sound.error().Text();
    EXPECT_TRUE(sound->empty()) << fmt::format("{}", fmt::join(*sound, "; "));

    // One entry of the plan to overwrite or add, with the exact fault lines it must cause, in
    // order.
    struct damage {
      const char* name;
      uint64_t node;
      base::Bytes addr;
      std::vector<std::string> faults;
    };
    // Deleting T leaves its name in the root and takes away the one name of T/s2; new.txt is not
    // reported, as T/s2 still names it. Deleting new.txt leaves just its name behind. Node 900000
    // reuses the planned inode of T, so it names T/s2 a second time while no directory names
    // 900000 itself.
    const std::vector<damage> damages = {
        {"the kept directory deleted after all",
         top,
         tombstone,
         {fmt::format("{}: deleted, still named", top),
          fmt::format("{}: live, under no name", below)}},
        {"the other device's file deleted",
         created,
         tombstone,
         {fmt::format("{}: deleted, still named", created)}},
        {"a second directory with the kept one's entries, named nowhere",
         900'000,
         plan->at(top),
         {"900000: new, under no name", fmt::format("{}: under two names", below)}},
    };
    for (const damage& d : damages) {
      SCOPED_TRACE(d.name);
      // A fresh copy for each damage, so that they do not add up. The assignment replaces the
      // entry of a known node and adds one for 900000.
      planRebase damaged = *plan;
      damaged[d.node] = d.addr;
      auto faults = p.planDefaults(damaged);
      ASSERT_TRUE(faults) << faults.error().Text();
      EXPECT_EQ(*faults, d.faults);
    }
  });
}

// Both sides write to different blocks of one file. That is still a conflict over the whole file:
// the blocks are not merged, and each version keeps its own head and tail.
TEST(RebaseTest, ASparseFilesCopyKeepsItsHoles) {
  // Puts the tail at the start of block 3, so blocks 1 and 2 are never written by either side, and
  // block 0 by this device alone.
  constexpr uint64_t kTail = 3 * kBlock;
  const scenario sparse{.before =
                            [](treeEditor& t) {
                              t.write("s.bin", "");
                              t.writeAt("s.bin", kTail, "tail");
                            },
                        .onA = [](treeEditor& t) { t.writeAt("s.bin", 0, "ours"); },
                        .onB = [](treeEditor& t) { t.writeAt("s.bin", kTail, "TAIL"); },
                        .hooks = {}};
  const scenarioOutcome out = runTwice(sparse);
  ASSERT_FALSE(out.publication) << out.publication.Text();
  // Four bytes written here, zeros up to kTail, then the base's tail: kTail + 4 bytes in all. The
  // other device's "TAIL" must not show in our copy.
  std::string ours = "ours" + std::string(kTail - 4, '\0') + "tail";
  std::string theirs = std::string(kTail, '\0') + "TAIL";
  const std::string copy = conflictName("s", ".bin");
  EXPECT_EQ(out.tree.contents, (expectedTree{{"s.bin", theirs}, {copy, ours}}));

  // Once more, to look at the copy's blocks: the holes stay holes.
  rebaseBench again;
  // A second bench is needed because reading back gives zeros for a hole and for a block of
  // written zeros alike; the block addresses alone tell them apart.
  ASSERT_FALSE(again.run(sparse).publication);
  const treeEditor::listing tree = again.readBack();
  Volume& c = *again.bench[2].volume;
  auto ino = c.InodeOf(again.bench.ctx, tree.ids.at(copy));
  ASSERT_TRUE(ino) << ino.error().Text();
  for (uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto a = internals(c).files().blockAddr(again.bench.ctx, *ino, i);
    ASSERT_TRUE(a) << a.error().Text();
    // An empty address is a hole. Blocks 0 and 3 hold "ours" and "tail" and must have one; blocks
    // 1 and 2 must not, or the copy would have stored zeros.
    EXPECT_EQ(a->empty(), i == 1 || i == 2);
  }
}

// Calls the rebase hook directly with no base, a state in which the planner cannot compare
// versions and the fallback cannot look up the path of the file.
TEST(RebaseTest, WithoutABaseTheFallbackFilesAnUnreachableCopyAsSansNom) {
  rebaseBench bench;
  uint64_t file = 0;
  bench.prepare({.before = writes({{"doc/a.txt", "base"}}),
                 .onA =
                     [&](treeEditor& t) {
                       // Kept because the copy's expected name is built from this NodeID. Only the
                       // content of the file changes here, so the pending changes hold no
                       // directory that leads to it.
                       file = t.find("doc/a.txt");
                       t.write("doc/a.txt", "ours");
                     },
                 .onB = [](treeEditor& t) { t.unlink("doc/a.txt"); },
                 .hooks = {}});
  const base::Context& ctx = bench.bench.ctx;
  auto head = bench.bench[0].store->Read(ctx, bench.bench.container);
  ASSERT_TRUE(head) << head.error().Text();

  internals(bench.a).withWriteLock([&](engine& e) {
    auto f = e.currentFormatter();
    ASSERT_TRUE(f) << f.error().Text();
    auto other = e.superblockReads().readSuperblock(ctx, head->Value);
    ASSERT_TRUE(other) << other.error().Text();
    auto session = e.sync().nouvelleSession(ctx, *f);
    // With the base absent, the hook has to turn to the fallback by itself, under the motive
    // checked in the log below.
    const commit::Rebasage r{.Base = std::nullopt,
                             .Autre = *other,
                             .AutreAddr = head->Value,
                             .Inodes = e.pub().journal().PendingInodes(),
                             .Publiees = std::nullopt};
    // Starts just before the hook is called, so the captured text is that of this rebase.
    base::LogCapture log;
    auto plan = session->rebaser(r);
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_NE(log.Text().find("repli general (base du journal illisible)"), std::string::npos)
        << log.Text();
    EXPECT_EQ(session->avis, (std::map<std::string, int64_t>{{"repli", 1}}));
    // Deleted there: nothing to set aside.
    EXPECT_TRUE(session->ecartes.empty());

    // The new root holds the folder, and the folder the copy.
    const auto entriesAt = [&](uint64_t n) {
      // Reads through the address in the plan, since nothing is published here and the volume's
      // own tree does not show the folder. at() throws when the plan does not write the node,
      // which makes the lookup a check as well. Fatal is used because ASSERT cannot return from a
      // lambda that gives a value.
      auto ino = e.sync().lireInodeToutesGenerations(ctx, plan->at(n), f->generation);
      if (!ino) base::Fatal(ino.error().Text());
      auto entries = e.tree().entreesDe(ctx, *ino);
      if (!entries) base::Fatal(entries.error().Text());
      return *entries;
    };
    // Zero stands for "not found" and is ruled out before the folder is read.
    uint64_t folder = 0;
    for (const namespace_::Entry& x : entriesAt(kRoot)) {
      if (x.Name == kFolder) folder = x.NodeID;
    }
    ASSERT_NE(folder, 0u);
    const std::vector<namespace_::Entry> filed = entriesAt(folder);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].Name, fmt::format("sans-nom-{}", file));
    // The entry names a new node, so the plan has to publish its inode too; the other device's
    // tree has none for it.
    EXPECT_TRUE(plan->contains(filed[0].NodeID));
  });
}

// The fallback needs one more name in the root, for the conflict folder. When the root cannot take
// it, the attempt must fail as a whole: no notice, and the changes still in the journal for a
// later attempt.
TEST(RebaseTest, AFallbackMeetingAFullRootFailsTheAttemptAndKeepsTheChangesPending) {
  rebaseBench bench;
  const scenarioOutcome out = bench.run(
      {.before = writes({{"a.txt", "base"}}),
       .onA = writes({{"a.txt", "ours"}}),
       .onB =
           [](treeEditor& t) {
             // B's root gets a full index page of names.
             Volume& b = t.volume();
             const base::Context ctx = base::Background();
             base::Error err = internals(b).withWriteLock([&](engine& e) -> base::Error {
               VELMORFS_ASSIGN_OR_RETURN(const engine::mutationState m, e.readMutationState());
               VELMORFS_ASSIGN_OR_RETURN(std::vector<namespace_::Entry> entries,
                                         e.tree().readdir(ctx, m.root, m.generation, kRoot));
               // Starts at the number of names already there, so the total is 2729 whatever the
               // root held: with a.txt alone, n1 to n2728 are added. Their NodeIDs start far above
               // those in use.
               for (uint64_t i = entries.size(); i < 2'729; ++i) {
                 entries.push_back(namespace_::Entry{1'000'000 + i, namespace_::kTypeFile,
                                                     fmt::format("n{}", i)});
               }
               VELMORFS_ASSIGN_OR_RETURN(formatter f, e.currentFormatter());
               VELMORFS_ASSIGN_OR_RETURN(const store::Address root,
                                         ecrireDossierNeuf(ctx, f, kRoot, entries));
               // The root is the one inode in this commit; the added names lead to no inode, which
               // is enough here, as the directory just has to be full.
               return e.commitFrom(ctx, f, m.root, commit::Writes{{kRoot, root}});
             });
             if (err) base::Fatal(err.Text());
           },
       .hooks = [](devicesBench& b) { setReplayMotive(b, kReasonFallback); }});
  // Looks for the typed refusal inside the publication's error; null would mean that the attempt
  // failed for another reason or did not fail.
  const errFusion* refusal = base::As<errFusion>(out.publication);
  ASSERT_NE(refusal, nullptr) << out.publication.Text();
  EXPECT_EQ(refusal->nodeID, kRoot);
  EXPECT_EQ(refusal->motif, kIndexFullMotive);
  EXPECT_TRUE(out.notices.empty());
  const engine::publicationSnapshot state = internals(bench.a).publicationState();
  // Records, the unpublished flag and a journal sequence together show that the changes are still
  // durable and waiting.
  EXPECT_GT(state.records, 0u);
  EXPECT_TRUE(state.walNonPublie);
  EXPECT_NE(state.journalSeq, 0u);
  treeEditor onA(bench.a, bench.bench.ctx);
  // This device goes on seeing its own version, not the other's, since the failed plan was not
  // applied to its view.
  EXPECT_EQ(onA.read(onA.find("a.txt")), "ours");
}

}  // namespace
}  // namespace velmorfs::volume
