/*
 * Keeps each id's latest time in `vus` and the arrivals in `file`; a queued entry counts only
 * while its time equals the one in `vus`, so superseded entries are discarded at the head.
 */
#include "alerte/tracker.h"

#include <chrono>

namespace velmorfs::alerte {

bool suivi::noter(uint64_t id, base::TimePoint t) {
  auto it = vus.find(id);
  const bool fresh = it == vus.end();
  // A time before the recorded one is no repeat: it is recorded and becomes the id's time.
  if (!fresh && t >= it->second && t - it->second < std::chrono::seconds(1)) return false;
  vus[id] = t;
  file.push_back({id, t});
  while (vus.size() > kMaxTracked && !file.empty()) retirerTete();
  return fresh;
}

void suivi::retirerTete() {
  // Copied, as pop_front destroys the element.
  const occurrence tete = file.front();
  file.pop_front();
  auto it = vus.find(tete.id);
  // Only the id's latest occurrence takes it out of the tracker.
  if (it != vus.end() && it->second == tete.t) vus.erase(it);
}

void suivi::elaguer(base::TimePoint limit) {
  while (!file.empty() && file.front().t < limit) retirerTete();
}

std::optional<base::TimePoint> suivi::plusAncien() {
  while (!file.empty()) {
    const occurrence& tete = file.front();
    auto it = vus.find(tete.id);
    if (it != vus.end() && it->second == tete.t) return tete.t;
    file.pop_front();
  }
  return std::nullopt;
}

std::optional<base::TimePoint> suivi::time(uint64_t id) const {
  auto it = vus.find(id);
  if (it == vus.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmorfs::alerte
