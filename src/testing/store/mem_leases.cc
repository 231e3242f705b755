/*
 * Grants, renews and ends leases kept in one map by grant number, under a single mutex. A handle
 * is that number behind a fixed prefix, and Renew and Release parse it back to find the entry. No
 * timer runs: Acquire and Renew first erase what has lapsed on the clock, while Count and Holders
 * skip lapsed entries without erasing them.
 */
#include "testing/store/mem_leases.h"

#include <charconv>

#include "store/errors.h"

namespace velmorfs::testing {
namespace {

constexpr std::string_view kHandlePrefix = "bail-";

// Handles are valid path segments, as the service issues them.
std::string handleText(uint64_t n) { return std::string(kHandlePrefix) + std::to_string(n); }

// Turns "bail-12" into 12. A missing prefix, no digits, trailing characters as in "bail-12x" or a
// number too large for 64 bits gives nullopt, which callers treat as an unknown handle.
std::optional<uint64_t> handleNumber(std::string_view handle) {
  if (!handle.starts_with(kHandlePrefix)) return std::nullopt;
  handle.remove_prefix(kHandlePrefix.size());
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(handle.data(), handle.data() + handle.size(), n);
  if (ec != std::errc() || end != handle.data() + handle.size()) return std::nullopt;
  return n;
}

}  // namespace

void MemLeases::SetClock(base::Clock& clock) {
  std::scoped_lock lock(mu_);
  clock_ = &clock;
}

void MemLeases::SetDuration(base::Duration d) {
  std::scoped_lock lock(mu_);
  duration_ = d;
}

void MemLeases::SetCap(base::ByteView holder, std::optional<size_t> cap) {
  std::scoped_lock lock(mu_);
  const base::Bytes key(holder.begin(), holder.end());
  if (cap) {
    caps_[key] = *cap;
  } else {
    caps_.erase(key);
  }
}

void MemLeases::dropLapsedLocked() {
  const base::TimePoint now = clock_->Now();
  // A lease is already lapsed at its expiry instant; the `>` in Count and Holders must keep
  // agreeing with this `<=`.
  std::erase_if(leases_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
}

size_t MemLeases::countOfLocked(base::ByteView holder) const {
  size_t n = 0;
  for (const auto& [number, l] : leases_) n += std::ranges::equal(l.holder, holder) ? 1 : 0;
  return n;
}

base::Result<store::Lease> MemLeases::Acquire(base::ByteView holder, base::ByteView token,
                                              std::string_view mode) {
  if (mode != "shared" && mode != "exclusive") {
    return base::Fail(base::Errorf("store: mode de bail {}", base::Quote(mode)));
  }
  if (token.empty()) return base::Fail(base::NewError("store: jeton de bail vide"));
  std::scoped_lock lock(mu_);
  dropLapsedLocked();
  for (const auto& [number, l] : leases_) {
    // Only another holder's lease on the same token can conflict. This runs before the cap check,
    // so a holder at its cap asking for a held token gets ErrLeaseHeld.
    if (!std::ranges::equal(l.token, token) || std::ranges::equal(l.holder, holder)) continue;
    if (mode == "shared" && l.mode == "shared") continue;
    return base::Fail(store::ErrLeaseHeld);
  }
  // Lapsed leases were dropped above and do not use up the cap. With a cap of 1 and one live
  // lease, 1 >= 1 refuses; a cap of 0 refuses every new lease.
  if (const auto cap = caps_.find(base::Bytes(holder.begin(), holder.end()));
      cap != caps_.end() && countOfLocked(holder) >= cap->second) {
    return base::Fail(store::ErrTooManyLeases);
  }
  // Numbers only go up, so the handle of an ended lease does not come to name a later one.
  const uint64_t number = next_++;
  // The protocol counts in whole seconds.
  const base::TimePoint expiresAt =
      std::chrono::floor<std::chrono::seconds>(clock_->Now() + duration_);
  leases_.emplace(number,
                  lease{base::Bytes(holder.begin(), holder.end()),
                        base::Bytes(token.begin(), token.end()), std::string(mode), expiresAt});
  return store::Lease{handleText(number), expiresAt};
}

base::Result<store::Lease> MemLeases::Renew(std::string_view handle) {
  std::scoped_lock lock(mu_);
  dropLapsedLocked();
  const std::optional<uint64_t> number = handleNumber(handle);
  const auto it = number ? leases_.find(*number) : leases_.end();
  if (it == leases_.end()) return base::Fail(store::ErrLeaseLost);
  // Counted from now, not from the old expiry, and rounded down as at the grant: renewing at 20.7
  // s for 30 s gives 50 s.
  it->second.expiresAt = std::chrono::floor<std::chrono::seconds>(clock_->Now() + duration_);
  return store::Lease{std::string(handle), it->second.expiresAt};
}

void MemLeases::Release(std::string_view handle) {
  std::scoped_lock lock(mu_);
  if (const std::optional<uint64_t> number = handleNumber(handle)) leases_.erase(*number);
}

size_t MemLeases::Count() const {
  std::scoped_lock lock(mu_);
  const base::TimePoint now = clock_->Now();
  size_t n = 0;
  for (const auto& [number, l] : leases_) n += l.expiresAt > now ? 1 : 0;
  return n;
}

std::vector<base::Bytes> MemLeases::Holders(base::ByteView token) const {
  std::scoped_lock lock(mu_);
  const base::TimePoint now = clock_->Now();
  std::vector<base::Bytes> out;
  for (const auto& [number, l] : leases_) {
    if (l.expiresAt > now && std::ranges::equal(l.token, token)) out.push_back(l.holder);
  }
  return out;
}

}  // namespace velmorfs::testing
