/*
 * Checks the compaction operations from request to reply, over a real supervisor and a scripted
 * compactor. A test plans what the next run does, sends the operation through servirAdmin, then
 * compares the status, the payload, the captured log and what the compactor recorded. Runs planned
 * with blockUntilCancelled stay in progress until something stops them, which lets the tests meet
 * a busy supervisor without timing. Time comes from a manual clock, so expected dates are exact.
 */
#include "velmorfsd/admin_compaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/admin_records.h"
#include "base/log.h"
#include "testing/temp_dir.h"
#include "velmorfsd/admin_handlers_test.h"
#include "velmorfsd/compaction_supervisor.h"
#include "velmorfsd/compaction_supervisor_test.h"
#include "velmorfsd/errors.h"
#include "volume/errors.h"

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;
using api::AdminOp;
using api::ErrorCode;

// The handlers of a daemon whose supervisor runs over a scripted volume.
class AdminCompactionTest : public AdminHandlersTest {
 protected:
  // The supervisor is built from the compactor, the folder and the clock, so those members are
  // declared before it: they are initialized first and destroyed after it.
  AdminCompactionTest()
      : tracking_(std::make_unique<suiviCompactage>(compactor_, kRetention, nullptr, dir_.Path(),
                                                    "velmorfs", clock_)) {}

  // Goes through the servirAdmin dispatcher rather than calling the handler directly, so the
  // mapping from operation to handler is tested too. The services only borrow the supervisor,
  // which the fixture owns.
  AdminReply serveCompaction(AdminOp op, base::ByteView body = {}) {
    AdminServices s = services();
    s.suivi = tracking_.get();
    return servirAdmin(s, op, body);
  }

  base::LogCapture log_;
  testing::TempDir dir_{"admin-compactage"};
  base::ManualClock clock_;
  FakeCompactor compactor_;
  std::unique_ptr<suiviCompactage> tracking_;
};

TEST_F(AdminCompactionTest, CompactWaitsForTheRunAndAnswersItsResult) {
  const base::TimePoint storeTime = clock_.Now() + 48h;
  // The counts all differ, and the two dates are an hour apart, so a field copied into the wrong
  // place in the answer would show.
  compactor_.Plan({.result = compaction::ResultatCompactage{.Supprimes = 4,
                                                            .Retenus = 1,
                                                            .Absents = 2,
                                                            .Echecs = 3,
                                                            .OrphelinsListes = 9,
                                                            .Orphelins = 5,
                                                            .OrphelinsEpargnes = 6,
                                                            .OrphelinsMotif = "quota",
                                                            .ListeLue = true,
                                                            .EnAttente = 7,
                                                            .LiberableDes = storeTime - 1h,
                                                            .LiberableTout = storeTime,
                                                            .RacinesParcourues = 11,
                                                            .BlocsMarques = 12,
                                                            .Duree = 1234567us}});
  auto [payload, status] = serveCompaction(AdminOp::Compact);
  ASSERT_EQ(status, ErrorCode::Success);
  auto r = api::UnmarshalCompactResponse(payload);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The duration is cut, not rounded: 1,234,567 us gives 1234. The waiting bytes are not part of
  // the planned result; they are derived from the 7 waiting blocks at 65,577 bytes each, 459,039
  // in all.
  const api::CompactResponse want{.Deleted = 4,
                                  .Retained = 1,
                                  .Missing = 2,
                                  .Failed = 3,
                                  .DurationMs = 1234,
                                  .OrphansListed = 9,
                                  .Orphans = 5,
                                  .OrphansSpared = 6,
                                  .OrphansMotif = "quota",
                                  .Attente = {.EnAttente = 7,
                                              .OctetsEnAttente = 7 * 65'577,
                                              .LiberableDesSec = base::UnixSeconds(storeTime - 1h),
                                              .LiberableToutSec = base::UnixSeconds(storeTime),
                                              .RacinesParcourues = 11,
                                              .BlocsMarques = 12,
                                              .ListeLue = true},
                                  .Q3c4Rapporte = true};
  EXPECT_EQ(*r, want);
  // Exactly one run was made, and a waited-for compaction does not force the orphan sweep.
  EXPECT_EQ(compactor_.Forced(), std::vector<bool>{false});
  const std::string log = log_.Text();
  EXPECT_NE(log.find("compactage demande, retention de 720h0m0s"), std::string::npos) << log;
  // Unlike the answer's 1234, the log rounds the same duration up to 1.235s.
  EXPECT_NE(log.find("compactage termine — 4 supprimes, 1 retenus, 2 absents, 3 echecs, en 1.235s"),
            std::string::npos)
      << log;
}

