// What commit driving does with a rebase: notices in their fixed order,
// dated at the attempt's start; descriptors of set-aside nodes refused; a
// failed swap's proposal adopted and its counts emitted by the next
// publication; a NodeID batch too small for the copies refilled once; the
// replay's motives and a missing base turning to the general fallback.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "commit/errors.h"
#include "commit/superblock.h"
#include "testing/outcome.h"
#include "volume/errors.h"
#include "volume/rebase_planner.h"
#include "volume/rebase_test.h"
#include "volume/write_epochs.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;

// Three conflicts give two cases: n.txt, created on both sides, counts as one "meme-nom", while
// a.txt and b.txt, rewritten on both sides, count as two "contenu". The expected list follows the
// emission order, so swapping two cases in the planner's constants shows up here.
TEST(RebaseDrivingTest, NoticesComeInOrderAndSetAsideDescriptorsAreRefused) {
  rebaseBench bench;
  uint64_t file = 0;
  Epoque opened = 0;
  const scenarioOutcome out =
      bench.run({.before = writes({{"a.txt", "base"}, {"b.txt", "base"}}),
                 .onA =
                     [&](treeEditor& t) {
                       file = t.find("a.txt");
                       // Taken before the write and before the rebase, so that it can stand below
                       // for a descriptor opened while the node was not yet set aside.
                       opened = bench.a.EpoqueEcriture(file);
                       t.write("a.txt", "ours");
                       t.write("b.txt", "ours");
                       t.write("n.txt", "ours");
                     },
                 .onB = writes({{"a.txt", "theirs"}, {"b.txt", "theirs"}, {"n.txt", "theirs"}}),
                 .hooks = {}});
  ASSERT_FALSE(out.publication) << out.publication.Text();
  EXPECT_EQ(countsOf(out.notices), (noticeCounts{{"meme-nom", 1}, {"contenu", 2}}));
  // The date is the start of the attempt, not the moment of emission; a session fixes it when it
  // is made, and names and notices share it.
  for (const AvisConflit& n : out.notices) EXPECT_EQ(n.Le, out.started);

  const base::Context old = AvecEpoque(bench.bench.ctx, file, opened);
  // The same node and the same bytes are tried twice: the epoch from before the rebase is refused,
  // the current one is accepted. The refusal thus hangs on the epoch a descriptor carries, and the
  // file itself stays writable.
  EXPECT_TRUE(testing::FailsWith(bench.a.WriteAt(old, file, base::AsBytes("x"), 0).Err,
                                 ErrVersionInConflict));
  const base::Context fresh = AvecEpoque(bench.bench.ctx, file, bench.a.EpoqueEcriture(file));
  EXPECT_FALSE(bench.a.WriteAt(fresh, file, base::AsBytes("x"), 0).Err);
}

