/*
 * Checks the supervisor and the marker-file helpers against a temporary state folder, a
 * hand-driven clock and a fake compactor. The fake is told what a run returns, and the tests read
 * the effects from the state, the notices, the log and the files on disk. Time moves when a test
 * advances it, so deferrals and spacings are checked to the second, while runs still go through
 * the supervisor's own task and have to be waited for. The CompactionState tests at the end need
 * no supervisor and exercise volume names, dates, the folder and the lock directly.
 */
#include "velmorfsd/compaction_supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/errors.h"
#include "testing/temp_dir.h"
#include "velmorfsd/compaction_state.h"
#include "velmorfsd/compaction_supervisor_test.h"
#include "velmorfsd/errors.h"
#include "volume/errors.h"

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kThirtyDays = 24h * 30;
// Matches none of the errors the supervisor knows, so its word is "interne".
const base::Error ErrBoom = base::NewError("store: panne");

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

base::TimePoint modified(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::duration_cast<base::TimePoint::duration>(
             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The supervisor's dernier() looks at the modification time only, so this is how a test ages or
// postdates a ".dernier" file.
void setModified(const std::string& path, base::TimePoint t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts{.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0) << path;
}

// Supervisors are locals of the tests, destroyed before these members, which they refer to until
// their task has ended.
class SupervisorTest : public ::testing::Test {
 protected:
  std::unique_ptr<suiviCompactage> make(base::Duration retention = kThirtyDays) {
    return std::make_unique<suiviCompactage>(vol_, retention, notices_.Sink(), dir_.Path(),
                                             "velmorfs", clock_);
  }
  // A supervisor 601 s old, past its start-up delay.
  std::unique_ptr<suiviCompactage> makeAged(base::Duration retention = kThirtyDays) {
    auto s = make(retention);
    clock_.Advance(601s);
    return s;
  }
  // Starts an automatic run when one is due; the trigger, or "" when none
  // started.
  std::string examine(suiviCompactage& s) {
    // Courante() keeps returning a run after its end, so only a changed pointer shows that
    // Examiner started one; Demarrer publishes it before returning, so there is no race with the
    // task.
    const std::shared_ptr<execution> before = s.Courante();
    s.Examiner(clock_.Now());
    if (s.Courante() == before) return "";
    return WaitForEnd(s).Declencheur;
  }
  std::vector<std::string> noticesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& l : notices_.Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  base::LogCapture log_;
  testing::TempDir dir_{"suivi"};
  base::ManualClock clock_;
  FakeCompactor vol_;
  NoticeSink notices_;
};

// Each row starts from defaults under which the daily run is due and changes what its name says.
// Threshold rows add a last run one minute ago, which rules the daily trigger out: used 80 of 100
// then starts "seuil", and 79 starts nothing.
TEST_F(SupervisorTest, AnAutomaticRunStartsOnlyWhenDue) {
  struct Case {
    const char* name;
    base::Duration retention = kThirtyDays;
    base::Duration age = 601s;
    base::Duration idle = 1h;
    bool readOnly = false;
    store::Quota quota{.Used = 0, .Limit = 100, .AvecDetail = true, .Etat = ""};
    bool quotaRead = true;
    // The ".dernier" file's modification time from now; none when unset.
    std::optional<base::Duration> last{};
    const char* trigger;
  };
  // Boundaries are taken on both sides: 599 s and 601 s against the 600 s delay, 23 h and 24 h
  // against the day, 60 s and 120 s ahead against the tolerated clock skew, where exactly 60 s
  // still counts.
  const Case cases[] = {
      {.name = "no .dernier: daily", .trigger = "quotidien"},
      {.name = "retention 0", .retention = base::Duration::zero(), .trigger = ""},
      {.name = "599 s since the start", .age = 599s, .trigger = ""},
      {.name = "idle 599 s", .idle = 599s, .trigger = ""},
      {.name = "read-only", .readOnly = true, .trigger = ""},
      {.name = "no account figures",
       .quota = {.Used = 90, .Limit = 100, .Etat = ""},
       .trigger = ""},
      {.name = "quota never read", .quotaRead = false, .trigger = ""},
      {.name = "used 80 of 100",
       .quota = {.Used = 80, .Limit = 100, .AvecDetail = true, .Etat = ""},
       .last = -1min,
       .trigger = "seuil"},
      {.name = "used 79 of 100",
       .quota = {.Used = 79, .Limit = 100, .AvecDetail = true, .Etat = ""},
       .last = -1min,
       .trigger = ""},
      {.name = "limit 0",
       .quota = {.Used = 80, .Limit = 0, .AvecDetail = true, .Etat = ""},
       .last = -1min,
       .trigger = ""},
      {.name = "limit 0, a day since the last run",
       .quota = {.Used = 80, .Limit = 0, .AvecDetail = true, .Etat = ""},
       .last = -24h,
       .trigger = "quotidien"},
      {.name = "last run 23 h ago", .last = -23h, .trigger = ""},
      {.name = "a .dernier 2 minutes ahead is ignored", .last = 2min, .trigger = "quotidien"},
      {.name = "a .dernier 1 minute ahead counts", .last = 1min, .trigger = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder, volume and supervisor per case: a ".dernier" or an examination time left by
    // one would decide the next.
    testing::TempDir dir("suivi-cas");
    FakeCompactor vol;
    vol.SetIdle(c.idle);
    vol.SetReadOnly(c.readOnly);
    vol.SetQuota(c.quota, c.quotaRead ? clock_.Now() : base::TimePoint{});
    suiviCompactage s(vol, c.retention, notices_.Sink(), dir.Path(), "v", clock_);
    clock_.Advance(c.age);
    if (c.last) {
      const std::string path = dir.Join("compactage-v.dernier");
      // The text says now while the file's time is moved below; the row whose last run is 24 h old
      // is due only if the file's time is the one used.
      ASSERT_FALSE(writeDate(path, clock_.Now()));
      setModified(path, clock_.Now() + *c.last);
    }
    s.Examiner(clock_.Now());
    if (*c.trigger == '\0') {
      EXPECT_EQ(vol.Started(), 0);
      EXPECT_EQ(s.Etat().Phase, "aucun");
      continue;
    }
    const api::CompactEtatResponse e = WaitForEnd(s);
    EXPECT_EQ(vol.Started(), 1);
    EXPECT_EQ(e.Declencheur, c.trigger);
    EXPECT_EQ(e.Phase, "fini");
    EXPECT_EQ(vol.Retentions(), std::vector<base::Duration>{c.retention});
  }
}

TEST_F(SupervisorTest, ExaminationsAreSpacedAndTheThresholdWaitsAnHour) {
  vol_.SetIdle(599s);
  auto s = makeAged();
  // Refused for one second of idleness, but this examination passed the first gate and so starts
  // the 30 s count.
  EXPECT_EQ(examine(*s), "");
  // Due now, but within 30 s of the last examination.
  vol_.SetIdle(1h);
  clock_.Advance(29s);
  EXPECT_EQ(examine(*s), "");
  clock_.Advance(1s);
  vol_.SetQuota({.Used = 95, .Limit = 100, .AvecDetail = true, .Etat = ""}, clock_.Now());
  EXPECT_EQ(examine(*s), "seuil");
  // The run wrote ".dernier": neither trigger holds within the hour.
  clock_.Advance(59min);
  EXPECT_EQ(examine(*s), "");
  clock_.Advance(1min);
  // A full hour satisfies the gap, which is compared with >=, even though the daily run is far
  // from due.
  EXPECT_EQ(examine(*s), "seuil");
  EXPECT_EQ(vol_.Started(), 2);
}

// The run itself is due in all rows, as no ".dernier" exists; only the force flag handed to the
// compactor differs.
TEST_F(SupervisorTest, TheGraceFileDecidesTheForcedSweep) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool forced;
  };
  // The moment of the examination: each case's own clock starts at the fixture's time and advances
  // 601 s.
  const base::TimePoint now = clock_.Now() + 601s;
  // A date equal to now is already due, surrounding white space is ignored, and nine days is past
  // the 8-day limit of belief, so it forces the sweep like an unreadable one.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"a day ahead", rfc3339UTC(now + 24h) + "\n", false},
      {"passed", rfc3339UTC(now - 1s), true},
      {"now", "  " + rfc3339UTC(now) + "\n\n", true},
      {"nine days ahead", rfc3339UTC(now + 24h * 9), true},
      {"unparsable", "demain\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("suivi-attente");
    if (c.content) std::ofstream(dir.Join("compactage-v.attente")) << *c.content;
    FakeCompactor vol;
    base::ManualClock clock(clock_.Now());
    suiviCompactage s(vol, kThirtyDays, nullptr, dir.Path(), "v", clock);
    clock.Advance(601s);
    s.Examiner(clock.Now());
    WaitForEnd(s);
    EXPECT_EQ(vol.Forced(), std::vector<bool>{c.forced});
  }
}

TEST_F(SupervisorTest, AutomaticFailuresBackOffAndAnnounceOncePerDay) {
  auto s = makeAged();
  // Failure k waits 1, 2, 4, 8, 16, then 24 h; notices at the first
  // failure, then once 24 h have passed since the last one sent.
  const base::Duration waits[] = {1h, 2h, 4h, 8h, 16h, 24h, 24h};
  // The runs fail at 0, 1, 3, 7, 15, 31 and 55 h. The sixth comes 31 h after the first notice and
  // the seventh 24 h after the second, so both are announced.
  const size_t noticesAfter[] = {1, 1, 1, 1, 1, 2, 3};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    vol_.Plan({.result = std::nullopt, .err = ErrBoom});
    // The daily trigger each time: a failed run writes no ".dernier", so it stays due.
    ASSERT_EQ(examine(*s), "quotidien");
    const api::CompactEtatResponse e = s->Etat();
    EXPECT_EQ(e.Phase, "erreur");
    EXPECT_EQ(e.Erreur, "interne");
    EXPECT_EQ(e.AutoSuspenduJusqSec, base::UnixSeconds(clock_.Now() + waits[i]));
    EXPECT_EQ(noticesWith("etat=erreur").size(), noticesAfter[i]);
    clock_.Advance(waits[i] - 1s);
    // Refused by the deferral before the examination is counted, so the next pass one second later
    // is not caught by the 30 s spacing.
    EXPECT_EQ(examine(*s), "");
    clock_.Advance(1s);
  }
  EXPECT_EQ(noticesWith("etat=erreur").front(),
            "velmorfsd: avis compactage etat=erreur declencheur=quotidien motif=interne");
  // A success resets the count: the next failure, a day later, waits 1 h.
  ASSERT_EQ(examine(*s), "quotidien");
  EXPECT_EQ(s->Etat().AutoSuspenduJusqSec, 0);
  clock_.Advance(24h);
  vol_.Plan({.result = std::nullopt, .err = ErrBoom});
  ASSERT_EQ(examine(*s), "quotidien");
  EXPECT_EQ(s->Etat().AutoSuspenduJusqSec, base::UnixSeconds(clock_.Now() + 1h));
}