TEST_F(AdminCompactionTest, ACompactionThatFailsIsAnInternalError) {
  compactor_.Plan({.result = std::nullopt, .err = base::NewError("store: panne")});
  AdminServices s = services();
  s.suivi = tracking_.get();
  // Changes only the line logged at the request: the supervisor keeps the kRetention it was built
  // with.
  s.retention = base::Duration::zero();
  auto [payload, status] = servirAdmin(s, AdminOp::Compact, {});
  EXPECT_EQ(status, ErrorCode::InternalError);
  EXPECT_TRUE(payload.empty());
  const std::string log = log_.Text();
  EXPECT_NE(log.find("compactage demande SANS RETENTION CLIENT — mise au point"),
            std::string::npos);
  EXPECT_NE(log.find("compactage refuse: store: panne"), std::string::npos) << log;
}

// Both starting operations must give the same status for the same obstacle, with an empty payload.
// Compact does not wait here, because the refusal comes before it has a run to wait for.
TEST_F(AdminCompactionTest, RefusedStarts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ErrorCode status;
  };
  std::unique_ptr<suiviCompactage> other;
  FakeCompactor otherVolume;
  const Case cases[] = {
      {"this volume compacts",
       [&] {
         // The run blocks until it is cancelled, so it is still in progress when both operations
         // are tried.
         compactor_.Plan({.blockUntilCancelled = true});
         ASSERT_TRUE(tracking_->Demarrer("demande", false).has_value());
       },
       ErrorCode::ConcurrencyConflict},
      {"another volume of the user compacts",
       [&] {
         otherVolume.Plan({.blockUntilCancelled = true});
         // A second supervisor over the same folder but under another name stands for another
         // volume of the user.
         other = std::make_unique<suiviCompactage>(otherVolume, kRetention, nullptr, dir_.Path(),
                                                   "autre", clock_);
         ASSERT_TRUE(other->Demarrer("demande", false).has_value());
       },
       ErrorCode::LockedFile},
      {"read-only", [&] { compactor_.SetReadOnly(true); }, ErrorCode::LectureSeule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    for (const AdminOp op : {AdminOp::Compact, AdminOp::CompactDemarrer}) {
      SCOPED_TRACE(static_cast<int>(op));
      auto [payload, status] = serveCompaction(op);
      EXPECT_EQ(status, c.status);
      EXPECT_TRUE(payload.empty());
    }
    (void)tracking_->Arreter();
    // Each case undoes its obstacle so the next one meets only its own. The other supervisor has
    // to end here, while otherVolume exists: it is declared before otherVolume, which would be
    // destroyed first at the end of the test.
    other.reset();
    compactor_.SetReadOnly(false);
  }
  // The error is wrapped on purpose: the status must follow the cause, not the text.
  EXPECT_EQ(codeDemarrage(base::Errorf("x: {}", ErrCompactionInProgress)),
            ErrorCode::ConcurrencyConflict);
  // An error with no status of its own answers InternalError, and the log keeps the cause that the
  // client does not see.
  EXPECT_EQ(codeDemarrage(base::NewError("compactage.verrou: permission refusee")),
            ErrorCode::InternalError);
  EXPECT_NE(log_.Text().find("compactage non demarre: compactage.verrou: permission refusee"),
            std::string::npos);
  EXPECT_EQ(codeDemarrage(base::Error{}), ErrorCode::Success);
}

