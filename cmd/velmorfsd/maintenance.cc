/*
 * Drives a volume's periodic upkeep from one thread, through an interface that a small adapter
 * implements by forwarding to the volume and the compaction supervisor. The loop sleeps on a
 * condition variable until the next tick, then runs the pass with its mutex released. It ends when
 * its own flag is set or the stop context is done.
 */
#include "velmorfsd/maintenance.h"

#include <fmt/format.h>

#include "base/tasks.h"

namespace velmorfs::velmorfsd {

namespace {

class volumeMaintenance final : public Maintained {
 public:
  volumeMaintenance(volume::Volume& v, const TrackerHolder& holder) : v_(v), holder_(holder) {}

  base::Error FlushPeriodique(const base::Context& ctx) override { return v_.FlushPeriodique(ctx); }
  void TracerCache() override { v_.TracerCache(); }
  void EntretenirQuota(const base::Context& ctx) override { v_.EntretenirQuota(ctx); }
  void ExamineCompaction(base::TimePoint now) override {
    // The local shared_ptr keeps the supervisor alive through the call; while the holder is empty,
    // the examination does nothing.
    if (const std::shared_ptr<suiviCompactage> s = holder_.load()) s->Examiner(now);
  }

 private:
  volume::Volume& v_;
  const TrackerHolder& holder_;
};

}  // namespace

std::unique_ptr<Maintained> VolumeMaintenance(volume::Volume& v, const TrackerHolder& holder) {
  return std::make_unique<volumeMaintenance>(v, holder);
}

MaintenanceLoop::MaintenanceLoop(const base::Context& stop, Maintained& vol,
                                 std::function<void()> tick, LineWriter errors,
                                 base::Duration period)
    : stop_(stop), vol_(vol), tick_(std::move(tick)), errors_(std::move(errors)), period_(period) {}

base::Error MaintenanceLoop::Demarrer() {
  // The loop ignores the stop token, so only arret_ or the stop context ends it.
  return base::StartThread(thread_, [this](std::stop_token) { loop(); });
}

void MaintenanceLoop::Arreter() {
  {
    std::scoped_lock lock(mu_);
    // Set under mu_, so the loop cannot miss the wake-up between testing the flag and sleeping.
    arret_ = true;
  }
  cv_.notify_all();
  // Joined with mu_ released, since the loop needs it to finish.
  if (thread_.joinable()) thread_.join();
}

uint64_t MaintenanceLoop::Passes() const {
  std::scoped_lock lock(mu_);
  return passes_;
}

void MaintenanceLoop::loop() {
  base::Clock& horloge = stop_.GetClock();
  // The period must be above zero, or the catch-up below would never end. With 500 ms, a pass
  // starting at 1600 ms moves the next tick from 500 to 2000.
  base::TimePoint next = horloge.Now() + period_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (arret_ || stop_.Done()) return;
      const base::Duration waiting = next - horloge.Now();
      if (waiting > base::Duration::zero() && base::WaitFor(stop_, lock, cv_, waiting, [this] {
                                                return arret_;
                                              }) != base::WaitResult::kTimeout) {
        return;
      }
      // Like a ticker: ticks missed while a pass ran are dropped.
      const base::TimePoint maintenant = horloge.Now();
      while (next <= maintenant) next += period_;
    }
    // A pass cut short by the stop failed nothing: the daemon's final flush
    // publishes what it was publishing.
    if (base::Error err = vol_.FlushPeriodique(stop_);
        err && !(stop_.Done() && base::Is(err, base::ErrCanceled))) {
      errors_(fmt::format("velmorfsd: commit periodique: {}", err));
    }
    vol_.TracerCache();
    if (tick_) tick_();
    vol_.EntretenirQuota(stop_);
    vol_.ExamineCompaction(horloge.Now());
    // Counted only once the whole pass has run.
    std::scoped_lock lock(mu_);
    ++passes_;
  }
}

}  // namespace velmorfs::velmorfsd