// Follows the counts of a rebase across two publications: the first plans the conflict copy but
// cannot swap the root, the second publishes that same copy and is the one that emits the notice.
TEST(RebaseDrivingTest, AFailedSwapAdoptsTheProposalAndTheNextPublicationEmitsItsCounts) {
  rebaseBench bench;
  const base::Error failure = base::NewError("panne de reseau");
  uint64_t file = 0;
  Epoque opened = 0;
  const scenarioOutcome out =
      bench.run({.before = writes({{"a.txt", "base"}}),
                 .onA =
                     [&](treeEditor& t) {
                       file = t.find("a.txt");
                       opened = bench.a.EpoqueEcriture(file);
                       t.write("a.txt", "ours");
                     },
                 .onB = writes({{"a.txt", "theirs"}}),
                 .hooks =
                     [&](devicesBench& b) {
                       // Every swap of the publication fails.
                       const uint64_t next =
                           b[0].store->Calls(testing::MemStore::Op::kCompareAndSwap) + 1;
                       // Calls are numbered from one, so the first to fail is the count so far
                       // plus one: after 3 swaps, calls 4 to 8 fail. The five failures must match
                       // the swaps one publication tries. With fewer, a later try would succeed
                       // and the attempts would not run out; with more, the rest would be met by
                       // the Flush below.
                       for (uint64_t k = next; k < next + 5; ++k) {
                         b[0].store->FailCall(testing::MemStore::Op::kCompareAndSwap, k, failure);
                       }
                     }});
  ASSERT_TRUE(base::Is(out.publication, commit::ErrAttemptsExhausted)) << out.publication.Text();
  // The conflict is already counted in the session, but nothing was published, so no notice goes
  // out yet.
  EXPECT_TRUE(out.notices.empty());
  // Adopted: the node is set aside at once, the changes stay durable.
  const engine::publicationSnapshot state = internals(bench.a).publicationState();
  EXPECT_TRUE(state.walNonPublie);
  // The journal's base now equals the superblock address the volume holds. The rebase hook runs
  // when the root has moved since that base, so the next publication can go out without planning
  // the same conflict again, which would show below as a second copy or a second count.
  EXPECT_EQ(state.baseJournal, internals(bench.a).etat().second);
  const base::Context old = AvecEpoque(bench.bench.ctx, file, opened);
  EXPECT_TRUE(testing::FailsWith(bench.a.WriteAt(old, file, base::AsBytes("x"), 0).Err,
                                 ErrVersionInConflict));

  // Separates the two attempts in time. Without the step both would carry the same date, and the
  // check on the notices could not tell which one dated them.
  bench.bench.clock.Advance(1s);
  const base::TimePoint second = bench.bench.clock.Now();
  ASSERT_FALSE(bench.a.Flush(bench.bench.ctx));
  const std::vector<AvisConflit> notices = bench.recorder->notices();
  EXPECT_EQ(countsOf(notices), (noticeCounts{{"contenu", 1}}));
  // The counts come from the first attempt, yet the notices carry the date of the second, which
  // published them.
  for (const AvisConflit& n : notices) EXPECT_EQ(n.Le, second);
  const treeEditor::listing tree = bench.readBack();
  EXPECT_EQ(tree.contents, (std::map<std::string, std::string>{
                               {"a.txt", "theirs"}, {conflictName("a", ".txt"), "ours"}}));
}

// Starves the rebase of NodeIDs, then reads the chain of superblocks to see how many reservations
// it took to finish.
TEST(RebaseDrivingTest, ABatchOfOneNodeIDGivesOneReservationAndASuccessfulRetry) {
  rebaseBench bench;
  base::Bytes theirHead;
  uint64_t batchEnd = 0;
  const scenarioOutcome out = bench.run({.before = writes({{"a.txt", "base"}, {"b.txt", "base"}}),
                                         .onA = writes({{"a.txt", "ours"}, {"b.txt", "ours"}}),
                                         .onB = writes({{"a.txt", "theirs"}, {"b.txt", "theirs"}}),
                                         .hooks = [&](devicesBench& b) {
                                           // The hook runs once the other device has published, so
                                           // this is its head, where the walk back through the
                                           // chain has to stop.
                                           auto head = b[0].store->Read(b.ctx, b.container);
                                           // Fatal rather than ASSERT: a failed ASSERT would
                                           // return from the lambda alone, and the run would go on
                                           // with an empty head.
                                           if (!head) base::Fatal(head.error().Text());
                                           theirHead = head->Value;
                                           // Two copies need two NodeIDs; one is left.
                                           internals(*b[0].volume).withWriteLock([&](engine& e) {
                                             // The end of the batch is exclusive: with the next
                                             // NodeID at 40, an end of 41 leaves 40 alone to be
                                             // taken. The end is kept to show later that the batch
                                             // was replaced.
                                             e.pub().lotFin() = e.pub().lotProchain() + 1;
                                             batchEnd = e.pub().lotFin();
                                           });
                                         }});
  ASSERT_FALSE(out.publication) << out.publication.Text();
  EXPECT_EQ(countsOf(out.notices), (noticeCounts{{"contenu", 2}}));

  // From B's head: one reservation, then the rebased publication.
  engine& a = internals(bench.a);
  base::Bytes at = a.etat().second;
  std::vector<uint64_t> compat;
  // Goes from the newest superblock back through PrevBlock, so the list is filled newest first. A
  // chain that did not pass through the other device's head would end in a failed read, not in a
  // match.
  while (at != theirHead) {
    auto sb = a.superblockReads().readSuperblock(bench.bench.ctx, at);
    ASSERT_TRUE(sb) << sb.error().Text();
    // Masked to the one flag under test, so other Compat bits cannot disturb the comparison.
    compat.push_back(sb->Features.Compat & commit::kCompatReservation);
    at = sb->PrevBlock;
  }
  // Newest first: the rebased publication with no flag, then the reservation under it. A second
  // refill would add a third element.
  EXPECT_EQ(compat, (std::vector<uint64_t>{0, commit::kCompatReservation}));
  EXPECT_GT(a.publicationState().lotFin, batchEnd);

  const treeEditor::listing tree = bench.readBack();
  EXPECT_EQ(tree.contents.at(conflictName("a", ".txt")), "ours");
  EXPECT_EQ(tree.contents.at(conflictName("b", ".txt")), "ours");
}