// A requested run skips the start-up delay and the examination, so a fresh supervisor will do.
TEST_F(SupervisorTest, RequestedFailuresAreAlwaysAnnouncedAndDeferNothing) {
  auto s = make();
  struct Case {
    base::Error err;
    const char* word;
  };
  // The second error is wrapped and the third is known only by its words, so both ways in which
  // motifErreur recognises a cause are covered, along with its fallback.
  const Case cases[] = {
      {volume::ErrReadOnly, "lecture-seule"},
      {base::Errorf("suppression: {}", store::ErrRateCapped), "debit"},
      {base::NewError("volume: chaine de versions incomplete, compactage refuse"),
       "chaine-incomplete"},
      {ErrBoom, "interne"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    vol_.Plan({.result = std::nullopt, .err = c.err});
    auto run = s->Demarrer("demande", false);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    // The error notice goes out before the run is finished, so once Attendre returns it is the
    // last line.
    const compaction::CompactionOutcome outcome = s->Attendre(*run);
    EXPECT_TRUE(base::Is(outcome.Err, c.err));
    const api::CompactEtatResponse e = s->Etat();
    EXPECT_EQ(e.Phase, "erreur");
    EXPECT_EQ(e.Erreur, c.word);
    EXPECT_EQ(e.AutoSuspenduJusqSec, 0);
    EXPECT_EQ(
        notices_.Lines().back(),
        std::string("velmorfsd: avis compactage etat=erreur declencheur=demande motif=") + c.word);
  }
  EXPECT_EQ(noticesWith("etat=debut declencheur=demande").size(), std::size(cases));
  EXPECT_NE(log_.Text().find("compactage en echec (demande) : store: panne"), std::string::npos)
      << log_.Text();
}

TEST_F(SupervisorTest, AStoppedAutomaticRunWaitsADay) {
  auto s = makeAged();
  // The fake holds the run until it is cancelled, which leaves it observable in progress.
  vol_.Plan({.result = compaction::ResultatCompactage{.Supprimes = 2, .OrphelinsMotif = {}},
             .blockUntilCancelled = true});
  s->Examiner(clock_.Now());
  ASSERT_TRUE(vol_.WaitStarted(1));
  EXPECT_TRUE(s->Etat().EnCours);
  EXPECT_TRUE(s->Arreter());
  const api::CompactEtatResponse e = s->Etat();
  EXPECT_FALSE(e.EnCours);
  EXPECT_EQ(e.Phase, "arrete");
  // The result that came with the cancellation still counts: 2 blocks of 65577 bytes give the
  // 131154 in the notice.
  EXPECT_EQ(e.Supprimes, 2u);
  EXPECT_EQ(e.AutoSuspenduJusqSec, base::UnixSeconds(clock_.Now() + 24h));
  EXPECT_EQ(notices_.Lines(),
            std::vector<std::string>{
                "velmorfsd: avis compactage etat=arrete declencheur=quotidien liberes=131154"});
  EXPECT_FALSE(s->Arreter());
  clock_.Advance(24h - 1s);
  EXPECT_EQ(examine(*s), "");
  clock_.Advance(1s);
  EXPECT_EQ(examine(*s), "quotidien");
}

TEST_F(SupervisorTest, AnAutomaticRunThatFreesNothingSendsNoNotice) {
  auto s = makeAged();
  ASSERT_EQ(examine(*s), "quotidien");
  EXPECT_EQ(notices_.Lines(), std::vector<std::string>{});
  EXPECT_NE(
      log_.Text().find("compactage termine (quotidien) — 0 supprimes, 0 orphelins mis de cote, "
                       "0 octets liberes, balayage : fait"),
      std::string::npos)
      << log_.Text();

  clock_.Advance(24h);
  // A day later the next daily run is due. Its 3 versions and 1 orphan make 4 blocks, 262308
  // bytes, enough for a notice; the 2 waiting blocks are reported apart as 131154.
  vol_.Plan({.result = compaction::ResultatCompactage{.Supprimes = 3,
                                                      .Orphelins = 1,
                                                      .OrphelinsMotif = "quota",
                                                      .ListeLue = true,
                                                      .EnAttente = 2,
                                                      .LiberableDes = clock_.Now() + 1h,
                                                      .LiberableTout = clock_.Now() + 2h}});
  ASSERT_EQ(examine(*s), "quotidien");
  EXPECT_EQ(notices_.Lines(),
            std::vector<std::string>{"velmorfsd: avis compactage etat=fin declencheur=quotidien "
                                     "liberes=262308 versions=3 orphelins=1 attente=131154"});
  const api::CompactEtatResponse e = s->Etat();
  EXPECT_EQ(e.OctetsLiberes, 4u * 65'577);
  EXPECT_EQ(e.Motif, "quota");
  EXPECT_EQ(e.Attente.EnAttente, 2u);
  EXPECT_EQ(e.Attente.LiberableToutSec, base::UnixSeconds(clock_.Now() + 2h));
}

TEST_F(SupervisorTest, ARequestedRunReportsItsStartEndAndMarkers) {
  auto s = make();
  vol_.Plan({.phases = {"calcul", "versions", "liste", "orphelins"},
             .result = compaction::ResultatCompactage{
                 .Supprimes = 1, .Orphelins = 0, .OrphelinsMotif = {}, .ListeLue = true}});
  auto run = s->Demarrer("demande", true);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  const compaction::CompactionOutcome outcome = s->Attendre(*run);
  ASSERT_TRUE(outcome.Outcome.has_value());
  EXPECT_FALSE(outcome.Err);
  EXPECT_EQ(vol_.Forced(), std::vector<bool>{true});
  EXPECT_EQ(notices_.Lines(),
            (std::vector<std::string>{
                "velmorfsd: avis compactage etat=debut declencheur=demande",
                "velmorfsd: avis compactage etat=fin declencheur=demande liberes=65577 "
                "versions=1 orphelins=0 attente=0"}));
  const api::CompactEtatResponse e = s->Etat();
  EXPECT_EQ(e.Phase, "fini");
  // The manual clock stands still during the run, so start and end fall on the same second.
  EXPECT_EQ(e.DebutSec, base::UnixSeconds(clock_.Now()));
  EXPECT_EQ(e.FinSec, base::UnixSeconds(clock_.Now()));
  // ".dernier" holds the date in UTC; its time is the run's end.
  const std::string last = s->fichierDernier();
  EXPECT_EQ(last, dir_.Join("compactage-velmorfs.dernier"));
  EXPECT_EQ(fileText(last), rfc3339UTC(clock_.Now()) + "\n");
  // Equality with the manual clock shows that the time was set explicitly, not stamped by the file
  // system.
  EXPECT_EQ(modified(last), clock_.Now());
  struct stat st {};
  ASSERT_EQ(::stat(last.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file stays after the release: the lock is held on the open file, not by the file's
  // existence.
  ASSERT_EQ(::stat(dir_.Join("compactage.verrou").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A clean run removes a grace date left by an earlier one.
  std::ofstream(s->fichierAttente()) << rfc3339UTC(clock_.Now()) << "\n";
  // The list was read, no motif was given and nothing waits: the combination that removes the
  // file.
  vol_.Plan({.result = compaction::ResultatCompactage{.OrphelinsMotif = {}, .ListeLue = true}});
  ASSERT_TRUE(s->Demarrer("demande", false).has_value());
  WaitForEnd(*s);
  EXPECT_FALSE(std::filesystem::exists(s->fichierAttente()));
}

TEST_F(SupervisorTest, EveryRateCapWaitIsOneNotice) {
  auto s = make();
  // The two "suspendu" in a row are one wait; "versions" ends it, so the third is a new one: two
  // notices for three reports.
  vol_.Plan({.phases = {"calcul", "versions", "suspendu", "suspendu", "versions", "suspendu",
                        "liste", "orphelins"}});
  ASSERT_TRUE(s->Demarrer("demande", false).has_value());
  WaitForEnd(*s);
  EXPECT_EQ(noticesWith("etat=suspendu").size(), 2u);
  EXPECT_EQ(noticesWith("etat=suspendu").front(),
            "velmorfsd: avis compactage etat=suspendu motif=debit");
}

TEST_F(SupervisorTest, OneRunPerVolumeAndOnePerUser) {
  auto s = make();
  vol_.Plan({.blockUntilCancelled = true});
  auto first = s->Demarrer("demande", false);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(vol_.WaitStarted(1));
  auto again = s->Demarrer("demande", false);
  ASSERT_FALSE(again.has_value());
  // Refused by the supervisor's own state before the lock file is tried, so the error differs from
  // the one another volume gets.
  EXPECT_TRUE(base::Is(again.error(), ErrCompactionInProgress));

  // Another volume of the user, sharing the state folder.
  FakeCompactor other;
  suiviCompactage t(other, kThirtyDays, nullptr, dir_.Path(), "autre", clock_);
  auto refused = t.Demarrer("demande", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrOtherVolumeCompacting));
  // The lock is tried before the state changes, so a refused start leaves no trace.
  EXPECT_EQ(t.Etat().Phase, "aucun");

  EXPECT_TRUE(s->Arreter());
  EXPECT_TRUE(base::Is(s->Attendre(*first).Err, base::ErrCanceled));
  // Starts at once: the first run released the lock before Arreter returned.
  auto now = t.Demarrer("demande", false);
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  EXPECT_FALSE(t.Attendre(*now).Err);

  vol_.SetReadOnly(true);
  auto readOnly = s->Demarrer("demande", false);
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_TRUE(base::Is(readOnly.error(), volume::ErrReadOnly));
  EXPECT_TRUE(base::Is(s->Attendre(nullptr).Err, ErrNoRun));
}

TEST_F(SupervisorTest, TheGraceDateIsTheStoreTimeOnThisClock) {
  auto s = make();
  // A moment on the store's clock, which the planned result puts 90 s ahead of this one: the file
  // must hold 71 h 58 min 30 s from now.
  const base::TimePoint storeTime = clock_.Now() + 72h;
  vol_.Plan({.result = compaction::ResultatCompactage{.OrphelinsMotif = {},
                                                      .ListeLue = true,
                                                      .EnAttente = 3,
                                                      .LiberableDes = storeTime - 1h,
                                                      .LiberableTout = storeTime,
                                                      .DecalageMagasin = 90s}});
  ASSERT_TRUE(s->Demarrer("demande", false).has_value());
  WaitForEnd(*s);
  EXPECT_EQ(fileText(s->fichierAttente()), rfc3339UTC(storeTime - 90s) + "\n");
}

TEST_F(SupervisorTest, AForcedAutomaticRunThatAbstainsPostponesTheSweepADay) {
  auto s = makeAged();
  std::ofstream(s->fichierAttente()) << rfc3339UTC(clock_.Now() - 1h) << "\n";
  // Abstaining is not an error: the run ends well and writes ".dernier", but its motif keeps the
  // sweep from being clean.
  vol_.Plan({.result = compaction::ResultatCompactage{.OrphelinsMotif = "historique-absent"}});
  ASSERT_EQ(examine(*s), "quotidien");
  EXPECT_EQ(vol_.Forced(), std::vector<bool>{true});
  const base::TimePoint later = clock_.Now() + 24h;
  EXPECT_EQ(fileText(s->fichierAttente()), rfc3339UTC(later) + "\n");
  EXPECT_NE(log_.Text().find("compactage : relance du balayage sans issue (historique-absent), "
                             "reportee au " +
                             rfc3339Local(later)),
            std::string::npos)
      << log_.Text();

  // An unreadable date forces the sweep; a failed run postpones it too,
  // with the motif "erreur".
  clock_.Advance(24h);
  std::ofstream(s->fichierAttente()) << "illisible\n";
  vol_.Plan({.result = std::nullopt, .err = ErrBoom});
  ASSERT_EQ(examine(*s), "quotidien");
  EXPECT_EQ(vol_.Forced(), (std::vector<bool>{true, true}));
  // An unparsable date cannot be compared with the new one, so it is overwritten.
  EXPECT_EQ(fileText(s->fichierAttente()), rfc3339UTC(clock_.Now() + 24h) + "\n");
  EXPECT_NE(log_.Text().find("compactage : relance du balayage sans issue (erreur), reportee au "),
            std::string::npos);

  // A date further than a day ahead stays (nine days: forced all the same).
  clock_.Advance(1h);
  const std::string far = rfc3339UTC(clock_.Now() + 24h * 9) + "\n";
  std::ofstream(s->fichierAttente()) << far;
  vol_.Plan({.result = compaction::ResultatCompactage{.OrphelinsMotif = "historique-absent"}});
  ASSERT_EQ(examine(*s), "quotidien");
  EXPECT_EQ(vol_.Forced(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(fileText(s->fichierAttente()), far);
}

TEST(CompactionState, VolumeName) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Either slash separates, a trailing one is dropped, and only the last extension goes:
  // "vol.a.sock" gives "vol.a".
  const Case cases[] = {
      {"/home/u/.velmor/velmorfs.sock", "velmorfs"},
      {"velmorfs.sock", "velmorfs"},
      {"C:\\etat\\vol.a.sock", "vol.a"},
      {"/tmp/volume/", "volume"},
      {"/tmp/sans-extension", "sans-extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(nomDuVolume(c.path), c.name);
  }
}

TEST(CompactionState, DatesReadBackAndBadOnesAreRefused) {
  const base::TimePoint t = base::TimePoint(std::chrono::seconds(1'781'499'527));
  EXPECT_EQ(rfc3339UTC(t), "2026-06-15T04:58:47Z");
  struct Case {
    const char* text;
    std::optional<base::TimePoint> want;
  };
  // The first three name the same instant, give or take the half second of the fraction: 06:58:47
  // at +02:00 is 04:58:47 UTC. The refused ones lack the T, name a day February does not have,
  // give no offset or are empty.
  const Case cases[] = {
      {"2026-06-15T04:58:47Z", t},
      {"2026-06-15T06:58:47+02:00", t},
      {"2026-06-15T04:58:47.5Z", t + 500ms},
      {"2026-06-15 04:58:47Z", std::nullopt},
      {"2026-02-30T04:58:47Z", std::nullopt},
      {"2026-06-15T04:58:47", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = readRFC3339(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(CompactionState, TheStateFolderIsPrivate) {
  testing::TempDir home("maison");
  // Neither a nor b exists yet, so the missing parents must be created as well.
  auto d = dossierEtatCompactage(home.Join("a/b"));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(*d, home.Join("a/b/.velmor"));
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An empty home must be an error rather than a folder relative to the working directory.
  EXPECT_FALSE(dossierEtatCompactage(std::string()).has_value());
}

TEST(CompactionState, TheLockIsPerOpenFile) {
  testing::TempDir dir("verrou");
  auto first = prendreVerrou(dir.Path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Refused though the same process holds it: a lock tied to the process would let two supervisors
  // in one process compact together.
  auto second = prendreVerrou(dir.Path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrOtherVolumeCompacting));
  (*first)();
  (*first)();
  // The first release frees the lock and the repeated one must do nothing, so a third open gets
  // it.
  auto third = prendreVerrou(dir.Path());
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  (*third)();
  // The lock's folder is not created on demand.
  EXPECT_FALSE(prendreVerrou(dir.Join("absent")).has_value());
}

}  // namespace
}  // namespace velmorfs::velmorfsd
