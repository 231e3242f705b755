#include "lease/manager.h"

#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "store/errors.h"

namespace velmorfs::lease {

// Ticks every `interval` from its start on the clock. Ticks that come while
// nobody waits collapse into one, so a slow renewal is followed by at most
// one catch-up. The timer is armed from the clock's own thread, so a tick is
// never missed however the waiter is scheduled.
class Manager::ticker {
 public:
  ticker(base::Clock& clock, base::Duration interval)
      : state_(std::make_shared<state>(clock, interval)) {
    state_->arm(state_);
  }
  ~ticker() { state_->stop(); }
  ticker(const ticker&) = delete;
  ticker& operator=(const ticker&) = delete;

  // False once the context has ended, even with a tick pending.
  bool Wait(const base::Context& stopped) {
    std::unique_lock lock(state_->mu);
    const base::WaitResult r = base::WaitFor(stopped, lock, state_->ticked, base::Duration(-1),
                                             [&] { return state_->pending; });
    // A tick and the end may come together: the end wins.
    if (r != base::WaitResult::kCondition || stopped.Done()) return false;
    state_->pending = false;
    return true;
  }

 private:
  // Shared with the timer's callback, which may run while the ticker goes.
  struct state {
    state(base::Clock& c, base::Duration i) : clock(c), interval(i), next(c.Now() + i) {}

    // With mu held, or before the ticker is shared.
    void arm(const std::shared_ptr<state>& self) {
      timer = clock.AfterFunc(next - clock.Now(), [weak = std::weak_ptr<state>(self)] {
        if (auto s = weak.lock()) s->fire(s);
      });
    }
    void fire(const std::shared_ptr<state>& self) {
      std::unique_ptr<base::Timer> spent;
      {
        std::scoped_lock lock(mu);
        if (stopped) return;
        pending = true;
        // Ticks missed while the clock's thread was late are not made up.
        const base::TimePoint now = clock.Now();
        next += interval;
        while (next <= now) next += interval;
        spent = std::move(timer);
        arm(self);
      }
      ticked.notify_all();
    }
    void stop() {
      std::unique_ptr<base::Timer> t;
      {
        std::scoped_lock lock(mu);
        stopped = true;
        t = std::move(timer);
      }
      if (t) t->Stop();
    }

    base::Clock& clock;
    const base::Duration interval;
    std::mutex mu;  // guards everything below; only the clock's own lock is taken inside
    std::condition_variable ticked;
    base::TimePoint next VELMORFS_GUARDED_BY(mu);
    std::unique_ptr<base::Timer> timer VELMORFS_GUARDED_BY(mu);
    bool pending VELMORFS_GUARDED_BY(mu) = false;
    bool stopped VELMORFS_GUARDED_BY(mu) = false;
  };

  std::shared_ptr<state> state_;
};

Manager::Manager(store::LeaseStore& st, base::Duration interval, LostFunc onLost,
                 base::Clock& clock)
    : st_(st), interval_(interval), onLost_(std::move(onLost)), clock_(clock) {}

Manager::~Manager() {
  // No store call: the leases still held lapse in the store.
  renewals_.RequestStop();
  renewals_.Wait();
  releases_.Wait();
}

base::Result<Handle> Manager::Acquire(const base::Context& ctx, base::ByteView token,
                                      std::string_view mode) {
  {
    std::scoped_lock lock(mu_);
    if (closed_) return base::Fail(ErrStoppedManager);
  }
  VELMORFS_ASSIGN_OR_RETURN(store::Lease granted, st_.AcquireLease(ctx, token, mode));

  std::unique_lock lock(mu_);
  if (closed_) {
    // Close has already released everything it knew of: this one too must go.
    base::Error refused = releases_.Go([this, handle = granted.Handle](std::stop_token) {
      (void)st_.ReleaseLease(base::Background(clock_), handle);
    });
    lock.unlock();
    // Without a thread, released here.
    if (refused) (void)st_.ReleaseLease(base::Background(clock_), granted.Handle);
    return base::Fail(ErrStoppedManager);
  }
  const Handle h = next_++;
  auto [stopped, stop] = base::WithCancel(base::Background(clock_));
  leases_.emplace(h, held{granted.Handle, base::Bytes(token.begin(), token.end()),
                          std::string(mode), granted.ExpiresAt, stop});
  // Started here, so the first renewal comes one interval after the grant
  // however late the task begins.
  auto tick = std::make_shared<ticker>(clock_, interval_);
  base::Error refused =
      renewals_.Go([this, h, serverHandle = granted.Handle, tick, stopped = std::move(stopped),
                    stop = std::move(stop)](std::stop_token st) {
        std::stop_callback onStop(st, stop);
        renew(h, serverHandle, *tick, stopped);
      });
  if (!refused) return h;
  // A lease nobody renews would lapse under its holder: given back at once.
  leases_.erase(h);
  lock.unlock();
  (void)st_.ReleaseLease(ctx, granted.Handle);
  return base::Fail(refused);
}

void Manager::renew(Handle h, const std::string& serverHandle, ticker& tick,
                    const base::Context& stopped) {
  while (tick.Wait(stopped)) {
    auto [renewCtx, cancel] = base::WithTimeout(base::Background(clock_), kRenewalLimit);
    base::Result<store::Lease> renewed = st_.RenewLease(renewCtx, serverHandle);
    cancel();

    std::unique_lock lock(mu_);
    const auto it = leases_.find(h);
    // Released or taken by Close meanwhile: nobody is told.
    if (it == leases_.end()) return;
    if (renewed) {
      it->second.expiresAt = renewed->ExpiresAt;
      continue;
    }
    // A fault of the transport or the service: the lease stands until its
    // known expiry, and the next tick tries again.
    if (!base::Is(renewed.error(), store::ErrLeaseLost) && clock_.Now() < it->second.expiresAt) {
      continue;
    }
    leases_.erase(it);
    lock.unlock();
    if (onLost_) onLost_(h, base::Errorf("bail perdu: {}", renewed.error()));
    return;
  }
}

base::Error Manager::Close(const base::Context& ctx) {
  std::vector<std::string> taken;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto& [h, l] : leases_) {
      l.stop();
      taken.push_back(std::move(l.serverHandle));
    }
    leases_.clear();
  }
  renewals_.Wait();
  base::Error first;
  for (const std::string& handle : taken) {
    if (base::Error err = st_.ReleaseLease(ctx, handle); err && !first) first = std::move(err);
  }
  return first;
}

bool Manager::Held(Handle h) const {
  std::scoped_lock lock(mu_);
  return leases_.contains(h);
}

base::Error Manager::Release(const base::Context& ctx, Handle h) {
  std::string handle;
  {
    std::scoped_lock lock(mu_);
    const auto it = leases_.find(h);
    if (it == leases_.end()) return ErrLeaseNotHeld;
    it->second.stop();
    handle = std::move(it->second.serverHandle);
    leases_.erase(it);
  }
  return st_.ReleaseLease(ctx, handle);
}

}  // namespace velmorfs::lease
