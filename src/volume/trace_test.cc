/*
 * Checks the exact text and numbering of the module's log lines, and which of them appear when
 * performance tracing is off. A test sets the tracing switch with a scoped PerfForTests, collects
 * output in a LogCapture, runs the trace functions or a measure object, then compares the captured
 * lines in order. Times come from a ManualClock that moves when a test advances it, so durations
 * are exact figures. A traceCounters object numbers its own lines from one, while the flush count
 * is shared by the whole process and is checked by its step.
 */
#include "volume/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "volume/log_lines_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;

using Lines = std::vector<std::string>;

// Rounding comes before the choice of unit: 999999500ns rounds up to 1000000µs and so prints "1s",
// not a figure in milliseconds. Halves round up, so 499ns gives "0s" and 500ns gives "1µs".
// 1234567ns is 1234.567µs, rounded to 1235µs and printed "1.235ms".
TEST(DurationText, RoundsToTheMicrosecondAndPrintsTheUnit) {
  struct Case {
    base::Duration d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {499ns, "0s"},
      {500ns, "1µs"},
      {2us, "2µs"},
      {1234567ns, "1.235ms"},
      {1ms, "1ms"},
      {999999500ns, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-1500us, "-1.5ms"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the test output, since all rows share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(textDuration(c.d), c.text);
  }
}

TEST(ShortAddress, FirstEightBytes) {
  base::Bytes a(48, 0);
  // Gives each byte its own value, from 0xA0 to 0xCF, so the expected text shows which eight bytes
  // were taken and in what order.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(shortAddress(a), "a0a1a2a3a4a5a6a7");
}

TEST(Cause, AttachedOnlyWhileTracing) {
  const base::Context ctx = base::Background();
  {
    // The inner block ends this switch before the next one is set, so the two settings don't
    // overlap. With tracing off the cause isn't attached, and reading it back gives the default
    // "flush".
    PerfForTests perf(false);
    EXPECT_EQ(CauseOf(AvecCause(ctx, "arret")), "flush");
  }
  PerfForTests perf(true);
  const base::Context with = AvecCause(ctx, "arret");
  EXPECT_EQ(CauseOf(with), "arret");
  // Attaching a cause yields a new context and leaves the one it came from as it was.
  EXPECT_EQ(CauseOf(ctx), "flush");
  // A cause attached over another replaces it for the new context; the two aren't joined.
  EXPECT_EQ(CauseOf(AvecCause(with, "fond/pause")), "fond/pause");
}

// Two numbers run side by side: the overall one and the one for the cause. A cause ending in
// "/rien" is logged as a commit without publication, has its own count apart from "arret", and
// doesn't move the overall number.
TEST(Counters, PublicationsNumberedOverallAndPerCause) {
  PerfForTests perf(true);
  base::LogCapture capture;
  traceCounters t;
  t.tracerPublication("arret");
  t.tracerPublication("arret");
  t.tracerPublication("arret");
  t.tracerPublication("fsync/adaptateur");
  t.tracerPublication("/rien");
  t.tracerPublication("arret/rien");
  t.tracerPublication("arret/rien");
  // Three empty commits came after publication 4, yet this one is numbered 5: proof that they left
  // the overall number alone.
  t.tracerPublication("flush");
  EXPECT_EQ(lines(capture), (Lines{
                                "[perf] publication arret — n°1, 1 pour cette cause",
                                "[perf] publication arret — n°2, 2 pour cette cause",
                                "[perf] publication arret — n°3, 3 pour cette cause",
                                "[perf] publication fsync/adaptateur — n°4, 1 pour cette cause",
                                "[perf] commit sans publication /rien — 1 pour cette cause",
                                "[perf] commit sans publication arret/rien — 1 pour cette cause",
                                "[perf] commit sans publication arret/rien — 2 pour cette cause",
                                "[perf] publication flush — n°5, 1 pour cette cause",
                            }));
}

TEST(Counters, JournalWrites) {
  PerfForTests perf(true);
  base::LogCapture capture;
  traceCounters t;
  t.tracerJournal("smb-flush/modifie");
  // A second cause between two equal ones separates the counts: the third write is n°3 overall but
  // 2 for its own cause.
  t.tracerJournal("fsync/adaptateur");
  t.tracerJournal("smb-flush/modifie");
  // A free function, not a method of the counters: its line carries no number.
  tracerJournalAJour("smb-flush/renomme");
  EXPECT_EQ(lines(capture), (Lines{
                                "[perf] journal smb-flush/modifie — n°1, 1 pour cette cause",
                                "[perf] journal fsync/adaptateur — n°2, 1 pour cette cause",
                                "[perf] journal smb-flush/modifie — n°3, 2 pour cette cause",
                                "[perf] journal deja a jour smb-flush/renomme",
                            }));
}

TEST(Traces, PerformanceLinesExact) {
  PerfForTests perf(true);
  base::LogCapture capture;
  base::Bytes a(48, 0xAB);
  // Sizes are given in bytes and printed in whole Kio: 3 × 65577 = 196731 bytes, a little over 192
  // × 1024, prints 192. The two pruned blocks below, 131154 bytes, print 128 in the same way.
  tracerLot(3, 3 * 65577);
  tracerLot(0, 0);  // an empty batch says nothing
  tracerElagage(2, 2 * 65577);
  tracerElagage(0, 0);
  traceReloadedRoot(a);
  traceWakeNotEmitted(base::NewError("store: debit plafonne"));
  // The rate is hits over all lookups: 3 / (3 + 1) = 75.0 %. The last argument is the number of
  // entries and plays no part in it.
  traceCacheStructure(3, 1, 4);
  // Durations here follow the same rounding as textDuration: 500ns shows as 1µs, and a step that
  // took no time is still printed, as 0s.
  tracerCommit(CommitMeasures{.ref = 1234us,
                              .ascend = 2ms,
                              .superbloc = 500ns,
                              .compareAndSwap = 3s,
                              .reread = 0ns,
                              .pages = 3,
                              .levels = 2,
                              .shared = 5,
                              .rejeux = 1});
  EXPECT_EQ(lines(capture), (Lines{
                                "[perf] lot — 3 blocs, 192 Kio",
                                "[perf] elagage — 2 blocs ecartes, 128 Kio",
                                "[velmorfs] racine rechargee: abababababababab",
                                "[velmorfs] reveil non emis: store: debit plafonne",
                                "[perf] cache structure — 3 succes, 1 manques (75.0 %), 4 entrees",
                                "[perf]   commit — ref 1.234ms, ascend 2ms, superbloc 1µs, cas "
                                "3s, relecture 0s | pages 3, "
                                "niveaux 2, partagees 5, rejeux 1",
                            }));
}

// The lines written whatever the switch.
void traceAlways() {
  // Shared by the two tests below, which run it with the switch on and off. The order of the calls
  // is the order of kAlways, so a line added here needs its text at the same place there.
  base::Bytes a(48, 0x01);
  const base::Error err = base::NewError("commit: conflit sur un inode");
  traceCommitRefuse(err);
  traceRecognisedPublication(a);
  traceReloadImpossible(base::NewError("volume: boite du conteneur: absente"));
  traceLeaseLost(7, base::NewError("bail perdu: store: bail perdu"));
  traceQueueCap(1024);
  traceAbandonedPruning("page illisible");
  traceReadOnly("quota-journal", base::NewError("store: quota depasse"));
}

const Lines kAlways = {
    "[velmorfs] commit refuse: commit: conflit sur un inode — le travail reste en attente, un "
    "commit "
    "ulterieur reessaiera",
    "[velmorfs] publication reconnue apres une reponse perdue du magasin: 0101010101010101",
    "[velmorfs] rechargement impossible: volume: boite du conteneur: absente — le volume sert son "
    "etat "
    "courant",
    "[velmorfs] bail 7 perdu: bail perdu: store: bail perdu — un autre poste peut desormais "
    "prendre ce "
    "verrou",
    "[velmorfs] file : 1024 blocs de structure en attente, envoi de toute la file (plafond)",
    "[velmorfs] elagage abandonne (page illisible) : rien n est ecarte",
    "[velmorfs] VOLUME EN LECTURE SEULE (quota-journal) : store: quota depasse — la reference du "
    "journal "
    "d intention est conservee intacte",
};

TEST(Traces, AlwaysLinesExact) {
  PerfForTests perf(true);
  base::LogCapture capture;
  traceAlways();
  EXPECT_EQ(lines(capture), kAlways);
}

// Every call that depends on the switch runs before traceAlways, so one comparison with kAlways
// proves that all of them stayed silent.
TEST(Traces, WithoutTracingOnlyTheAlwaysLines) {
  PerfForTests perf(false);
  base::LogCapture capture;
  base::ManualClock clock;
  base::Bytes a(48, 0xAB);
  traceCounters t;
  t.tracerPublication("arret");
  t.tracerJournal("arret");
  tracerJournalAJour("arret");
  tracerLot(3, 3 * 65577);
  tracerElagage(2, 2 * 65577);
  traceReloadedRoot(a);
  traceWakeNotEmitted(base::NewError("x"));
  traceCacheStructure(3, 1, 4);
  tracerCommit(CommitMeasures{});
  NoterFlushRecu();
  NoterSansEffet("smb-flush/sans-modification");
  // With tracing off the read counter doesn't move either, so the count is compared before and
  // after the call.
  const uint64_t reads = structureReads();
  countStructureRead();
  EXPECT_EQ(structureReads(), reads);
  mesureLecture l(clock);
  // Time must pass here: a write measure with no elapsed time is silent even with tracing on, and
  // the silence would then prove nothing about the switch.
  clock.Advance(1ms);
  l.rendre("lookup");
  mesureEcriture e(clock);
  e.top();
  clock.Advance(1ms);
  e.bloc();
  e.rendre(10);
  mesureInsertion i(clock);
  i.lecture();
  i.rendre();
  traceAlways();
  EXPECT_EQ(lines(capture), kAlways);
}

TEST(Traces, FlushesAndNoEffectCountedProcessWide) {
  PerfForTests perf(true);
  base::LogCapture capture;
  NoterFlushRecu();
  NoterFlushRecu();
  NoterSansEffet("smb-flush/sans-modification");
  const Lines l = lines(capture);
  // Stops the test here on a wrong count, since the lines are indexed below.
  ASSERT_EQ(l.size(), 3u);
  // Other tests may have counted before: check the form and the step.
  const std::string prefix = "[perf] smb-flush recu — n°";
  ASSERT_TRUE(l[0].starts_with(prefix)) << l[0];
  // The first number is taken from the line itself, whatever earlier tests counted; the second
  // flush must then be exactly one more.
  const int n = std::stoi(l[0].substr(prefix.size()));
  EXPECT_EQ(l[1], prefix + std::to_string(n + 1));
  EXPECT_TRUE(l[2].starts_with("[perf] smb-flush/sans-modification sans effet — n°")) << l[2];
}

// No PerfForTests here: these lines depend on the environment variable alone. It is changed
// between calls to show that it isn't remembered, and an empty value silences the line just as an
// unset one does.
TEST(Traces, DiffLinesFollowTheEnvironmentAtEachCall) {
  base::LogCapture capture;
  ASSERT_EQ(setenv("VELMORFS_DIFF_LOG", "1", 1), 0);
  traceDiff("analyse de {} publications", 2);
  ASSERT_EQ(setenv("VELMORFS_DIFF_LOG", "", 1), 0);
  traceDiff("analyse de {} publications", 3);
  ASSERT_EQ(unsetenv("VELMORFS_DIFF_LOG"), 0);
  traceDiff("analyse de {} publications", 4);
  EXPECT_EQ(lines(capture), Lines{"[velmorfs] [diff] analyse de 2 publications"});
}

TEST(Measures, ReadCountsStoreReadsAndTime) {
  PerfForTests perf(true);
  base::ManualClock clock;
  base::LogCapture capture;
  // The measure starts when it is built, so the two reads and the time that follow belong to it.
  mesureLecture m(clock);
  countStructureRead();
  countStructureRead();
  clock.Advance(1234567ns);
  m.rendre("readat");
  m.rendre("readat");  // one line per measure
  EXPECT_EQ(lines(capture), Lines{"[perf] lecture readat — 2 blocs, 1.235ms"});
}

// The total runs from construction to rendre: 1ms of preliminaries, 2 × 1ms of blocks, 500µs of
// inode and 1.5ms of commit make 5ms. The commit's share is 1.5 / 5 = 30 %.
TEST(Measures, WriteSplitsItsTime) {
  PerfForTests perf(true);
  base::ManualClock clock;
  base::LogCapture capture;
  mesureEcriture m(clock);
  clock.Advance(1ms);  // preliminaries count in the total only
  for (int i = 0; i < 2; ++i) {
    // Marks the start of a step; the next bloc, inode or commit call charges the time since then
    // to its own part. Without it the first block would also take in the preliminaries.
    m.top();
    clock.Advance(1ms);
    m.bloc();
  }
  m.top();
  clock.Advance(500us);
  m.inode();
  m.top();
  clock.Advance(1500us);
  m.commit();
  m.rendre(131072);
  EXPECT_EQ(
      lines(capture),
      Lines{"[perf] ecriture 131072 octets, 2 blocs — total 5ms, blocs 2ms, inode 500µs, commit "
            "1.5ms (30 %)"});
}

// One block is recorded but the clock never moves, so the total is zero and no line is written.
TEST(Measures, WriteWithoutElapsedTimeSaysNothing) {
  PerfForTests perf(true);
  base::ManualClock clock;
  base::LogCapture capture;
  mesureEcriture m(clock);
  m.top();
  m.bloc();
  m.rendre(10);
  EXPECT_EQ(capture.Text(), "");
}

TEST(Measures, InsertionCountsPages) {
  PerfForTests perf(true);
  base::ManualClock clock;
  base::LogCapture capture;
  mesureInsertion m(clock);
  m.lecture();
  m.lecture();
  m.ecriture();
  // The time is advanced after the page counts: the duration covers the whole life of the measure,
  // not the separate reads and writes.
  clock.Advance(3us);
  m.rendre();
  EXPECT_EQ(lines(capture), Lines{"[perf]   insertion — duree 3µs | lectures 2, ecritures 1"});
}

}  // namespace
}  // namespace velmorfs::volume
