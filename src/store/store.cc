#include "store/store.h"

#include "crypto/suite.h"
#include "store/errors.h"

namespace velmorfs::store {
namespace {

// The key under which the no-bring-back flag sits in a context; private so
// that only SansRamener sets it.
struct cleSansRamener {
  bool value = false;
};

}  // namespace

base::Error CheckAddress(ByteView addr) {
  const auto want = static_cast<size_t>(crypto::DefaultSuite().AddressLen);
  if (addr.size() != want) {
    return base::Errorf("{}: {} octets, attendu {}", ErrAddressLength, addr.size(), want);
  }
  return {};
}

WakeSignals::WakeSignals(size_t capacity) : capacity_(capacity) {}

bool WakeSignals::Post() {
  {
    std::scoped_lock lock(mu_);
    if (closed_ || pending_ >= capacity_) return false;
    ++pending_;
  }
  changed_.notify_one();
  return true;
}

void WakeSignals::CloseQueue() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

WakeSignals::Recv WakeSignals::Wait(const base::Context& ctx, base::Duration limit) {
  std::unique_lock lock(mu_);
  const base::WaitResult r =
      base::WaitFor(ctx, lock, changed_, limit, [this] { return pending_ > 0 || closed_; });
  // A signal already queued is handed over even when the wait ended for
  // another reason at the same moment.
  if (pending_ > 0) {
    --pending_;
    return Recv::kSignal;
  }
  if (closed_) return Recv::kClosed;
  return r == base::WaitResult::kTimeout ? Recv::kTimeout : Recv::kDone;
}

base::Context SansRamener(const base::Context& ctx) {
  return base::WithValue(ctx, cleSansRamener{true});
}

bool EstSansRamener(const base::Context& ctx) {
  const cleSansRamener* v = ctx.Value<cleSansRamener>();
  return v != nullptr && v->value;
}

}  // namespace velmorfs::store
