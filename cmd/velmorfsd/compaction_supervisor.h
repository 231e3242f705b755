#pragma once

// The compaction supervisor: at most one compaction of the mounted volume at
// a time, on request from the administration socket, or by itself when the
// quota fills up or a day has passed; the state that "compact-etat"
// reports; the marker files and the user's lock; the notices of starts,
// ends, stops, failures and throttling.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/admin_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "compaction/compaction.h"
#include "store/store.h"
#include "velmorfsd/alerts.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

// What the supervisor needs of the volume.
class compacteur {
 public:
  virtual ~compacteur() = default;
  virtual compaction::CompactionOutcome CompacterAvec(const base::Context& ctx,
                                                      base::Duration retention,
                                                      compaction::OptionsCompactage options) = 0;
  virtual base::Duration Inactivite() const = 0;
  virtual bool LectureSeule() const = 0;
  // The last quota read and when (the zero time: never).
  virtual std::pair<store::Quota, base::TimePoint> Quota() const = 0;
};

// The mounted volume's compaction. The volume must outlive it.
std::unique_ptr<compacteur> VolumeCompactor(volume::Volume& v);

// One run: its end, then its result and error.
class execution {
 public:
  // Blocks until the run's task has ended.
  compaction::CompactionOutcome wait();
  void finish(compaction::CompactionOutcome outcome);

 private:
  std::mutex mu_;  // guards the two below; leaf
  std::condition_variable cv_;
  bool fini_ VELMORFS_GUARDED_BY(mu_) = false;
  compaction::CompactionOutcome outcome_ VELMORFS_GUARDED_BY(mu_);
};

// The waiting-blocks report of a run's result.
api::Q3c4Attente attenteDe(const compaction::ResultatCompactage& r);
// The error word of a failed run: "lecture-seule", "debit",
// "chaine-incomplete" or "interne".
std::string motifErreur(const base::Error& err);
// The sweep's motif, or "fait" when it ran to its end.
inline std::string motifOuFait(std::string_view motif) {
  return motif.empty() ? "fait" : std::string(motif);
}

class suiviCompactage {
 public:
  // `vol` must outlive the supervisor; `avis` may be empty. The state
  // starts as phase "aucun", the start time is now on `horloge`.
  suiviCompactage(compacteur& vol, base::Duration retention, NoticeCallback avis,
                  std::string dossier, std::string nom, base::Clock& horloge = base::SystemClock());
  // Stops a running run and waits for its end.
  ~suiviCompactage();
  suiviCompactage(const suiviCompactage&) = delete;
  suiviCompactage& operator=(const suiviCompactage&) = delete;

  // Starts a run with the trigger ("demande", "seuil" or "quotidien") and
  // whether the orphan sweep is forced. Fails on a read-only volume (the
  // volume's error), while a run goes on (ErrCompactionInProgress) or while
  // another volume holds the user's lock (ErrOtherVolumeCompacting).
  base::Result<std::shared_ptr<execution>> Demarrer(std::string_view trigger, bool force);
  // Waits for the run's end: its result and error; ErrNoRun
  // without a run.
  compaction::CompactionOutcome Attendre(const std::shared_ptr<execution>& e);
  // A copy of the state, with the automatic runs' deferral when one holds.
  api::CompactEtatResponse Etat() const;
  // Stops the running run and waits for its end; false when none runs.
  bool Arreter();
  // The automatic trigger, called by the maintenance loop.
  void Examiner(base::TimePoint now);
  // The current or last run; null before the first.
  std::shared_ptr<execution> Courante() const;

  std::string fichierDernier() const;
  std::string fichierAttente() const;

 private:
  void executer(const base::Context& ctx, const std::shared_ptr<execution>& e,
                const std::string& trigger, bool force, const std::function<void()>& release);
  void progression(std::string_view phase, const compaction::ResultatCompactage& r,
                   bool& announced);
  // After a run: records or clears when the forced sweep is due.
  void suivreAttente(const std::optional<compaction::ResultatCompactage>& res,
                     const base::Error& err, bool forceAuto);
  // The last successful run's date (the zero time: none, or unreadable).
  base::TimePoint dernier(base::TimePoint now) const;
  bool attenteEchue(base::TimePoint now) const;
  void noterDernier(base::TimePoint now) const;
  void ligne(std::string_view text) const;

  compacteur& vol_;
  const base::Duration retention_;
  const NoticeCallback avis_;
  const std::string dossier_;
  const std::string nom_;
  base::Clock& horloge_;

  mutable std::mutex mu_;  // guards the state and the scheduling below; never held across a run,
                           // a notice or a wait
  api::CompactEtatResponse etat_ VELMORFS_GUARDED_BY(mu_);
  std::shared_ptr<execution> courante_ VELMORFS_GUARDED_BY(mu_);
  base::CancelFunc arret_ VELMORFS_GUARDED_BY(mu_);
  const base::TimePoint demarrage_;
  base::TimePoint dernierSeuil_ VELMORFS_GUARDED_BY(mu_){};
  base::TimePoint dernierExam_ VELMORFS_GUARDED_BY(mu_){};
  base::TimePoint prochainAuto_ VELMORFS_GUARDED_BY(mu_){};
  int echecsAuto_ VELMORFS_GUARDED_BY(mu_) = 0;
  base::TimePoint dernierAvisEchec_ VELMORFS_GUARDED_BY(mu_){};

  base::TaskGroup runs_;  // last: joined first
};

// Where the daemon keeps its supervisor once built: empty until then, read
// on every pass of the maintenance loop.
using TrackerHolder = std::atomic<std::shared_ptr<suiviCompactage>>;

}  // namespace velmorfs::velmorfsd
