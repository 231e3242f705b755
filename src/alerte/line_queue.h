#pragma once

// The notice and alert lines of the launcher's line protocol. Producers run
// on many tasks, some under the volume's locks, so they only try a bounded
// queue and never wait; one writer task empties it onto the output, one
// write per line. When the queue is full, notices wait in an overflow list,
// the latest end-of-alert line waits in a slot of its own, and other alert
// lines are dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerte/detector.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::alerte {

// Lines the queue holds.
inline constexpr size_t kLineQueueCapacity = 64;
// Notices that wait in the overflow list while the queue is full.
inline constexpr size_t kLineQueueOverflow = 64;
// The writer looks at the slot and the overflow list at least this often.
inline constexpr std::chrono::seconds kWriterPeriod{1};

class LineQueue {
 public:
  // Lines go to `fd_` (standard output in the daemon), which stays the
  // caller's. Nothing is written before Demarrer.
  explicit LineQueue(int fd, base::Clock& horloge = base::SystemClock(),
                     size_t capacity = kLineQueueCapacity, size_t overflow = kLineQueueOverflow);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;
  ~LineQueue();

  // Starts the writer task; fails when no thread can be had for it.
  [[nodiscard]] base::Error Demarrer();
  // Stops the writer and joins it, even when it is blocked on an output
  // that nobody reads; lines still held are lost.
  void Fermer();

  // The notice sink: one line, without its newline. Never waits.
  void Notice(std::string ligne);
  // The alert sink: the event's line. Never waits; usable as the detector's
  // emit callback.
  void Alert(const Evenement& e);

 private:
  void writer();
  // One write of the line and its newline (repeated only on a short write);
  // errors are ignored. Gives up when the writer is stopped.
  void write(const std::string& ligne);

  const int fd_;
  const size_t capacity_;
  const size_t maxOverflow_;
  // Read end and write end of the pipe that wakes a writer blocked on the
  // output when it is stopped; -1 when it could not be made.
  int reveil_[2] = {-1, -1};

  std::pair<base::Context, base::CancelFunc> arret_;

  std::mutex muFile_;  // guards file_ and fin_; leaf, never held while writing
  std::condition_variable changed_;
  std::deque<std::string> file_ VELMORFS_GUARDED_BY(muFile_);
  // The latest end-of-alert line left over.
  std::optional<std::string> fin_ VELMORFS_GUARDED_BY(muFile_);

  std::mutex overflowMu_;  // guards overflow_; leaf
  std::vector<std::string> overflow_ VELMORFS_GUARDED_BY(overflowMu_);

  std::once_flag fermee_;
  base::TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace velmorfs::alerte