TEST_F(AdminCompactionTest, CompactDemarrerBodies) {
  struct Case {
    base::Bytes body;
    ErrorCode status;
    // Empty when the body is refused and no run may start.
    std::optional<bool> forced;
  };
  const Case cases[] = {
      {{}, ErrorCode::Success, false},
      {{0x00}, ErrorCode::Success, false},
      {{0x01}, ErrorCode::Success, true},
      {{0x02}, ErrorCode::InvalidArgument, std::nullopt},
      {{0x01, 0x00}, ErrorCode::InvalidArgument, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Hex(c.body));
    const int before = compactor_.Started();
    // Compared after a refused body: an unchanged current run proves that nothing was started.
    const std::shared_ptr<execution> last = tracking_->Courante();
    auto [payload, status] = serveCompaction(AdminOp::CompactDemarrer, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(payload.empty());
    if (!c.forced) {
      EXPECT_EQ(tracking_->Courante(), last);
      continue;
    }
    // The operation answers without waiting for its run. Without this wait the next valid body
    // could meet a run still in progress and get ConcurrencyConflict.
    WaitForEnd(*tracking_);
    // Asserted rather than expected, because the next line reads the last element of Forced.
    ASSERT_EQ(compactor_.Started(), before + 1);
    EXPECT_EQ(compactor_.Forced().back(), *c.forced);
  }
  // Three of the five bodies are valid, hence three runs.
  EXPECT_EQ(compactor_.Started(), 3);
}

TEST_F(AdminCompactionTest, StateAndStop) {
  auto state = [&] {
    auto [payload, status] = serveCompaction(AdminOp::CompactEtat);
    EXPECT_EQ(status, ErrorCode::Success);
    auto e = api::UnmarshalCompactEtatResponse(payload);
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    // A payload that does not decode has already failed the test; the default value lets the
    // remaining checks run without reading an absent result.
    return e.value_or(api::CompactEtatResponse{});
  };
  auto stop = [&] {
    auto [payload, status] = serveCompaction(AdminOp::CompactArreter);
    EXPECT_EQ(status, ErrorCode::Success);
    return payload;
  };
  // Before any run the phase is "aucun", and a stop succeeds with 0 rather than failing.
  EXPECT_EQ(state().Phase, "aucun");
  EXPECT_EQ(stop(), base::Bytes{0});

  // The plan has both a result and a block until cancelled, so the stopped run still has one
  // deletion to report.
  compactor_.Plan({.phases = {"calcul", "versions"},
                   .result = compaction::ResultatCompactage{.Supprimes = 1, .OrphelinsMotif = {}},
                   .blockUntilCancelled = true});
  ASSERT_TRUE(tracking_->Demarrer("demande", false).has_value());
  // Makes sure the compactor is really at work before the stop is sent.
  ASSERT_TRUE(compactor_.WaitStarted(1));
  // Answered once the stopped run has ended.
  EXPECT_EQ(stop(), base::Bytes{1});
  // A stopped run keeps its partial result: one block deleted, so 1 x 65,577 bytes freed.
  const api::CompactEtatResponse e = state();
  EXPECT_FALSE(e.EnCours);
  EXPECT_EQ(e.Phase, "arrete");
  EXPECT_EQ(e.Declencheur, "demande");
  EXPECT_EQ(e.Supprimes, 1u);
  EXPECT_EQ(e.OctetsLiberes, 65'577u);
  // The run has already ended, so a second stop finds nothing and answers 0.
  EXPECT_EQ(stop(), base::Bytes{0});

  // A failed automatic run defers the next one, which the state tells.
  compactor_.Plan({.result = std::nullopt, .err = base::NewError("store: panne")});
  clock_.Advance(601s);
  // This run is started by the supervisor's own examination, not by a request, which is what makes
  // its failure defer the next one.
  tracking_->Examiner(clock_.Now());
  WaitForEnd(*tracking_);
  // The manual clock has not moved since the examination, so the deferral is exactly one hour from
  // its present time.
  EXPECT_EQ(state().AutoSuspenduJusqSec, base::UnixSeconds(clock_.Now() + 1h));
}

// The daemon's stop releases a request waiting for its run: the run is
// stopped, the request answers, and its task can be joined.
TEST_F(AdminCompactionTest, TheStopReleasesAWaitingCompact) {
  compactor_.Plan({.blockUntilCancelled = true});
  // Written by the request's thread and read only after the join, so it needs no lock.
  std::optional<AdminReply> reply;
  std::thread request([&] { reply = serveCompaction(AdminOp::Compact); });
  // Stopping earlier could find no run, and the request would then wait for one that nothing
  // cancels.
  ASSERT_TRUE(compactor_.WaitStarted(1));
  EXPECT_TRUE(tracking_->Arreter());
  request.join();
  ASSERT_TRUE(reply.has_value());
  // The cancelled run ends with an error, so the client gets InternalError and the log gives the
  // cancellation as the cause.
  EXPECT_EQ(reply->second, ErrorCode::InternalError);
  EXPECT_NE(log_.Text().find("compactage refuse: context canceled"), std::string::npos)
      << log_.Text();
}

}  // namespace
}  // namespace velmorfs::velmorfsd
