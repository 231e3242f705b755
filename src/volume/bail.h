#pragma once

// The node leases of a volume: the lease of a NodeID is an exclusive lease
// on a token that every device of the container derives alike from the
// container salt and the NodeID, so two devices writing one file ask the
// store for the same lease. Concurrent acquisitions of one node make one
// store call; a lease that no open counts any more is released after a
// delay; a lease lost while an open counts its node is taken again in the
// background.
//
// Lock order: the volume's write lock may be held when muBaux is taken,
// never the reverse. No store call and no call into the lease manager's
// store operations is made under muBaux; release timers and the loss
// callback hand their work to tasks that take it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"
#include "lease/manager.h"
#include "store/store.h"

namespace velmorfs::volume {

// A node's lease refused: "%w: %w" of ErrDocumentOpenElsewhere (the cause
// is store::ErrLeaseHeld) or ErrUnavailableExclusion, and the cause.
base::Error exclusionRefusal(const base::Error& cause);

class nodeLeases {
 public:
  // Renewal interval of the lease manager.
  static constexpr base::Duration kRenewal = std::chrono::seconds(10);
  // A node that no open counts keeps its lease this long.
  static constexpr base::Duration kReleaseDelay = std::chrono::seconds(10);
  static constexpr base::Duration kReleaseLimit = std::chrono::seconds(5);
  static constexpr base::Duration kReacquireLimit = std::chrono::seconds(10);

  // `nombreARendre` counts the nodes added to aRendre since the last
  // publication; the publication thresholds read it.
  nodeLeases(base::Clock& clock, std::atomic<int32_t>& nombreARendre);
  // Without fermer (a crash): stops the timers and joins every task; the
  // leases still held lapse in the store.
  ~nodeLeases();
  nodeLeases(const nodeLeases&) = delete;
  nodeLeases& operator=(const nodeLeases&) = delete;

  // Builds the lease manager over the store's lease operations (a store
  // without leases refuses every acquisition). The suite and the salt, from
  // which tokens are derived, must outlive this object. Until then every
  // operation answers as for a volume without leases.
  void initBaux(store::LeaseStore& st, const crypto::Suite& suite, base::ByteView salt);

  // Holds the node's lease without counting an open: released 10 s after
  // the last call unless an open counts the node meanwhile. Without a lease
  // manager: "volume: gestionnaire de baux absent".
  base::Error AcquerirBail(const base::Context& ctx, uint64_t nodeID);
  // This device holds the node's lease and the manager still holds it.
  bool BailDetenu(uint64_t nodeID);
  // Schedules the release of the node's lease when no open counts it.
  void RelacherBail(uint64_t nodeID);
  // Marks the leases closed, stops every release timer, releases every
  // held lease through the manager (the first error is returned) and joins
  // the background work. Later calls do nothing.
  base::Error fermer(const base::Context& ctx);

  // Holds the node's lease, counting one open when `count`.
  base::Error acquerir(const base::Context& ctx, uint64_t nodeID, bool count);

  // --- Takes: opens for writing counted on a node (prise.cc). Each take
  // that Prendre counts, or that OuvrirEnEcriture reports, is given back
  // once, by Rendre or RendreApresPublication. ---
  bool present() const { return baux != nullptr; }
  // Holds the node's lease counting one take. A failure wraps
  // ErrDocumentOpenElsewhere (another device holds the node) or
  // ErrUnavailableExclusion, and then the cause.
  base::Error Prendre(const base::Context& ctx, uint64_t nodeID);
  // Prendre, except that a store without leases, or at its cap, opens the
  // node without exclusion: not taken, no error.
  base::Result<bool> OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID);
  // Gives one take back; the last one releases the lease at once
  // (`immediate`) or after the delay.
  void Rendre(uint64_t nodeID, bool immediate);
  // Gives one take back after a close: the lease goes at once, or, when the
  // node has a change awaiting publication (`enAttente`), right after the
  // next publication and 30 s later at the latest.
  void RendreApresPublication(uint64_t nodeID, bool enAttente);
  // After a publication: the releases that waited for it fall due now.
  void rendrePrisesPubliees();
  // Succeeds when no other device holds the node; leaves its lease here for
  // the delay when it had to take it.
  base::Error VerifierLibre(const base::Context& ctx, uint64_t nodeID);
  // Whether writes through a take of the node may go on.
  bool PriseValide(uint64_t nodeID);

 private:
  struct releaseEntry {
    uint64_t arming = 0;       // which arming of the timer is the current one
    lease::Handle handle = 0;  // the lease held when the timer was made
    std::unique_ptr<base::Timer> timer;
  };
  // Closed when an acquisition ends, successful or not.
  struct signal {
    bool closed = false;
  };

  base::Result<lease::Handle> demanderBail(const base::Context& ctx, uint64_t nodeID);
  void compterLocked(uint64_t nodeID) VELMORFS_REQUIRES(muBaux);
  void borneSansPriseLocked(uint64_t nodeID) VELMORFS_REQUIRES(muBaux);
  void programmerLiberationLocked(uint64_t nodeID) VELMORFS_REQUIRES(muBaux);
  void programmerLiberationDansLocked(uint64_t nodeID, base::Duration delay)
      VELMORFS_REQUIRES(muBaux);
  void forgetReleaseLocked(uint64_t nodeID) VELMORFS_REQUIRES(muBaux);
  void releaseDue(uint64_t nodeID, uint64_t arming);
  // Releases a lease taken out of the maps, logging a failure.
  void release(lease::Handle h, base::Duration limit);
  void lost(lease::Handle h, const base::Error& err);
  void reprendreBail(uint64_t nodeID);
  // Starts fn on a task of this object, unless closed.
  void start(std::function<void()> fn);
  int64_t takesLocked(uint64_t nodeID) const VELMORFS_REQUIRES(muBaux);

  base::Clock& clock_;
  // Set once by initBaux, while mounting, before the volume is shared.
  const crypto::Suite* suite_ = nullptr;
  base::ByteView salt_;
  std::unique_ptr<lease::Manager> baux;

  std::mutex muBaux;                         // after the volume's write lock; guards the maps below
  std::condition_variable acquisitionEnded;  // some signal of `acquisitions` closed
  std::unordered_map<uint64_t, lease::Handle> bauxParNode VELMORFS_GUARDED_BY(muBaux);
  std::unordered_map<lease::Handle, uint64_t> nodeParBail VELMORFS_GUARDED_BY(muBaux);
  // Opens counted on the node.
  std::unordered_map<uint64_t, int64_t> prises VELMORFS_GUARDED_BY(muBaux);
  std::unordered_map<uint64_t, std::shared_ptr<signal>> acquisitions VELMORFS_GUARDED_BY(muBaux);
  // Releases waiting for the next publication.
  std::set<uint64_t> aRendre VELMORFS_GUARDED_BY(muBaux);
  // The volume's count of aRendre, an atomic it reads without muBaux.
  std::atomic<int32_t>& nombreARendre;
  std::unordered_map<uint64_t, releaseEntry> liberations VELMORFS_GUARDED_BY(muBaux);
  uint64_t armings_ VELMORFS_GUARDED_BY(muBaux) = 0;

  std::atomic<bool> ferme{false};
  std::mutex tasksMu_;  // leaf: orders starting tasks with closing
  bool tasksClosed_ VELMORFS_GUARDED_BY(tasksMu_) = false;
  base::TaskGroup tasks_;  // release timers' work and re-acquisitions
};

}  // namespace velmorfs::volume
