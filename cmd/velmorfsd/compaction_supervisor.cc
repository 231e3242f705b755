/*
 * Compacts a mounted volume, one run at a time, on request or when a periodic examination finds
 * one due. Demarrer takes the user's lock, marks the run as current under mu_ and hands executer
 * to a task; executer compacts, updates the marker files, releases the lock, publishes the final
 * state, sends the notices and wakes the waiters last. Examiner picks the trigger from the quota
 * and the date of the last success, and the result of each automatic run decides when the next may
 * start. The compaction, the notices and the waits happen without mu_.
 */
#include "velmorfsd/compaction_supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/duration.h"
#include "base/log.h"
#include "store/errors.h"
#include "velmorfsd/compaction_state.h"
#include "velmorfsd/errors.h"
#include "volume/errors.h"

namespace velmorfs::velmorfsd {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kExamSpacing = 30s;
constexpr base::Duration kStartDelay = 600s;
constexpr base::Duration kMinIdle = 600s;
// Without this gap, a quota still at 80 % after a run would start another at the next examination.
constexpr base::Duration kThresholdSpacing = 1h;
// Also the ceiling of the failure back-off, the deferral after a stop, the postponement of a
// forced sweep and the gap between failure notices; changing it moves them all.
constexpr base::Duration kDay = 24h;
// A ".dernier" date further ahead than this comes from a clock set wrong.
constexpr base::Duration kClockSkew = 60s;
// An ".attente" date further ahead than this is not believed.
constexpr base::Duration kFarthestWait = 8 * kDay;

class volumeCompactor final : public compacteur {
 public:
  explicit volumeCompactor(volume::Volume& v) : v_(v), c_(v) {}
  compaction::CompactionOutcome CompacterAvec(const base::Context& ctx, base::Duration retention,
                                              compaction::OptionsCompactage options) override {
    return c_.CompacterAvec(ctx, retention, std::move(options));
  }
  base::Duration Inactivite() const override { return c_.Inactivite(); }
  bool LectureSeule() const override { return v_.LectureSeule().first; }
  std::pair<store::Quota, base::TimePoint> Quota() const override { return v_.Quota(); }

 private:
  volume::Volume& v_;
  compaction::Compaction c_;
};

// Whether `used` reaches 80 % of `limit`, without overflow.
bool thresholdReached(uint64_t used, uint64_t limit) {
  __extension__ using wide = unsigned __int128;
  // Cross-multiplied, so no division rounds: 80 of 100 compares 8000 with 8000 and holds, 79 gives
  // 7900 and does not. A limit of 0 would hold for any use, so the caller rules it out first.
  return static_cast<wide>(used) * 100 >= static_cast<wide>(limit) * 80;
}

int64_t bytesOf(int64_t blocs) { return blocs * compaction::kBytesPerBlock; }

// The counters of a result in the state.
void remplir(api::CompactEtatResponse& e, const compaction::ResultatCompactage& r) {
  e.Supprimes = static_cast<uint64_t>(r.Supprimes);
  e.Orphelins = static_cast<uint64_t>(r.Orphelins);
  e.Epargnes = static_cast<uint64_t>(r.OrphelinsEpargnes);
  e.Listes = static_cast<uint64_t>(r.OrphelinsListes);
  e.Suspensions = static_cast<uint64_t>(r.Suspensions);
  // Versions deleted and orphans set aside both count as freed: 3 and 1 make 4 blocks, 262308
  // bytes at 65577 a block.
  e.OctetsLiberes = static_cast<uint64_t>(bytesOf(r.Supprimes + r.Orphelins));
  e.Motif = r.OrphelinsMotif;
  e.Attente = attenteDe(r);
}

}  // namespace

std::unique_ptr<compacteur> VolumeCompactor(volume::Volume& v) {
  return std::make_unique<volumeCompactor>(v);
}

