#pragma once

// The listener's pending wake-up: change reports and reload wake-ups are
// gathered for 100 ms from the first one (one one-shot timer at a time),
// then delivered to the pending CHANGE_NOTIFY requests of every live
// session. Reporting only updates the pending wake-up and arms the timer,
// so the file service and the volume's reload path never wait for a
// connection.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "smb/notifications.h"

namespace velmorfs::smb {

class Session;

inline constexpr base::Duration kWakeDelay = std::chrono::milliseconds(100);

class WakeUpScheduler {
 public:
  using Sessions = std::function<std::vector<std::shared_ptr<Session>>()>;

  WakeUpScheduler(base::Clock& clock, Sessions sessions);
  ~WakeUpScheduler();
  WakeUpScheduler(const WakeUpScheduler&) = delete;
  WakeUpScheduler& operator=(const WakeUpScheduler&) = delete;

  // A change made through the file service.
  void SignalerMutation(const Mutation& m);
  // A change of the tree not made here (the volume's reload hook): every
  // pending request wakes. Called under the volume's write lock: only
  // schedules.
  void ReveillerNotifications();

  // No more scheduling from now on; the armed timer, if any, is handed
  // back to be stopped outside the caller's locks. Does not wait.
  std::unique_ptr<base::Timer> suspend();
  // Stops scheduling, stops the timer and joins the deliveries.
  void arreter();
  // Joins the deliveries started so far.
  void wait();

 private:
  void planifierReveil(const std::function<void(reveilEnAttente&)>& fn);
  // On the timer: the delivery runs on a task of its own, since it writes
  // to connections and the clock's thread serves every timer of the
  // process.
  void launchDelivery();
  void servirReveil();

  base::Clock& clock_;
  const Sessions sessions_;

  std::mutex muReveil_;  // guards the fields below; after the listener's mu, released before
                         // sessions are visited
  reveilEnAttente reveil_ VELMORFS_GUARDED_BY(muReveil_);
  std::unique_ptr<base::Timer> minuteur_ VELMORFS_GUARDED_BY(muReveil_);
  bool suspended_ VELMORFS_GUARDED_BY(muReveil_) = false;

  base::TaskGroup deliveries_;  // last: joined first
};

}  // namespace velmorfs::smb
