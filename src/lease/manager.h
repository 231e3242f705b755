#pragma once

// Keeps alive the leases between devices that this device holds in the block
// store. The manager hands out small local handles (1, 2, 3, ... never
// reused), renews each held lease on a task of its own, tells its owner when
// a lease is lost, and releases every lease when it closes. It knows nothing
// of what the leases protect.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "lease/errors.h"
#include "store/store.h"

namespace velmorfs::lease {

// Local number of one held lease; 0 names none.
using Handle = uint64_t;

// Told of a lost lease, on that lease's renewal task, with no lock held: it
// may call Held or Release, not Close.
using LostFunc = std::function<void(Handle, const base::Error&)>;

class Manager {
 public:
  // A renewal call gets this long, whatever the caller's context.
  static constexpr base::Duration kRenewalLimit = std::chrono::seconds(5);

  // Renews every `interval` on `clock`. onLost may be empty. The store must
  // outlive the manager.
  Manager(store::LeaseStore& st, base::Duration interval, LostFunc onLost,
          base::Clock& clock = base::SystemClock());
  // Without Close: stops the renewals and makes no store call, as a crash
  // would leave the leases to lapse in the store. Joins every task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Acquires a lease on token ("exclusive" or "shared") and keeps it
  // renewed. ctx bounds only the store's acquisition call. The store's
  // refusals come back unchanged.
  [[nodiscard]] base::Result<Handle> Acquire(const base::Context& ctx, base::ByteView token,
                                             std::string_view mode);
  // Ends every renewal and releases every held lease in the store, each
  // attempted; gives the first error. Later calls do nothing.
  base::Error Close(const base::Context& ctx);
  // Whether h names a lease held now: not released, not lost, manager open.
  bool Held(Handle h) const;
  // Stops renewing the lease and releases it in the store; the lease is
  // forgotten locally whatever the store answers.
  base::Error Release(const base::Context& ctx, Handle h);

 private:
  struct held {
    std::string serverHandle;
    base::Bytes leaseToken;
    std::string mode;
    base::TimePoint expiresAt;
    base::CancelFunc stop;  // ends the renewal task
  };

  class ticker;

  void renew(Handle h, const std::string& serverHandle, ticker& tick, const base::Context& stopped);

  store::LeaseStore& st_;
  const base::Duration interval_;
  const LostFunc onLost_;
  base::Clock& clock_;

  mutable std::mutex
      mu_;  // guards leases_, next_, closed_; after every lock of the owner; no store call under it
  std::unordered_map<Handle, held> leases_ VELMORFS_GUARDED_BY(mu_);
  Handle next_ VELMORFS_GUARDED_BY(mu_) = 1;
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;

  base::TaskGroup renewals_;  // one task per held lease
  base::TaskGroup releases_;  // releases of leases granted after Close began
};

}  // namespace velmorfs::lease