// When the replay hands its own motive to the rebase, the fallback counts its copies under that
// motive instead of "repli". A plain change on both sides, which the planner would settle with a
// copy beside the file, lands in the conflict folder under its full path, doc included.
TEST(RebaseDrivingTest, TheReplaysMotivesRunTheFallbackUnderTheirOwnCase) {
  for (const std::string_view motive : {kRestoreReason, kReasonFallback}) {
    SCOPED_TRACE(motive);
    const scenarioOutcome out =
        runTwice(bothChange("doc/a.txt", [&](devicesBench& b) { setReplayMotive(b, motive); }));
    ASSERT_FALSE(out.publication) << out.publication.Text();
    EXPECT_EQ(countsOf(out.notices), (noticeCounts{{std::string(motive), 1}}));
    const std::string folder(kConflictFolder);
    EXPECT_EQ(out.tree.contents,
              (std::map<std::string, std::string>{{"doc", "/"},
                                                  {"doc/a.txt", "theirs"},
                                                  {folder, "/"},
                                                  {folder + "/doc", "/"},
                                                  {folder + "/doc/a.txt", "ours"}}));
    // The replay's motive is no planner's: no fallback line.
    EXPECT_EQ(out.log.find("repli general"), std::string::npos) << out.log;
  }
}

TEST(RebaseDrivingTest, TwoFallbacksInOneMinuteNameTheSecondFolderWithRankTwo) {
  rebaseBench bench;
  ASSERT_FALSE(
      bench.run(bothChange("a.txt", [](devicesBench& b) { setReplayMotive(b, kReasonFallback); }))
          .publication);
  Volume& b = *bench.bench[1].volume;
  // The other device first loads the publication just made, so that its next change starts from
  // the tree that already holds the first conflict folder.
  ASSERT_FALSE(internals(b).sync().recharger(bench.bench.ctx));
  treeEditor onA(bench.a, bench.bench.ctx);
  treeEditor onB(b, bench.bench.ctx);
  onA.write("a.txt", "ours again");
  onB.write("a.txt", "theirs again");
  // Must come before the flush of this device, which rebases because it finds the root moved.
  ASSERT_FALSE(b.Flush(bench.bench.ctx));
  // Without the motive, the planner would settle this change with a copy beside a.txt and no
  // second folder would appear.
  setReplayMotive(bench.bench, kReasonFallback);
  ASSERT_FALSE(bench.a.Flush(bench.bench.ctx));

  const std::string first(kConflictFolder);
  // The clock is not advanced between the two flushes, so both folders would bear the same name;
  // the later one takes the rank, and the first keeps its name and its copy.
  const std::string second = first + " 2";
  EXPECT_EQ(bench.readBack().contents,
            (std::map<std::string, std::string>{{"a.txt", "theirs again"},
                                                {first, "/"},
                                                {first + "/a.txt", "ours"},
                                                {second, "/"},
                                                {second + "/a.txt", "ours again"}}));
}

}  // namespace
}  // namespace velmorfs::volume
