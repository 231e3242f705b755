#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace velmorfs::base {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;  // guards the sink and serialises writes; leaf
  return mu;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

std::string prefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::scoped_lock lock(sinkMutex());
  if (currentSink()) {
    currentSink()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

LogSink SetLogSink(LogSink sink) {
  std::scoped_lock lock(sinkMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

struct LogCapture::State {
  mutable std::mutex mu;  // guards text; leaf
  std::string text;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  previous_ = SetLogSink([s = state_](std::string_view line) {
    std::scoped_lock lock(s->mu);
    s->text.append(line);
  });
}

LogCapture::~LogCapture() { SetLogSink(std::move(previous_)); }

std::string LogCapture::Text() const {
  std::scoped_lock lock(state_->mu);
  return state_->text;
}

}  // namespace velmorfs::base
