/*
 * Write passes lines to out_ until the burst is spent, then only counts them. The first drop arms
 * a timer, whose callback tells the count and opens a new window. The destructor tells a count
 * still pending.
 */
#include "base/repeat_limit.h"

#include <fmt/format.h>

#include <utility>

namespace velmorfs::base {

RepeatLimit::RepeatLimit(std::string kind, Writer out, size_t burst, Duration window, Clock& clock)
    : kind_(std::move(kind)),
      out_(std::move(out)),
      burst_(burst),
      window_(window),
      clock_(clock),
      start_(clock.Now()) {}

RepeatLimit::~RepeatLimit() {
  std::unique_ptr<Timer> timer;
  {
    std::scoped_lock lock(mu_);
    timer = std::move(timer_);
  }
  // Outside the lock: a callback running now takes it.
  if (timer) timer->Stop();
  std::scoped_lock lock(mu_);
  tellDropped();
}

void RepeatLimit::Write(std::string line) {
  std::scoped_lock lock(mu_);
  const TimePoint now = clock_.Now();
  // While drops are pending, only windowEnded opens the next window, so the count precedes any new
  // line.
  if (dropped_ == 0 && now - start_ >= window_) {
    start_ = now;
    written_ = 0;
  }
  if (written_ < burst_) {
    ++written_;
    out_(std::move(line));
    return;
  }
  if (dropped_++ == 0) {
    // A first drop 20 s into a 60 s window waits 40 s.
    timer_ = clock_.AfterFunc(start_ + window_ - now, [this] { windowEnded(); });
  }
}

void RepeatLimit::windowEnded() {
  std::scoped_lock lock(mu_);
  tellDropped();
  start_ = clock_.Now();
  written_ = 0;
}

void RepeatLimit::tellDropped() {
  if (dropped_ == 0) return;
  out_(fmt::format("{}: {} lignes semblables omises", kind_, dropped_));
  dropped_ = 0;
}

}  // namespace velmorfs::base