// The predicate lets a caller that arrives after the end return at once, and the outcome is
// copied, so several waiters can each read it.
compaction::CompactionOutcome execution::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fini_; });
  return outcome_;
}

void execution::finish(compaction::CompactionOutcome runOutcome) {
  {
    std::scoped_lock lock(mu_);
    outcome_ = std::move(runOutcome);
    fini_ = true;
  }
  cv_.notify_all();
}

api::Q3c4Attente attenteDe(const compaction::ResultatCompactage& r) {
  api::Q3c4Attente a{.RacinesParcourues = static_cast<uint64_t>(r.RacinesParcourues),
                     .BlocsMarques = static_cast<uint64_t>(r.BlocsMarques),
                     .ListeLue = r.ListeLue};
  if (r.ListeLue && r.EnAttente > 0) {
    a.EnAttente = static_cast<uint64_t>(r.EnAttente);
    a.OctetsEnAttente = static_cast<uint64_t>(bytesOf(r.EnAttente));
    a.LiberableDesSec = base::UnixSeconds(r.LiberableDes);
    a.LiberableToutSec = base::UnixSeconds(r.LiberableTout);
  }
  return a;
}

// Matches through base::Is, so a wrapped error is still recognised; anything unknown becomes
// "interne", and executer puts the full text in the log.
std::string motifErreur(const base::Error& err) {
  if (base::Is(err, volume::ErrReadOnly)) return "lecture-seule";
  if (base::Is(err, store::ErrRateCapped)) return "debit";
  // The one refusal recognised by its words: it may come from another layer.
  if (err.Text().find("chaine de versions incomplete") != std::string::npos) {
    return "chaine-incomplete";
  }
  return "interne";
}

suiviCompactage::suiviCompactage(compacteur& vol, base::Duration retention, NoticeCallback avis,
                                 std::string dossier, std::string nom, base::Clock& horloge)
    : vol_(vol),
      retention_(retention),
      avis_(std::move(avis)),
      dossier_(std::move(dossier)),
      nom_(std::move(nom)),
      horloge_(horloge),
      demarrage_(horloge.Now()) {
  etat_.Phase = "aucun";
}

suiviCompactage::~suiviCompactage() {
  (void)Arreter();
  // Arreter returns once the outcome is posted, while the task may still be leaving executer; the
  // members it uses must stay until it has.
  runs_.Wait();
}

std::string suiviCompactage::fichierDernier() const {
  return (std::filesystem::path(dossier_) / ("compactage-" + nom_ + ".dernier")).string();
}

std::string suiviCompactage::fichierAttente() const {
  return (std::filesystem::path(dossier_) / ("compactage-" + nom_ + ".attente")).string();
}

void suiviCompactage::ligne(std::string_view text) const {
  if (avis_) avis_("velmorfsd: avis compactage " + std::string(text));
}

base::Result<std::shared_ptr<execution>> suiviCompactage::Demarrer(std::string_view trigger,
                                                                   bool force) {
  if (vol_.LectureSeule()) return base::Fail(volume::ErrReadOnly);
  auto e = std::make_shared<execution>();
  base::Context ctx = base::Background(horloge_);
  std::function<void()> release;
  {
    // The test of EnCours, the lock file and the new state share one critical section, so two
    // callers cannot both start. The lock file comes before the state is overwritten: a refused
    // start leaves the last run's report intact.
    std::scoped_lock lock(mu_);
    if (etat_.EnCours) return base::Fail(ErrCompactionInProgress);
    VELMORFS_ASSIGN_OR_RETURN(release, prendreVerrou(dossier_));
    // Only Arreter cancels a run: the daemon's stop reaches it that way.
    base::CancelFunc cancel;
    std::tie(ctx, cancel) = base::WithCancel(base::Background(horloge_));
    arret_ = std::move(cancel);
    courante_ = e;
    etat_ = api::CompactEtatResponse{.EnCours = true,
                                     .Phase = "calcul",
                                     .Declencheur = std::string(trigger),
                                     .DebutSec = base::UnixSeconds(horloge_.Now())};
  }
  if (trigger == "demande") ligne(fmt::format("etat=debut declencheur={}", trigger));
  auto held = std::make_shared<std::function<void()>>(std::move(release));
  // The task gets its own copy of the trigger, a view whose text may not outlive this call.
  base::Error refused = runs_.Go([this, ctx, e, d = std::string(trigger), force,
                                  held](std::stop_token) { executer(ctx, e, d, force, *held); });
  if (!refused) return e;
  // No thread for the run: nothing started, the next examination or
  // request tries again.
  (*held)();
  {
    std::scoped_lock lock(mu_);
    etat_.EnCours = false;
    etat_.Phase = "aucun";
    courante_ = nullptr;
    arret_ = nullptr;
  }
  if (trigger == "demande") {
    ligne(fmt::format("etat=erreur declencheur={} motif={}", trigger, refused.Text()));
  }
  return base::Fail(refused);
}

