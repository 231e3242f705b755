#include "velmorfsd/maintenance.h"

#include <fmt/format.h>

#include "base/tasks.h"

namespace velmorfs::velmorfsd {

namespace {

class entretienVolume final : public Entretenu {
 public:
  entretienVolume(volume::Volume& v, const PorteurSuivi& porteur) : v_(v), porteur_(porteur) {}

  base::Error FlushPeriodique(const base::Context& ctx) override { return v_.FlushPeriodique(ctx); }
  void TracerCache() override { v_.TracerCache(); }
  void EntretenirQuota(const base::Context& ctx) override { v_.EntretenirQuota(ctx); }
  void ExaminerCompactage(base::TimePoint now) override {
    if (const std::shared_ptr<suiviCompactage> s = porteur_.load()) s->Examiner(now);
  }

 private:
  volume::Volume& v_;
  const PorteurSuivi& porteur_;
};

}  // namespace

std::unique_ptr<Entretenu> EntretienVolume(volume::Volume& v, const PorteurSuivi& porteur) {
  return std::make_unique<entretienVolume>(v, porteur);
}

BoucleEntretien::BoucleEntretien(const base::Context& stop, Entretenu& vol,
                                 std::function<void()> tick, LineWriter erreurs,
                                 base::Duration periode)
    : stop_(stop),
      vol_(vol),
      tick_(std::move(tick)),
      erreurs_(std::move(erreurs)),
      periode_(periode) {}

base::Error BoucleEntretien::Demarrer() {
  return base::StartThread(fil_, [this](std::stop_token) { boucle(); });
}

void BoucleEntretien::Arreter() {
  {
    std::scoped_lock lock(mu_);
    arret_ = true;
  }
  cv_.notify_all();
  if (fil_.joinable()) fil_.join();
}

uint64_t BoucleEntretien::Passes() const {
  std::scoped_lock lock(mu_);
  return passes_;
}

void BoucleEntretien::boucle() {
  base::Clock& horloge = stop_.GetClock();
  base::TimePoint prochain = horloge.Now() + periode_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (arret_ || stop_.Done()) return;
      const base::Duration attente = prochain - horloge.Now();
      if (attente > base::Duration::zero() && base::WaitFor(stop_, lock, cv_, attente, [this] {
                                                return arret_;
                                              }) != base::WaitResult::kTimeout) {
        return;
      }
      // Like a ticker: ticks missed while a pass ran are dropped.
      const base::TimePoint maintenant = horloge.Now();
      while (prochain <= maintenant) prochain += periode_;
    }
    // A pass cut short by the stop failed nothing: the daemon's final flush
    // publishes what it was publishing.
    if (base::Error err = vol_.FlushPeriodique(stop_);
        err && !(stop_.Done() && base::Is(err, base::ErrCanceled))) {
      erreurs_(fmt::format("velmorfsd: commit periodique: {}", err));
    }
    vol_.TracerCache();
    if (tick_) tick_();
    vol_.EntretenirQuota(stop_);
    vol_.ExaminerCompactage(horloge.Now());
    std::scoped_lock lock(mu_);
    ++passes_;
  }
}

}  // namespace velmorfs::velmorfsd
