#include "velmorfsd/maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "testing/temp_dir.h"
#include "testing/volume/volume_fixture.h"
#include "velmorfsd/compaction_supervisor_test.h"

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;

const base::Error ErrRefusal = base::NewError("store: quota depasse");

// Records the calls of each pass, in order.
class RecordingMaintained final : public Maintained {
 public:
  base::Error FlushPeriodique(const base::Context& ctx) override {
    note("flush", ctx);
    std::function<void()> stop;
    {
      std::scoped_lock lock(mu_);
      if (refusal_) return ErrRefusal;
      stop = std::move(stopDuring_);
    }
    if (!stop) return base::Error();
    // The stop arrives while the publication runs, which then gives up.
    stop();
    return base::Errorf("volume: publication: {}", ctx.Err());
  }
  void TracerCache() override { note("trace", base::Background()); }
  void EntretenirQuota(const base::Context& ctx) override { note("quota", ctx); }
  void ExamineCompaction(base::TimePoint) override { note("examen", base::Background()); }
  void Tick() { note("tick", base::Background()); }

  void Refuse(bool r) {
    std::scoped_lock lock(mu_);
    refusal_ = r;
  }
  // The next flush calls `stop` and fails as a cancelled publication does.
  void StopDuringFlush(std::function<void()> stop) {
    std::scoped_lock lock(mu_);
    stopDuring_ = std::move(stop);
  }
  // Waits until `n` calls are recorded (at most two seconds).
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<std::string> Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // Whether every call that takes a context got the stop context.
  bool StopContext() {
    std::scoped_lock lock(mu_);
    return stopContext_;
  }

 private:
  void note(const char* call, const base::Context& ctx) {
    {
      std::scoped_lock lock(mu_);
      calls_.emplace_back(call);
      if ((std::string(call) == "flush" || std::string(call) == "quota") &&
          ctx.Value<int>() == nullptr) {
        stopContext_ = false;
      }
    }
    cv_.notify_all();
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::string> calls_ VELMORFS_GUARDED_BY(mu_);
  bool refusal_ VELMORFS_GUARDED_BY(mu_) = false;
  std::function<void()> stopDuring_ VELMORFS_GUARDED_BY(mu_);
  bool stopContext_ VELMORFS_GUARDED_BY(mu_) = true;
};

class MaintenanceLoopTest : public ::testing::Test {
 protected:
  MaintenanceLoopTest() {
    // A value only the stop context carries, to recognise it.
    std::tie(stop_, cancel_) = base::WithCancel(base::WithValue(base::Background(clock_), 1));
  }

  std::unique_ptr<MaintenanceLoop> start() {
    auto b = std::make_unique<MaintenanceLoop>(
        stop_, vol_, [this] { vol_.Tick(); },
        [this](std::string_view l) {
          std::scoped_lock lock(mu_);
          errors_.emplace_back(l);
        });
    EXPECT_FALSE(b->Demarrer());
    EXPECT_TRUE(clock_.WaitForPending(1));
    return b;
  }
  // Moves time on once the loop waits again.
  void advance(base::Duration d) {
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(d);
  }
  std::vector<std::string> errors() {
    std::scoped_lock lock(mu_);
    return errors_;
  }

  base::ManualClock clock_;
  base::Context stop_ = base::Background();
  base::CancelFunc cancel_;
  RecordingMaintained vol_;
  std::mutex mu_;  // guards errors_
  std::vector<std::string> errors_ VELMORFS_GUARDED_BY(mu_);
};

TEST_F(MaintenanceLoopTest, OnePassEveryPeriodInOrder) {
  auto b = start();
  clock_.Advance(499ms);
  EXPECT_TRUE(vol_.Calls().empty());
  clock_.Advance(1ms);
  const std::vector<std::string> un = {"flush", "trace", "tick", "quota", "examen"};
  EXPECT_EQ(vol_.Await(5), un);
  advance(500ms);
  EXPECT_EQ(vol_.Await(10).size(), 10u);
  b->Arreter();
  EXPECT_EQ(b->Passes(), 2u);
  EXPECT_TRUE(vol_.StopContext());
  EXPECT_TRUE(errors().empty());
}

TEST_F(MaintenanceLoopTest, AFailedPublicationIsALineAndThePassGoesOn) {
  vol_.Refuse(true);
  auto b = start();
  clock_.Advance(500ms);
  EXPECT_EQ(vol_.Await(5), (std::vector<std::string>{"flush", "trace", "tick", "quota", "examen"}));
  advance(500ms);
  vol_.Await(10);
  b->Arreter();
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"velmorfsd: commit periodique: store: quota depasse",
                                      "velmorfsd: commit periodique: store: quota depasse"}));
}

TEST_F(MaintenanceLoopTest, APublicationCutShortByTheStopIsNoFailure) {
  vol_.StopDuringFlush([this] { cancel_(); });
  auto b = start();
  clock_.Advance(500ms);
  vol_.Await(1);
  b->Arreter();
  EXPECT_EQ(vol_.Calls().front(), "flush");
  EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(MaintenanceLoopTest, MissedTicksAreNotMadeUp) {
  auto b = start();
  clock_.Advance(1600ms);
  vol_.Await(5);
  // The next tick is at 2 s on the schedule, not 500 ms after the pass.
  advance(399ms);
  EXPECT_EQ(vol_.Calls().size(), 5u);
  clock_.Advance(1ms);
  EXPECT_EQ(vol_.Await(10).size(), 10u);
  b->Arreter();
  EXPECT_EQ(b->Passes(), 2u);
}

TEST_F(MaintenanceLoopTest, NoPassAfterTheStop) {
  auto b = start();
  cancel_();
  // The loop leaves without waiting for a tick; Arreter then only joins.
  b->Arreter();
  clock_.Advance(5s);
  EXPECT_TRUE(vol_.Calls().empty());
  EXPECT_EQ(b->Passes(), 0u);
}

TEST_F(MaintenanceLoopTest, ArreterEndsAWaitingLoop) {
  auto b = start();
  b->Arreter();
  b->Arreter();
  clock_.Advance(1s);
  EXPECT_TRUE(vol_.Calls().empty());
}

// The volume's pass examines compaction only once the daemon has put its
// supervisor in the holder.
TEST(VolumeMaintenance, ExaminesTheSupervisorOnceHeld) {
  testing::VolumeFixture f;
  std::shared_ptr<volume::Volume> v = f.Mount();
  TrackerHolder holder;
  std::unique_ptr<Maintained> e = VolumeMaintenance(*v, holder);
  base::ManualClock clock;
  testing::TempDir dir("entretien");
  FakeCompactor compactor;
  auto s = std::make_shared<suiviCompactage>(compactor, std::chrono::hours(24 * 30), nullptr,
                                             dir.Path(), "v", clock);
  clock.Advance(601s);
  e->ExamineCompaction(clock.Now());
  EXPECT_EQ(s->Courante(), nullptr);
  holder.store(s);
  e->ExamineCompaction(clock.Now());
  ASSERT_NE(s->Courante(), nullptr);
  EXPECT_EQ(WaitForEnd(*s).Declencheur, "quotidien");
  EXPECT_EQ(compactor.Started(), 1);
  (void)v->Close(base::Background());
}

}  // namespace
}  // namespace velmorfs::velmorfsd
