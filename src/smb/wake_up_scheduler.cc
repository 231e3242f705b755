/*
 * Gathers reports into one pending wake-up and delivers it to the sessions from a task. A report
 * goes through planifierReveil, which arms the timer if none is set; the timer runs
 * launchDelivery, which starts servirReveil. muReveil_ guards the state they share and is released
 * before a session is called.
 */
#include "smb/wake_up_scheduler.h"

#include "smb/session.h"

namespace velmorfs::smb {

WakeUpScheduler::WakeUpScheduler(base::Clock& clock, Sessions sessions)
    : clock_(clock), sessions_(std::move(sessions)) {}

WakeUpScheduler::~WakeUpScheduler() { arreter(); }

void WakeUpScheduler::SignalerMutation(const Mutation& m) {
  planifierReveil([&m](reveilEnAttente& r) { r.ajouter(m); });
}

void WakeUpScheduler::ReveillerNotifications() {
  planifierReveil([](reveilEnAttente& r) { r.tout = true; });
}

void WakeUpScheduler::planifierReveil(const std::function<void(reveilEnAttente&)>& fn) {
  std::scoped_lock lock(muReveil_);
  if (suspended_) return;
  fn(reveil_);
  // minuteur_ stays set until servirReveil takes it, so reports made before then join the same
  // delivery.
  if (minuteur_ == nullptr) minuteur_ = clock_.AfterFunc(kWakeDelay, [this] { launchDelivery(); });
}

void WakeUpScheduler::launchDelivery() {
  std::scoped_lock lock(muReveil_);
  if (suspended_) return;
  if (deliveries_.Go([this](std::stop_token) { servirReveil(); })) {
    // No thread for the delivery: tried again a period later, the
    // wake-ups still waiting.
    minuteur_ = clock_.AfterFunc(kWakeDelay, [this] { launchDelivery(); });
  }
}

void WakeUpScheduler::servirReveil() {
  reveilEnAttente taken;
  std::unique_ptr<base::Timer> fini;  // released outside the lock
  {
    std::scoped_lock lock(muReveil_);
    // Wake-up and timer are taken under one lock: a report made after this finds no timer and arms
    // a new one.
    taken = std::exchange(reveil_, reveilEnAttente{});
    fini = std::move(minuteur_);
  }
  if (taken.vide()) return;
  for (const std::shared_ptr<Session>& s : sessions_()) s->reveillerSi(taken);
}

std::unique_ptr<base::Timer> WakeUpScheduler::suspend() {
  std::scoped_lock lock(muReveil_);
  suspended_ = true;
  return std::move(minuteur_);
}

void WakeUpScheduler::arreter() {
  // Suspending comes first, so that no new delivery starts while wait joins the old ones.
  if (std::unique_ptr<base::Timer> t = suspend()) t->Stop();
  wait();
}

void WakeUpScheduler::wait() { deliveries_.Wait(); }

}  // namespace velmorfs::smb