compaction::CompactionOutcome suiviCompactage::Attendre(const std::shared_ptr<execution>& e) {
  if (e == nullptr) return {std::nullopt, ErrNoRun};
  return e->wait();
}

api::CompactEtatResponse suiviCompactage::Etat() const {
  const base::TimePoint now = horloge_.Now();
  std::scoped_lock lock(mu_);
  api::CompactEtatResponse e = etat_;
  e.Q3c4Rapporte = true;
  if (prochainAuto_ > now) e.AutoSuspenduJusqSec = base::UnixSeconds(prochainAuto_);
  return e;
}

std::shared_ptr<execution> suiviCompactage::Courante() const {
  std::scoped_lock lock(mu_);
  return courante_;
}

bool suiviCompactage::Arreter() {
  std::shared_ptr<execution> e;
  base::CancelFunc cancel;
  {
    std::scoped_lock lock(mu_);
    if (!etat_.EnCours || courante_ == nullptr) return false;
    e = courante_;
    cancel = arret_;
  }
  // Called and waited for without mu_: executer needs it to publish its end, and holding it here
  // would deadlock.
  cancel();
  (void)e->wait();
  return true;
}

void suiviCompactage::progression(std::string_view phase, const compaction::ResultatCompactage& r,
                                  bool& announced) {
  {
    std::scoped_lock lock(mu_);
    etat_.Phase = std::string(phase);
    remplir(etat_, r);
  }
  // One notice per stretch of throttling: suspendu, suspendu, versions, suspendu sends two.
  if (phase != "suspendu") {
    announced = false;
  } else if (!announced) {
    announced = true;
    ligne("etat=suspendu motif=debit");
  }
}

