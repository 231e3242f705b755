#include "wake/subscription.h"

#include <algorithm>
#include <utility>

namespace velmorfs::wake {

base::Result<std::unique_ptr<Subscription>> Subscription::Subscribe(const base::Context& ctx,
                                                                    store::WakeStore& st,
                                                                    base::ByteView mailbox,
                                                                    Notify notify) {
  auto [taskCtx, cancel] = base::WithCancel(ctx);
  std::unique_ptr<Subscription> s(
      new Subscription(st, mailbox, std::move(notify), std::move(cancel)));
  if (base::Error err = s->task_.Go([self = s.get(), taskCtx = std::move(taskCtx)](
                                        std::stop_token) { self->run(taskCtx); })) {
    return base::Fail(err);
  }
  return s;
}

Subscription::Subscription(store::WakeStore& st, base::ByteView mailbox, Notify notify,
                           base::CancelFunc cancel)
    : st_(st),
      mailbox_(mailbox.begin(), mailbox.end()),
      notify_(std::move(notify)),
      cancel_(std::move(cancel)) {}

Subscription::~Subscription() { (void)Close(); }

base::Error Subscription::Close() {
  {
    std::scoped_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cancel_();
  task_.Wait();
  return {};
}

uint64_t Subscription::SubscriberID() const {
  std::scoped_lock lock(mu_);
  return subID_;
}

void Subscription::run(const base::Context& ctx) {
  base::Clock& clock = ctx.GetClock();
  nextPoll_ = clock.Now() + kPollEvery;
  base::Duration backoff = kBackoffMin;
  while (!ctx.Done()) {
    base::Result<std::unique_ptr<store::WakeStream>> stream = st_.Subscribe(ctx, mailbox_);
    if (!stream) {
      if (!waitOrPoll(ctx, backoff)) break;
      backoff = nextBackoff(backoff);
      continue;
    }
    const base::TimePoint opened = clock.Now();
    {
      std::scoped_lock lock(mu_);
      subID_ = (*stream)->SubscriberID();
    }
    // A publication made while no stream was open (before the first one, or
    // between two) woke nobody here: one notification now makes the caller
    // look for it instead of waiting for the next poll.
    fire();
    consume(ctx, **stream);
    {
      std::scoped_lock lock(mu_);
      subID_ = 0;
    }
    (void)(*stream)->Close();
    if (ctx.Done()) break;
    // A stream that lived is opened again at once. One that ends right
    // after it opened waits out the back-off like a refusal: a store that
    // confirms and closes would otherwise be asked again in a tight loop.
    if (clock.Now() - opened >= kBackoffMin) {
      backoff = kBackoffMin;
      continue;
    }
    if (!waitOrPoll(ctx, backoff)) break;
    backoff = nextBackoff(backoff);
  }
}

void Subscription::consume(const base::Context& ctx, store::WakeStream& stream) {
  base::Clock& clock = ctx.GetClock();
  for (;;) {
    pollIfDue(clock.Now());
    switch (stream.Events().Wait(ctx, nextPoll_ - clock.Now())) {
      case store::WakeSignals::Recv::kSignal:
        fire();
        break;
      case store::WakeSignals::Recv::kTimeout:
        break;  // the poll tick, at the top of the loop
      case store::WakeSignals::Recv::kClosed:
      case store::WakeSignals::Recv::kDone:
        return;
    }
  }
}

bool Subscription::waitOrPoll(const base::Context& ctx, base::Duration backoff) {
  base::Clock& clock = ctx.GetClock();
  const base::TimePoint end = clock.Now() + backoff;
  for (;;) {
    pollIfDue(clock.Now());
    const base::TimePoint now = clock.Now();
    if (now >= end) return true;
    if (base::Sleep(ctx, std::min(end, nextPoll_) - now)) return false;
  }
}

void Subscription::pollIfDue(base::TimePoint now) {
  if (now < nextPoll_) return;
  // Ticks missed meanwhile collapse into this one.
  while (nextPoll_ <= now) nextPoll_ += kPollEvery;
  fire();
}

void Subscription::fire() {
  {
    std::scoped_lock lock(mu_);
    if (closed_ || !notify_) return;
  }
  notify_(mailbox_);
}

base::Duration Subscription::nextBackoff(base::Duration d) { return std::min(d * 2, kBackoffMax); }

}  // namespace velmorfs::wake
