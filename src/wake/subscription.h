#pragma once

// A wake-up subscription on a container's mailbox: one task keeps a stream
// open for as long as the subscription lives, opening it again when it
// ends and retrying refused subscriptions with a growing back-off, and
// calls the notification on every wake-up, once each time a stream opens
// (wake-ups posted while none was open reached nobody) and on every tick
// of a 60 s poll, so that a device whose stream is down still looks for
// new versions once a minute.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmorfs::wake {

// Called with the mailbox, on the subscription's task, one call at a time.
using Notify = std::function<void(base::ByteView mailbox)>;

class Subscription {
 public:
  static constexpr base::Duration kPollEvery = std::chrono::seconds(60);
  static constexpr base::Duration kBackoffMin = std::chrono::seconds(1);
  static constexpr base::Duration kBackoffMax = std::chrono::seconds(30);

  // Starts the subscription's task under a context derived from `ctx`
  // (whose end ends the task); nothing is asked of the store before the
  // task runs. `st` must outlive the subscription. Fails when no thread
  // can be had for the task.
  static base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                               store::WakeStore& st,
                                                               base::ByteView mailbox,
                                                               Notify notify);
  // Closes.
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Stops the notifications and waits for the task to end (and for a
  // notification under way). Always succeeds; later calls do nothing.
  base::Error Close();
  // The open stream's subscriber identifier; 0 while none is open.
  uint64_t SubscriberID() const;

 private:
  Subscription(store::WakeStore& st, base::ByteView mailbox, Notify notify,
               base::CancelFunc cancel);

  void run(const base::Context& ctx);
  // Reads one open stream until it ends or the context does.
  void consume(const base::Context& ctx, store::WakeStream& stream);
  // Waits `backoff`, notifying at each poll tick; false when the context
  // ended first.
  bool waitOrPoll(const base::Context& ctx, base::Duration backoff);
  // Notifies once when the poll tick is due, and moves it on.
  void pollIfDue(base::TimePoint now);
  void fire();
  static base::Duration nextBackoff(base::Duration d);

  store::WakeStore& st_;
  const base::Bytes mailbox_;
  const Notify notify_;
  base::CancelFunc cancel_;
  base::TimePoint nextPoll_{};  // the task's own

  mutable std::mutex mu_;  // leaf: guards subID_ and closed_
  uint64_t subID_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;

  base::TaskGroup task_;  // the subscription's task; last, joined first
};

}  // namespace velmorfs::wake
