#pragma once

// The leases of an in-memory store, shared by every device's view of it
// (MemDevice). As the block store service does: a token leased by one
// holder is refused to every other (ErrLeaseHeld) unless both leases are
// shared, a holder at its cap is refused (ErrTooManyLeases), a lease lapses
// unless renewed before its expiry, renewing an unknown or lapsed handle
// fails with ErrLeaseLost, and releasing one succeeds.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmorfs::testing {

class MemLeases {
 public:
  static constexpr base::Duration kDefaultDuration = std::chrono::seconds(30);

  // Expiries are read on this clock (the system clock until set).
  void SetClock(base::Clock& clock);
  // How long a grant or a renewal lasts.
  void SetDuration(base::Duration d);
  // A holder holding `cap` live leases is refused more; nullopt lifts the
  // cap.
  void SetCap(base::ByteView holder, std::optional<size_t> cap);

  base::Result<store::Lease> Acquire(base::ByteView holder, base::ByteView token,
                                     std::string_view mode);
  base::Result<store::Lease> Renew(std::string_view handle);
  void Release(std::string_view handle);

  // Looks. Live leases only: a lapsed lease is gone.
  size_t Count() const;
  // The holders of the live leases on token, in handle order.
  std::vector<base::Bytes> Holders(base::ByteView token) const;

 private:
  struct lease {
    base::Bytes holder;
    base::Bytes token;
    std::string mode;
    base::TimePoint expiresAt;
  };

  void dropLapsedLocked() VELMORFS_REQUIRES(mu_);
  size_t countOfLocked(base::ByteView holder) const VELMORFS_REQUIRES(mu_);

  mutable std::mutex mu_;  // guards every member below; leaf
  base::Clock* clock_ VELMORFS_GUARDED_BY(mu_) = &base::SystemClock();
  base::Duration duration_ VELMORFS_GUARDED_BY(mu_) = kDefaultDuration;
  std::map<base::Bytes, size_t> caps_ VELMORFS_GUARDED_BY(mu_);
  // By handle number, so looks list leases in grant order.
  std::map<uint64_t, lease> leases_ VELMORFS_GUARDED_BY(mu_);
  uint64_t next_ VELMORFS_GUARDED_BY(mu_) = 1;
};

}  // namespace velmorfs::testing
