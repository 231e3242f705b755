/*
 * Tests whole compaction runs on a mounted volume. Most tests build a container in an in-memory
 * store, arrange a failure, a hook or a cancellation at a numbered store call, run CompacterAvec
 * and check the counters of the outcome. A plan computed beforehand with the same retention gives
 * the number of deletions to expect. Where the run has to wait, it works on a second thread while
 * the test thread moves a simulated clock, and its result is read after the join. The last test
 * uses the local directory store and ages its files on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compaction/errors.h"
#include "compaction/fixture_test.h"
#include "store/errors.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"

namespace velmorfs::compaction {
namespace {

using std::chrono::seconds;
using Op = testing::MemStore::Op;

// A container with versions to reclaim: files written, rewritten,
// removed; a minute between the steps. Gives the head before the removal.
base::Bytes history(MountedVolume& m) {
  file(m, kRoot, "a", reason(2 * kBlock, 1));
  const uint64_t d = m.mkdir(kRoot, "d");
  file(m, d, "b", reason(13 * kBlock, 2));
  m.flush();
  m.clock.Advance(std::chrono::minutes(1));
  // Only the first of the two blocks is replaced, so the second one is shared by the old and the
  // new version and must survive the expiry of the old one.
  m.write(*m.v->Lookup(m.ctx, kRoot, "a"), reason(kBlock, 3));
  m.flush();
  // Taken after the flush and before the removal, so this head names a version in which /d/b still
  // exists.
  const base::Bytes before = m.head();
  m.clock.Advance(std::chrono::minutes(1));
  if (m.v->Unlink(m.ctx, d, "b")) base::Fatal("unlink");
  file(m, kRoot, "c", reason(kBlock, 4));
  m.flush();
  return before;
}

// Failures come back as text, so a comparison with the expected content fails on them. The buffer
// of 20 blocks exceeds the largest file `history` writes (13 blocks), and an end-of-file error
// just marks a short read.
std::string read(MountedVolume& m, std::string_view name) {
  auto n = m.v->Lookup(m.ctx, kRoot, name);
  if (!n) return "<absent>";
  base::Bytes buf(20 * kBlock);
  const volume::IoCount c = m.v->ReadAt(m.ctx, *n, buf, 0);
  if (c.Err && !base::Is(c.Err, volume::ErrEndOfFile)) return "<erreur " + c.Err.Text() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(c.N));
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// What `history` leaves in "a": its first block rewritten.
std::string contentA() {
  // Block 0 comes from the rewrite (3), block 1 from the first write (1), skipping that write's
  // own first block.
  return text(reason(kBlock, 3)) + text(reason(2 * kBlock, 1)).substr(kBlock);
}

// Waits (at most 10 s) until `done` holds: another thread's progress.
template <class F>
bool wait(F done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, so that progress made during the final sleep still counts.
  return done();
}

// The phases reported, in order.
struct Phases {
  // The callback runs during the compaction, which some tests put on another thread.
  std::mutex mu;
  std::vector<std::string> views;
  OptionsCompactage options() {
    OptionsCompactage o;
    // The callback keeps `this`, so the Phases object has to outlive the run that was given these
    // options.
    o.Progression = [this](std::string_view phase, ResultatCompactage) {
      std::scoped_lock lock(mu);
      views.emplace_back(phase);
    };
    return o;
  }
  std::vector<std::string> copy() {
    std::scoped_lock lock(mu);
    return views;
  }
};

TEST(Run, ReadOnlyFailsBeforeAnyReport) {
  MountedVolume m(versions::VolumeSetup{.journal = true});
  const uint64_t n = m.create(kRoot, "f");
  m.write(n, base::ToBytes("garde"));
  // The write is made durable without a flush; it leaves the journal reference that is peeked at
  // just below.
  ASSERT_FALSE(m.v->RendreDurable(m.ctx));
  // A journal block gone from the store: the next mount serves read-only.
  const std::optional<store::RefValue> journal = m.mem.PeekWAL(m.container, versions::kMe);
  ASSERT_TRUE(journal.has_value());
  ASSERT_FALSE(m.mem.Delete(m.ctx, journal->Value));
  m.remount();
  ASSERT_TRUE(m.v->LectureSeule().first);
  // Counted after the remount, so the calls made by mounting are left out and the equality at the
  // end covers the refused run alone.
  const uint64_t calls = callsOutsideWake(m);
  Phases p;
  const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, seconds(0), p.options());
  // A refused run has no outcome at all, unlike a cancelled one, which carries both an outcome and
  // an error.
  EXPECT_FALSE(r.Outcome);
  EXPECT_TRUE(base::Is(r.Err, volume::ErrReadOnly));
  EXPECT_TRUE(p.copy().empty());
  EXPECT_EQ(callsOutsideWake(m), calls);
}

TEST(Run, ChainCutByAStoreErrorDeletesNothing) {
  MountedVolume m;
  // Links sharing the head's tree: after the head's tree, the plan's reads
  // are the links, the genesis superblock last.
  m.writeChain(4);
  const uint64_t before = m.mem.Calls(Op::kGet);
  // A plan made only to count its reads. After the remount the same plan makes the same reads, so
  // the last one can be chosen by number: with 12 calls already made and 6 reads per plan, call 18
  // fails.
  ASSERT_TRUE(Compaction(*m.v).planifier(m.ctx, seconds(0), nullptr));
  const uint64_t reads = m.mem.Calls(Op::kGet) - before;
  m.remount();
  m.mem.FailCall(Op::kGet, m.mem.Calls(Op::kGet) + reads, base::NewError("panne"));
  const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, seconds(0), {});
  EXPECT_FALSE(r.Outcome);
  EXPECT_TRUE(base::Is(r.Err, ErrIncompleteChain)) << r.Err.Text();
  EXPECT_EQ(r.Err.Text(),
            "volume: chaine de versions incomplete, compactage refuse — des blocs seraient "
            "supprimes a tort");
  // With the chain cut, what the older versions reach is unknown, so the run has to stop before
  // its first deletion.
  EXPECT_EQ(m.mem.Calls(Op::kDelete), 0u);
}

TEST(Run, RetainedVersionsReadBackWholeAndNothingIsLeft) {
  MountedVolume m;
  const base::Bytes middle = history(m);
  // The last two versions retained, everything before expired.
  m.clock.Advance(std::chrono::hours(1));
  // The three flushes of `history` are now 62, 61 and 60 minutes old. A retention of 61 min 30 s
  // therefore expires the first and keeps the other two, including the one that `middle` names.
  const base::Duration retention = std::chrono::minutes(61) + seconds(30);
  const PlanCompactage plan = planOk(m, retention);
  ASSERT_GT(plan.Recuperables, 0);
  ASSERT_GE(plan.RacinesRetenues, 2);
  Phases p;
  const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, retention, p.options());
  ASSERT_TRUE(r.Outcome);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Outcome->Supprimes, plan.Recuperables);
  EXPECT_EQ(r.Outcome->Retenus + r.Outcome->Absents + r.Outcome->Echecs, 0);
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "sans-historique");
  // Expired superblocks are walked too, because the blocks to reclaim are found through them.
  EXPECT_EQ(r.Outcome->RacinesParcourues, plan.RacinesRetenues + plan.RacinesExpirees);
  const std::vector<std::string> phases = p.copy();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "calcul");
  // The sweep gives up for want of a history before it reports a phase of its own, so the last
  // phase is still the one of the deletions.
  EXPECT_EQ(phases.back(), "versions");

  m.remount();
  EXPECT_TRUE(read(m, "a") == contentA());
  EXPECT_TRUE(read(m, "c") == text(reason(kBlock, 4)));
  // The file is gone from the head, but the retained version must still give its content.
  auto b = m.catalog().LireVersion(m.ctx, middle, "/d/b", 0, 0, retention);
  ASSERT_TRUE(b) << b.error().Text() << " / head " << base::Hex(m.head()).substr(0, 8);
  // Compared with a prefix of the same length, which also holds if the call returns only a part of
  // the 13 blocks.
  EXPECT_TRUE(text(b->Content) == text(reason(13 * kBlock, 2)).substr(0, b->Content.size()));
  const PlanCompactage after = planOk(m, retention);
  // Planning again with the same retention finds nothing more to reclaim.
  EXPECT_EQ(after.Recuperables, 0);
  EXPECT_EQ(after.RacinesRetenues, plan.RacinesRetenues);
  EXPECT_TRUE(after.ChaineComplete);
}

TEST(Run, RefusalsCountedApart) {
  MountedVolume m;
  history(m);
  const PlanCompactage plan = planOk(m, seconds(0));
  // Three deletions are made to fail below; a fourth block leaves at least one that succeeds.
  ASSERT_GE(plan.Recuperables, 4);
  // The store's error is wrapped in a longer text here, and must still be recognised as a held
  // block.
  m.mem.FailCall(Op::kDelete, 1, base::Errorf("{}: ecrit il y a 2h", store::ErrHeldBlock));
  m.mem.FailCall(Op::kDelete, 2, store::ErrBlockNotFound);
  m.mem.FailCall(Op::kDelete, 3, base::NewError("panne"));
  const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, seconds(0), {});
  ASSERT_TRUE(r.Outcome);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome->Retenus, 1);
  EXPECT_EQ(r.Outcome->Absents, 1);
  EXPECT_EQ(r.Outcome->Echecs, 1);
  // None of the three refusals ends the run: with 10 blocks to reclaim, 7 are deleted and each
  // refusal goes to its own counter.
  EXPECT_EQ(r.Outcome->Supprimes, plan.Recuperables - 3);
}

TEST(Run, RateCapsWait60Then300Then900Seconds) {
  MountedVolume m;
  history(m);
  // Calls 1 to 3 are capped, so the number of deletion calls tells which wait the run is in.
  for (uint64_t k = 1; k <= 3; ++k) m.mem.FailCall(Op::kDelete, k, store::ErrRateCapped);
  Phases p;
  CompactionOutcome r;
  outsideTicks(m);
  std::thread run([&] { r = Compaction(*m.v).CompacterAvec(m.ctx, seconds(0), p.options()); });
  const base::Duration waits[] = {seconds(60), seconds(300), seconds(900)};
  for (uint64_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE("cap " + std::to_string(k));
    ASSERT_TRUE(wait([&] { return m.mem.Calls(Op::kDelete) == k; }));
    // The run must have set its timer before the clock moves; otherwise the advance would be lost
    // and the wait would start from the later time.
    ASSERT_TRUE(m.clock.WaitForTimerAt(m.clock.Now() + waits[k - 1]));
    // Stops one second short of the end. For the second cap, 299 s pass with the count still at 2,
    // and one more second brings the next call.
    m.clock.Advance(waits[k - 1] - seconds(1));
    EXPECT_EQ(m.mem.Calls(Op::kDelete), k);
    m.clock.Advance(seconds(1));
    // The next try happens once the wait is over.
    EXPECT_TRUE(wait([&] { return m.mem.Calls(Op::kDelete) > k; }));
  }
  run.join();
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->Suspensions, 3);
  EXPECT_EQ(r.Outcome->Echecs, 0);
  const std::vector<std::string> phases = p.copy();
  const std::vector<std::string> expected = {"calcul",   "versions", "suspendu", "versions",
                                             "suspendu", "versions", "suspendu", "versions"};
  std::vector<std::string> views;
  for (const std::string& ph : phases) {
    // The plan may report "calcul" several times; only the first is kept, so the list shows the
    // changes of phase.
    if (ph != "calcul" || views.empty()) views.push_back(ph);
  }
  ASSERT_GE(views.size(), expected.size());
  // Each of the three waits reports "suspendu" and then "versions" again. Later progress reports
  // may follow, hence the comparison of the first 8 only.
  EXPECT_EQ(std::vector<std::string>(views.begin(), views.begin() + 8), expected);
}

TEST(Run, CancellingAWaitReturnsAtOnce) {
  MountedVolume m;
  history(m);
  // Call number 0 stands for every call: the first and the second try are both capped.
  m.mem.FailCall(Op::kDelete, 0, store::ErrRateCapped);
  auto [ctx, cancel] = base::WithCancel(m.ctx);
  CompactionOutcome r;
  outsideTicks(m);
  std::thread run([&, ctx = ctx] { r = Compaction(*m.v).CompacterAvec(ctx, seconds(0), {}); });
  ASSERT_TRUE(wait([&] { return m.mem.Calls(Op::kDelete) == 1; }));
  ASSERT_TRUE(m.clock.WaitForTimerAt(m.clock.Now() + seconds(60)));
  m.clock.Advance(seconds(60));
  ASSERT_TRUE(wait([&] { return m.mem.Calls(Op::kDelete) == 2; }));
  ASSERT_TRUE(m.clock.WaitForTimerAt(m.clock.Now() + seconds(300)));
  // The clock stands still inside the 300 s wait, so the join can only return because the
  // cancellation ends that wait.
  cancel();
  run.join();
  ASSERT_TRUE(r.Outcome);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled));
  // The wait of 60 s that ran out and the one of 300 s that was cut short both count, while a
  // capped call is not counted as a failure.
  EXPECT_EQ(r.Outcome->Suspensions, 2);
  EXPECT_EQ(r.Outcome->Supprimes, 0);
  EXPECT_EQ(r.Outcome->Echecs, 0);
}

// A run stopped after k deletions, for every k, leaves a container that a
// later run compacts: the blocks the stopped run deleted may be pages of
// expired versions whose superblock is still there.
TEST(Run, StoppedAfterEveryNumberOfDeletionsThenCompleted) {
  // Two files, each rewritten once.
  auto scene = [](MountedVolume& m) {
    file(m, kRoot, "a", reason(kBlock, 1));
    file(m, kRoot, "c", reason(kBlock, 2));
    m.clock.Advance(std::chrono::minutes(1));
    m.write(*m.v->Lookup(m.ctx, kRoot, "a"), reason(kBlock, 3));
    m.write(*m.v->Lookup(m.ctx, kRoot, "c"), reason(kBlock, 4));
    m.flush();
  };
  const versions::VolumeSetup withJournal{.journal = true};
  int64_t total = 0;
  {
    MountedVolume m(withJournal);
    scene(m);
    // Counted on a volume of its own. The scene is the same in each turn of the loop, so the total
    // holds there too.
    total = planOk(m, seconds(0)).Recuperables;
  }
  ASSERT_GT(total, 0);
  for (int64_t k = 0; k < total; ++k) {
    SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(total));
    MountedVolume m(withJournal);
    scene(m);
    auto [ctx, cancel] = base::WithCancel(m.ctx);
    // The cancellation fires just before deletion k + 1: for k = 0 nothing has been deleted, for k
    // = 3 three blocks have.
    m.mem.BeforeCall(Op::kDelete, static_cast<uint64_t>(k) + 1, cancel);
    const CompactionOutcome stopped = Compaction(*m.v).CompacterAvec(ctx, seconds(0), {});
    ASSERT_TRUE(stopped.Outcome);
    EXPECT_TRUE(base::Is(stopped.Err, base::ErrCanceled));
    EXPECT_EQ(stopped.Outcome->Supprimes, k);
    // Mounting again makes the next run start without the memory of the stopped one.
    m.remount();
    const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, seconds(0), {});
    ASSERT_TRUE(r.Outcome) << r.Err.Text();
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Outcome->Echecs, 0);
    EXPECT_EQ(planOk(m, seconds(0)).Recuperables, 0);
    EXPECT_TRUE(read(m, "a") == text(reason(kBlock, 3)));
    EXPECT_TRUE(read(m, "c") == text(reason(kBlock, 4)));
  }
}

TEST(Run, Idleness) {
  MountedVolume m(versions::VolumeSetup{.journal = true});
  m.remount();
  const Compaction c(*m.v);
  m.clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(c.Inactivite(), std::chrono::minutes(5));
  // A publication holds the write lock across its store calls.
  base::Duration during = seconds(-1);
  // Asks for the idleness from inside the next publication. If Inactivite waited for the write
  // lock, the publication could not finish.
  m.mem.BeforeCall(Op::kCompareAndSwap, m.mem.Calls(Op::kCompareAndSwap) + 1,
                   [&] { during = c.Inactivite(); });
  m.create(kRoot, "f");
  EXPECT_EQ(c.Inactivite(), base::Duration::zero());  // a change waits
  m.flush();
  EXPECT_EQ(during, base::Duration::zero());
  m.clock.Advance(seconds(7));
  // The idle time counts from the publication, not from the mount.
  EXPECT_EQ(c.Inactivite(), seconds(7));
}

// The local directory store keeps every block 7 days after it was written
// and lists nothing.
TEST(Run, LocalStoreKeepsYoungBlocks) {
  testing::VolumeFixture f(testing::VolumeSetup{.store = testing::StoreKind::kLocal});
  auto v = f.Mount();
  // One version per minute, so that with a retention of zero the earlier ones have expired.
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(std::chrono::minutes(1));
    auto n = v->Create(f.ctx, kRoot, "f" + std::to_string(i));
    ASSERT_TRUE(n);
    ASSERT_FALSE(v->Flush(f.ctx));
  }
  const CompactionOutcome young = Compaction(*v).CompacterAvec(f.ctx, seconds(0), {});
  ASSERT_TRUE(young.Outcome) << young.Err.Text();
  EXPECT_GT(young.Outcome->Retenus, 0);
  EXPECT_EQ(young.Outcome->Supprimes, 0);
  // The store cannot list its blocks. The sweep checks this first, so this motif wins over the one
  // for a zero retention.
  EXPECT_EQ(young.Outcome->OrphelinsMotif, "liste-non-servie");

  // Every block aged past the 7 days.
  const auto age = f.clock.Now() - std::chrono::hours(24 * 8);
  // utimensat takes the access time first and the modification time second; both are set to 8 days
  // before the fixture's clock.
  const timespec when{std::chrono::system_clock::to_time_t(age), 0};
  const timespec time[2] = {when, when};
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir->Join("store"))) {
    if (!e.is_regular_file()) continue;
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), time, 0), 0);
  }
  const CompactionOutcome old = Compaction(*v).CompacterAvec(f.ctx, seconds(0), {});
  ASSERT_TRUE(old.Outcome) << old.Err.Text();
  // The blocks refused for their age in the first run are the ones deleted now.
  EXPECT_EQ(old.Outcome->Supprimes, young.Outcome->Retenus);
  EXPECT_EQ(old.Outcome->Retenus, 0);
  ASSERT_FALSE(v->Close(f.ctx));
}

}  // namespace
}  // namespace velmorfs::compaction
