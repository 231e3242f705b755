#include "volume/quota.h"

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDelaiLecture = 15s;
// Never two attempts closer than this once read; retries while never read.
constexpr base::Duration kEcartTentatives = 5s;
constexpr base::Duration kRetentativeJamaisLu = 30s;
// Uploads alone call for a new reading only this long after the last one.
constexpr base::Duration kApresActivite = 60s;
constexpr base::Duration kEcartAvisLimite = 60s;
constexpr uint64_t kTotalParDefaut = 1'048'576;
constexpr uint64_t kPlafondLibre = uint64_t{1} << 62;

}  // namespace

bool quotaConnu(const store::Quota& q) {
  if (q.Etat.empty() || q.Etat == "illimite") return false;
  if (q.Etat == "depassement" || q.Etat == "expire") return true;
  return q.Limit > 0;
}

Capacite valeurDe(const store::Quota& q, bool lu) {
  if (!lu || !quotaConnu(q)) return {};
  uint64_t libre = 0;
  if (q.AvecLibre) {
    libre = q.Libre;
  } else if (q.Used < q.Limit) {
    libre = q.Limit - q.Used;
  }
  uint64_t total = std::max(q.Limit, q.Used);
  libre = std::min(libre, total);
  // A state that counts without figures still reports some size.
  if (total == 0) {
    total = kTotalParDefaut;
    libre = 0;
  }
  return Capacite{total, libre, true};
}

espaceQuota::espaceQuota(std::function<base::TimePoint()> maintenant)
    : maintenant_(std::move(maintenant)) {}

base::TimePoint espaceQuota::heure() const {
  return maintenant_ ? maintenant_() : base::SystemClock().Now();
}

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
  if (dernierAvisLimite_ != base::TimePoint{} && now - dernierAvisLimite_ < kEcartAvisLimite) {
    return false;
  }
  dernierAvisLimite_ = now;
  return true;
}

Capacite espaceQuota::valeur() const {
  std::scoped_lock lock(mu_);
  return valeurDe(q_, lu_ != base::TimePoint{});
}

disponibilite espaceQuota::disponible() const {
  std::scoped_lock lock(mu_);
  const Capacite c = valeurDe(q_, lu_ != base::TimePoint{});
  if (!c.Connu) return {};
  const int64_t libre = static_cast<int64_t>(std::min(c.Libre, kPlafondLibre));
  return disponibilite{q_.Etat, libre - envoyes_, true};
}

bool espaceQuota::aRafraichir(base::TimePoint now) const {
  std::scoped_lock lock(mu_);
  return aRafraichirLocked(now);
}

bool espaceQuota::aRafraichirLocked(base::TimePoint now) const {
  if (lu_ != base::TimePoint{}) {
    const bool apresTentative = now - tente_ >= kEcartTentatives;
    if (refus_ && apresTentative) return true;
    return activite_ && now - lu_ >= kApresActivite && apresTentative;
  }
  if (tente_ == base::TimePoint{}) return true;
  return now - tente_ >= kRetentativeJamaisLu;
}

base::Error espaceQuota::lire(const base::Context& ctx, store::QuotaStore& st,
                              base::ByteView conteneur) {
  bool activite = false;
  bool refus = false;
  int64_t envoyes = 0;
  {
    std::scoped_lock lock(mu_);
    tente_ = heure();
    activite = std::exchange(activite_, false);
    refus = std::exchange(refus_, false);
    envoyes = std::exchange(envoyes_, 0);
  }
  auto [limite, annuler] = base::WithTimeout(ctx, kDelaiLecture);
  base::Result<store::Quota> lu = st.ReadQuota(limite, conteneur);
  annuler();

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
  bool libre = false;
  if (!espace().enCours.compare_exchange_strong(libre, true)) return {};
  base::Error err = espace().lire(ctx, *cfg().Store, cfg().Conteneur);
  espace().enCours.store(false);
  return err;
}

void engine::EntretenirQuota(const base::Context& ctx) {
  if (cfg().Conteneur.empty() || cfg().Store == nullptr) return;
  if (!espace().aRafraichir(espace().heure())) return;
  bool libre = false;
  if (!espace().enCours.compare_exchange_strong(libre, true)) return;
  const bool lance = background().lancerTache([this, ctx](std::stop_token stop) {
    // Close does not wait out the read's time limit.
    auto [lecture, annuler] = base::WithCancel(ctx);
    std::stop_callback arret(stop, [&annuler] { annuler(); });
    (void)espace().lire(lecture, *cfg().Store, cfg().Conteneur);
    annuler();
    espace().enCours.store(false);
  });
  if (!lance) espace().enCours.store(false);
}

}  // namespace velmorfs::volume