void suiviCompactage::executer(const base::Context& ctx, const std::shared_ptr<execution>& e,
                               const std::string& trigger, bool force,
                               const std::function<void()>& release) {
  // Captured by reference below, so Progression must not be called once CompacterAvec has
  // returned.
  bool announced = false;
  compaction::OptionsCompactage options{
      .ForcerOrphelins = force,
      .Progression = [this, &announced](std::string_view phase, compaction::ResultatCompactage r) {
        progression(phase, r, announced);
      }};
  compaction::CompactionOutcome runOutcome =
      vol_.CompacterAvec(ctx, retention_, std::move(options));
  // Refers into runOutcome, so it must not be read once finish has been given that outcome at the
  // end.
  const base::Error& err = runOutcome.Err;
  const std::string outcome = !err                               ? "fini"
                              : base::Is(err, base::ErrCanceled) ? "arrete"
                                                                 : "erreur";
  // Only a success moves the daily date; after an automatic stop or failure the run stays due and
  // prochainAuto_ holds it back.
  if (outcome == "fini") noterDernier(horloge_.Now());
  const bool automatic = trigger != "demande";
  suivreAttente(runOutcome.Outcome, err, force && automatic);
  // Before EnCours is cleared and the waiters wake: otherwise a new start could find the user's
  // lock still held by this finished run.
  release();

  const base::TimePoint now = horloge_.Now();
  bool announce = true;
  api::CompactEtatResponse snapshot;
  {
    std::scoped_lock lock(mu_);
    if (runOutcome.Outcome) remplir(etat_, *runOutcome.Outcome);
    etat_.EnCours = false;
    etat_.FinSec = base::UnixSeconds(now);
    etat_.Phase = outcome;
    if (outcome == "erreur") etat_.Erreur = motifErreur(err);
    if (automatic && outcome == "fini") {
      echecsAuto_ = 0;
      prochainAuto_ = {};
    } else if (automatic && outcome == "arrete") {
      prochainAuto_ = now + kDay;
    } else if (automatic) {
      // Failures in a row wait 1, 2, 4, 8 and 16 h; the sixth would give 32 h and is cut to 24.
      // The bound of 10 keeps the shift in range however long the series lasts.
      const int n = std::min(echecsAuto_, 10);
      ++echecsAuto_;
      prochainAuto_ = now + std::min<base::Duration>(kDay, std::chrono::hours(1) * (1 << n));
      announce = now - dernierAvisEchec_ >= kDay;
      if (announce) dernierAvisEchec_ = now;
    }
    // Copied because a new run may reset etat_ as soon as the lock is dropped.
    snapshot = etat_;
  }

  if (outcome == "fini") {
    base::Log(
        "compactage termine ({}) — {} supprimes, {} orphelins mis de cote, {} octets liberes, "
        "balayage : {}",
        trigger, snapshot.Supprimes, snapshot.Orphelins, snapshot.OctetsLiberes,
        motifOuFait(snapshot.Motif));
    if (!automatic || snapshot.OctetsLiberes != 0) {
      ligne(fmt::format("etat=fin declencheur={} liberes={} versions={} orphelins={} attente={}",
                        trigger, snapshot.OctetsLiberes, snapshot.Supprimes, snapshot.Orphelins,
                        snapshot.Attente.OctetsEnAttente));
    }
  } else if (outcome == "arrete") {
    base::Log("compactage arrete ({})", trigger);
    ligne(fmt::format("etat=arrete declencheur={} liberes={}", trigger, snapshot.OctetsLiberes));
  } else {
    base::Log("compactage en echec ({}) : {}", trigger, err);
    if (announce)
      ligne(fmt::format("etat=erreur declencheur={} motif={}", trigger, snapshot.Erreur));
  }
  e->finish(std::move(runOutcome));
}

void suiviCompactage::suivreAttente(const std::optional<compaction::ResultatCompactage>& res,
                                    const base::Error& err, bool forceAuto) {
  const auto keep = [this](base::TimePoint t) {
    if (base::Error e = writeDate(fichierAttente(), t)) {
      base::Log("compactage : attente de grace non gardee : {}", e);
    }
  };
  // Clean means the list was read and the sweep gave no motif, waiting means some blocks cannot be
  // freed yet; both can hold for the same run.
  const bool clean = !err && res && res->ListeLue && res->OrphelinsMotif.empty();
  const bool waiting = !err && res && res->ListeLue && res->EnAttente > 0;
  if (waiting) {
    // The dates come in store time; subtracting the offset puts them on this machine's clock, so a
    // store 90 s ahead gives a date 90 s earlier.
    keep(res->LiberableTout - res->DecalageMagasin);
  } else if (clean) {
    std::error_code ec;
    std::filesystem::remove(fichierAttente(), ec);
    if (ec) base::Log("compactage : attente de grace non retiree : {}", ec.message());
    return;
  }
  // What is left is a forced automatic sweep without a clean end. The passed date would force it
  // again at the next automatic run, so it is pushed to a day from now unless a date at least that
  // far is already kept.
  if (!forceAuto || (clean && waiting)) return;
  const base::TimePoint t = horloge_.Now() + kDay;
  const DateRead d = readDate(fichierAttente());
  if (d.readable && d.date && *d.date >= t) return;
  const std::string motif = res && !res->OrphelinsMotif.empty() ? res->OrphelinsMotif : "erreur";
  base::Log("compactage : relance du balayage sans issue ({}), reportee au {}", motif,
            rfc3339Local(t));
  keep(t);
}

