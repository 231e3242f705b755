#pragma once

// The process logger: one line per call on standard error, each prefixed
// with the local date and time as "2006/01/02 15:04:05 " (or with
// microseconds, see SetLogMicroseconds). Tests can capture
// the lines.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmorfs::base {

using LogSink = std::function<void(std::string_view line)>;

// Writes one line (a newline is added unless the text ends with one).
void LogLine(std::string_view text);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Adds microseconds to the time of every later line
// ("2006/01/02 15:04:05.000000 "), for traces that time requests.
void SetLogMicroseconds(bool on);

// Replaces where lines go (the prefixed line, with its newline); an empty
// sink restores standard error. Returns the previous sink.
LogSink SetLogSink(LogSink sink);

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Every captured line, prefix and newline included, in order.
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LogSink previous_;
};

}  // namespace velmorfs::base
