#pragma once

// Lines of one kind that hostile or broken peers can cause at will (an
// aborted connection, a connection refused for want of a thread) are
// written at most `burst` times per `window`, so that a flood of them
// cannot grow the log without bound. The lines beyond are counted, and when
// their window ends one line says how many went:
// "<kind>: <n> lignes semblables omises".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace velmorfs::base {

inline constexpr size_t kRepeatBurst = 20;
inline constexpr Duration kRepeatWindow = std::chrono::minutes(1);

class RepeatLimit {
 public:
  using Writer = std::function<void(std::string line)>;

  // `out` is called under the limiter's lock: it only writes its line.
  RepeatLimit(std::string kind, Writer out, size_t burst = kRepeatBurst,
              Duration window = kRepeatWindow, Clock& clock = SystemClock());
  // Says how many lines went, when some did and were not told yet.
  ~RepeatLimit();
  RepeatLimit(const RepeatLimit&) = delete;
  RepeatLimit& operator=(const RepeatLimit&) = delete;

  void Write(std::string line);

 private:
  // Ends the window that dropped lines: the count is told.
  void windowEnded();
  void tellDropped() VELMORFS_REQUIRES(mu_);

  const std::string kind_;
  const Writer out_;
  const size_t burst_;
  const Duration window_;
  Clock& clock_;

  std::mutex mu_;  // guards everything below; leaf but for out_
  TimePoint start_ VELMORFS_GUARDED_BY(mu_);
  size_t written_ VELMORFS_GUARDED_BY(mu_) = 0;
  size_t dropped_ VELMORFS_GUARDED_BY(mu_) = 0;
  std::unique_ptr<Timer> timer_;  // set under mu_; stopped without it
};

}  // namespace velmorfs::base