// Reads the file's modification time, not its text, so touching the file moves the daily schedule.
base::TimePoint suiviCompactage::dernier(base::TimePoint now) const {
  struct stat st {};
  if (::stat(fichierDernier().c_str(), &st) != 0) return {};
  const base::TimePoint modifie = base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
                                  std::chrono::duration_cast<base::TimePoint::duration>(
                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A date from a clock set wrong would block the daily run until the clock caught up; more than
  // 60 s ahead counts as no date at all.
  if (modifie - now > kClockSkew) return {};
  return modifie;
}

void suiviCompactage::noterDernier(base::TimePoint now) const {
  const std::string chemin = fichierDernier();
  base::Error err = writeDate(chemin, now);
  if (!err) {
    const auto s =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(now).time_since_epoch().count();
    // The modification time is what dernier() reads, so it is set from the supervisor's clock
    // rather than left to the file system.
    const timespec t{.tv_sec = s / 1'000'000'000, .tv_nsec = s % 1'000'000'000};
    const timespec time[2] = {t, t};
    if (::utimensat(AT_FDCWD, chemin.c_str(), time, 0) != 0) {
      err = base::Errorf("{}: {}", chemin, std::strerror(errno));
    }
  }
  if (err) base::Log("compactage : date du dernier non gardee : {}", err);
}

// Decides whether an automatic run forces the sweep. No file means no sweep is awaited; an
// unparsable date or one over 8 days ahead counts as due, so a damaged file cannot put the sweep
// off for good.
bool suiviCompactage::attenteEchue(base::TimePoint now) const {
  const DateRead d = readDate(fichierAttente());
  if (!d.readable) return false;
  if (!d.date) return true;
  return *d.date - now > kFarthestWait || now >= *d.date;
}

void suiviCompactage::Examiner(base::TimePoint now) {
  // Turns off automatic runs only; Demarrer does not look at the retention.
  if (retention_ <= base::Duration::zero()) return;
  base::TimePoint lastThreshold;
  {
    std::scoped_lock lock(mu_);
    // A call turned away here leaves dernierExam_ alone, so frequent calls do not push the next
    // examination back. One that passes counts even if a later check stops it.
    if (now - dernierExam_ < kExamSpacing || etat_.EnCours || now < prochainAuto_) {
      return;
    }
    dernierExam_ = now;
    lastThreshold = dernierSeuil_;
  }
  if (now - demarrage_ < kStartDelay || vol_.Inactivite() < kMinIdle || vol_.LectureSeule()) {
    return;
  }
  // Only the container's manager, whose quota carries the account's
  // figures, compacts by itself.
  const auto [q, lu] = vol_.Quota();
  if (lu == base::TimePoint{} || !q.AvecDetail) return;
  std::string trigger;
  if (q.Limit != 0 && thresholdReached(q.Used, q.Limit) &&
      now - lastThreshold >= kThresholdSpacing) {
    trigger = "seuil";
  } else if (now - dernier(now) >= kDay) {
    trigger = "quotidien";
  } else {
    return;
  }
  // Called without mu_, which Demarrer takes itself. When it fails, as when another volume holds
  // the lock, dernierSeuil_ stays put and the next examination can try again.
  if (!Demarrer(trigger, attenteEchue(now))) return;
  if (trigger == "seuil") {
    std::scoped_lock lock(mu_);
    dernierSeuil_ = now;
  }
}

}  // namespace velmorfs::velmorfsd
