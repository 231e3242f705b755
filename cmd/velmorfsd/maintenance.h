#pragma once

// The maintenance loop: one task that drives the volume's periodic work
// every 500 ms, from before the listeners open until the shut-down stops it
// ahead of the final publication.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "velmorfsd/compaction_supervisor.h"
#include "velmorfsd/line_writer.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

inline constexpr base::Duration kMaintenancePeriod = std::chrono::milliseconds(500);

// What one pass drives, in this order.
class Maintained {
 public:
  virtual ~Maintained() = default;
  // Publishes the pending changes when one of the volume's reasons is due.
  virtual base::Error FlushPeriodique(const base::Context& ctx) = 0;
  virtual void TracerCache() = 0;
  // Starts a background quota read when one is due.
  virtual void EntretenirQuota(const base::Context& ctx) = 0;
  // Lets the compaction supervisor, once there is one, start an automatic
  // run when one is due.
  virtual void ExamineCompaction(base::TimePoint now) = 0;
};

// The volume's periodic work, with the supervisor that `holder` holds
// once the daemon has built it. The volume and the holder must outlive it.
std::unique_ptr<Maintained> VolumeMaintenance(volume::Volume& v, const TrackerHolder& holder);

class MaintenanceLoop {
 public:
  // The loop under `stop` (whose clock times the ticks), started by
  // Demarrer. Each pass
  // runs the periodic publication (a failure is the line "velmorfsd: commit
  // periodique: <cause>" on `errors`), the cache trace, `tick` (the alert
  // detector's), the quota upkeep, then the compaction examination. The first pass runs one period
  // after the start; a pass longer than the period delays the next one,
  // and missed ticks are not made up.
  MaintenanceLoop(const base::Context& stop, Maintained& vol, std::function<void()> tick,
                  LineWriter errors, base::Duration period = kMaintenancePeriod);
  ~MaintenanceLoop() { Arreter(); }
  MaintenanceLoop(const MaintenanceLoop&) = delete;
  MaintenanceLoop& operator=(const MaintenanceLoop&) = delete;

  // Starts the loop; fails when no thread can be had for it.
  [[nodiscard]] base::Error Demarrer();
  // Asks the loop to end and waits until it has; no pass starts after it
  // returns. Safe to call twice.
  void Arreter();

  // Passes run so far.
  uint64_t Passes() const;

 private:
  void loop();

  const base::Context stop_;
  Maintained& vol_;
  const std::function<void()> tick_;
  const LineWriter errors_;
  const base::Duration period_;

  mutable std::mutex mu_;  // guards arret_ and passes_; leaf
  std::condition_variable cv_;
  bool arret_ VELMORFS_GUARDED_BY(mu_) = false;
  uint64_t passes_ VELMORFS_GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: started by Demarrer once the rest exists
};

}  // namespace velmorfs::velmorfsd
