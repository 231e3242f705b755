/*
 * Builds each line, time prefix included, before taking the lock, then passes it to the current
 * sink or, when that is empty, to standard error. One mutex covers both the choice of sink and the
 * write, so lines from several threads do not mix.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/thread_annotations.h"

namespace velmorfs::base {

namespace {

std::mutex& sinkMutex() {
  // A static local is built on first use, so logging works even during the start-up of other
  // globals.
  static std::mutex mu;  // guards the sink and serialises writes; leaf
  return mu;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

std::atomic<bool>& withMicroseconds() {
  static std::atomic<bool> on{false};
  return on;
}

std::string prefix() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  if (withMicroseconds().load(std::memory_order_relaxed)) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1'000'000;
    n += static_cast<size_t>(
        std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros)));
  }
  // Takes the place of the terminating null, which is not needed as the length is passed on. The
  // longest prefix is 19 + 7 + 1 = 27 characters, within the 40.
  buf[n++] = ' ';
  return std::string(buf, n);
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::scoped_lock lock(sinkMutex());
  if (currentSink()) {
    // Runs with the mutex held: a sink must not log or call SetLogSink, or it would deadlock.
    currentSink()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void SetLogMicroseconds(bool on) { withMicroseconds().store(on, std::memory_order_relaxed); }

LogSink SetLogSink(LogSink sink) {
  std::scoped_lock lock(sinkMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

struct LogCapture::State {
  mutable std::mutex mu;  // guards text; leaf
  std::string text VELMORFS_GUARDED_BY(mu);
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The sink shares ownership of the state, so the text lives as long as either the capture or the
  // sink does.
  previous_ = SetLogSink([s = state_](std::string_view line) {
    std::scoped_lock lock(s->mu);
    s->text.append(line);
  });
}

// Puts back the sink found at construction, so nested captures must end in reverse order.
LogCapture::~LogCapture() { SetLogSink(std::move(previous_)); }

std::string LogCapture::Text() const {
  std::scoped_lock lock(state_->mu);
  return state_->text;
}

}  // namespace velmorfs::base
