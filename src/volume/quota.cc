/*
 * Tracks how much room the container has left between two quota readings, and decides when the
 * next reading is due. Upload results and refusals feed counters under mu_; disponible subtracts
 * the uploaded bytes from the last reading's free space, and lire takes the counters over when it
 * starts a new one. The engine methods at the end run lire either in the caller or as a background
 * task. Both must first win the enCours flag, and whoever wins it must clear it, or no later
 * reading could start.
 */
#include "volume/quota.h"

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kReadDelay = 15s;
// Never two attempts closer than this once read; retries while never read.
constexpr base::Duration kAttemptsGap = 5s;
constexpr base::Duration kRetryNeverRead = 30s;
// Uploads alone call for a new reading only this long after the last one.
constexpr base::Duration kAfterActivity = 60s;
constexpr base::Duration kLimitNoticeGap = 60s;
constexpr uint64_t kTotalDefault = 1'048'576;
// Capping at 2^62 keeps the cast to int64_t in disponible from overflowing, however large a figure
// the store reports.
constexpr uint64_t kFreeCap = uint64_t{1} << 62;

}  // namespace

bool knownQuota(const store::Quota& q) {
  if (q.Etat.empty() || q.Etat == "illimite") return false;
  if (q.Etat == "depassement" || q.Etat == "expire") return true;
  return q.Limit > 0;
}

// With Limit 1000, Used 1200 and no free figure, free stays 0 and total becomes 1200, so used
// space never exceeds the total. With Limit 100, Used 50 and a reported Libre of 300, free is cut
// to 100.
Capacity valueOf(const store::Quota& q, bool lu) {
  if (!lu || !knownQuota(q)) return {};
  uint64_t free = 0;
  if (q.AvecLibre) {
    free = q.Libre;
  } else if (q.Used < q.Limit) {
    free = q.Limit - q.Used;
  }
  uint64_t total = std::max(q.Limit, q.Used);
  free = std::min(free, total);
  // A state that counts without figures still reports some size.
  if (total == 0) {
    total = kTotalDefault;
    free = 0;
  }
  return Capacity{total, free, true};
}

espaceQuota::espaceQuota(std::function<base::TimePoint()> maintenant)
    : maintenant_(std::move(maintenant)) {}

base::TimePoint espaceQuota::heure() const {
  return maintenant_ ? maintenant_() : base::SystemClock().Now();
}

// A failed upload still counts as activity but adds no bytes; if the failure was a refusal for
// lack of space, it also makes a new reading due sooner.
void espaceQuota::noterEnvoi(const base::Error& err, int64_t octets) {
  std::scoped_lock lock(mu_);
  activite_ = true;
  if (!err) envoyes_ += octets;
  if (EstRefusPlace(err)) refus_ = true;
}

void espaceQuota::refusLocal() {
  std::scoped_lock lock(mu_);
  refus_ = true;
}

bool espaceQuota::avisLimiteDu(base::TimePoint now) {
  std::scoped_lock lock(mu_);
  // A zero time means no notice yet. After one at 100 s, a call at 159 s is refused and leaves the
  // mark alone, and one at 160 s passes.
  if (dernierAvisLimite_ != base::TimePoint{} && now - dernierAvisLimite_ < kLimitNoticeGap) {
    return false;
  }
  dernierAvisLimite_ = now;
  return true;
}

Capacity espaceQuota::valeur() const {
  std::scoped_lock lock(mu_);
  return valueOf(q_, lu_ != base::TimePoint{});
}

availability espaceQuota::disponible() const {
  std::scoped_lock lock(mu_);
  const Capacity c = valueOf(q_, lu_ != base::TimePoint{});
  if (!c.Connu) return {};
  const int64_t free = static_cast<int64_t>(std::min(c.Libre, kFreeCap));
  // With 100000 bytes free and two blocks of 65577 sent since, this gives -31154.
  return availability{q_.Etat, free - envoyes_, true};
}

bool espaceQuota::aRafraichir(base::TimePoint now) const {
  std::scoped_lock lock(mu_);
  return aRefreshLocked(now);
}

bool espaceQuota::aRefreshLocked(base::TimePoint now) const {
  if (lu_ != base::TimePoint{}) {
    // A failed reading leaves lu_ old and puts refus_ back, so only the gap counted from tente_
    // stops the next tick from trying again at once.
    const bool afterTentative = now - tente_ >= kAttemptsGap;
    if (refus_ && afterTentative) return true;
    return activite_ && now - lu_ >= kAfterActivity && afterTentative;
  }
  if (tente_ == base::TimePoint{}) return true;
  return now - tente_ >= kRetryNeverRead;
}

base::Error espaceQuota::lire(const base::Context& ctx, store::QuotaStore& st,
                              base::ByteView container) {
  bool activite = false;
  bool refus = false;
  int64_t envoyes = 0;
  {
    std::scoped_lock lock(mu_);
    // heure runs the supplied clock function while mu_ is held, so that function must not call
    // back into this object.
    tente_ = heure();
    activite = std::exchange(activite_, false);
    refus = std::exchange(refus_, false);
    // The counters are emptied before the store call so that uploads finishing during it are
    // counted afresh. If 300 bytes are taken here and 50 arrive meanwhile, a failure restores 350,
    // while a success keeps the 50.
    envoyes = std::exchange(envoyes_, 0);
  }
  auto [limit, cancel] = base::WithTimeout(ctx, kReadDelay);
  base::Result<store::Quota> lu = st.ReadQuota(limit, container);
  cancel();

  std::scoped_lock lock(mu_);
  if (!lu) {
    activite_ = activite_ || activite;
    refus_ = refus_ || refus;
    envoyes_ += envoyes;
    return lu.error();
  }
  q_ = std::move(*lu);
  lu_ = heure();
  return {};
}

std::pair<store::Quota, base::TimePoint> espaceQuota::quota() const {
  std::scoped_lock lock(mu_);
  return {q_, lu_};
}

// --- The volume's side ------------------------------------------------------------

base::Error engine::RafraichirQuota(const base::Context& ctx) {
  if (cfg().Conteneur.empty() || cfg().Store == nullptr) return {};
  bool free = false;
  // Losing the flag returns no error, so success here does not prove that a fresh reading was
  // made.
  if (!espace().enCours.compare_exchange_strong(free, true)) return {};
  base::Error err = espace().lire(ctx, *cfg().Store, cfg().Conteneur);
  espace().enCours.store(false);
  return err;
}

void engine::EntretenirQuota(const base::Context& ctx) {
  if (cfg().Conteneur.empty() || cfg().Store == nullptr) return;
  if (!espace().aRafraichir(espace().heure())) return;
  bool free = false;
  if (!espace().enCours.compare_exchange_strong(free, true)) return;
  const bool launched = background().launchTask([this, ctx](std::stop_token stop) {
    // Close does not wait out the read's time limit.
    auto [lecture, cancel] = base::WithCancel(ctx);
    // Declared after cancel, so it is destroyed first and the callback cannot use a dead cancel.
    std::stop_callback arret(stop, [&cancel] { cancel(); });
    (void)espace().lire(lecture, *cfg().Store, cfg().Conteneur);
    cancel();
    espace().enCours.store(false);
  });
  // A task that was not launched will never clear the flag, so it is cleared here.
  if (!launched) espace().enCours.store(false);
}

}  // namespace velmorfs::volume
