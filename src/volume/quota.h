#pragma once

// The volume's own view of the container's quota (`espaceQuota`): the last
// reading from the store, plus what was uploaded and refused since, so that
// writes that cannot fit are refused before they reach the store and a
// refusal brings the next reading forward. The daemon drives the readings:
// one after the mount, one on an administration request, and the upkeep on
// its maintenance tick.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmorfs::volume {

// Bytes a block occupies in the store: what each block a write touches may
// cost.
inline constexpr int64_t kBytesPerBlock = 65'577;

// The size of the file system as the front ends report it.
struct Capacity {
  uint64_t Total = 0;
  uint64_t Libre = 0;
  bool Connu = false;
};

// The free bytes still usable, allowing for the uploads since the reading.
struct availability {
  std::string etat;    // the store's state word
  int64_t octets = 0;  // below zero when more was uploaded than was free
  bool connu = false;
};

// Whether a reading says anything about the space: an empty or
// "illimite" state says nothing; "depassement" and "expire" always do;
// any other state only with a limit.
bool knownQuota(const store::Quota& q);
// Total and free bytes of one reading (never read: not known).
Capacity valueOf(const store::Quota& q, bool lu);

class espaceQuota {
 public:
  // `maintenant` gives the current time; the system clock when empty.
  explicit espaceQuota(std::function<base::TimePoint()> maintenant = {});
  espaceQuota(const espaceQuota&) = delete;
  espaceQuota& operator=(const espaceQuota&) = delete;

  base::TimePoint heure() const;

  // The result of one upload (the write queue's upload callback).
  void noterEnvoi(const base::Error& err, int64_t octets);
  // A refusal seen by the volume itself, or space freed: re-read soon.
  void refusLocal();
  // Whether a "limite-atteinte" notice may go out now (at most one per
  // 60 s); records `now` when it may.
  bool avisLimiteDu(base::TimePoint now);

  Capacity valeur() const;
  availability disponible() const;
  // Whether a reading is due at `now`.
  bool aRafraichir(base::TimePoint now) const;

  // One reading from the store, limited to 15 s. A failure keeps the
  // previous reading and gives back what was counted meanwhile.
  base::Error lire(const base::Context& ctx, store::QuotaStore& st, base::ByteView container);

  // The last reading and when it ended (zero when never read).
  std::pair<store::Quota, base::TimePoint> quota() const;

  // One reading at a time: taken by compare-and-swap from false to true.
  std::atomic<bool> enCours{false};

 private:
  bool aRefreshLocked(base::TimePoint now) const VELMORFS_REQUIRES(mu_);

  const std::function<base::TimePoint()> maintenant_;

  mutable std::mutex mu_;  // leaf: guards every field below; no store call under it
  store::Quota q_ VELMORFS_GUARDED_BY(mu_);
  base::TimePoint lu_ VELMORFS_GUARDED_BY(mu_){};
  base::TimePoint tente_ VELMORFS_GUARDED_BY(mu_){};
  bool activite_ VELMORFS_GUARDED_BY(mu_) = false;
  bool refus_ VELMORFS_GUARDED_BY(mu_) = false;
  base::TimePoint dernierAvisLimite_ VELMORFS_GUARDED_BY(mu_){};
  int64_t envoyes_ VELMORFS_GUARDED_BY(mu_) = 0;
};

}  // namespace velmorfs::volume
