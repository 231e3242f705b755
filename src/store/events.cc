/*
 * Turns stream bytes into handler calls. Feed gathers bytes in partial_ up to a line feed and
 * passes the finished line to line(), which remembers the event name in event_ and reports data
 * lines under "wake" or "ready". Both strings last between calls, so a line may be cut anywhere.
 */
#include "store/events.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace velmorfs::store {
namespace {

// The digits that open text, or 0 when there are none or too many for 64
// bits (no usable identifier).
uint64_t leadingDecimal(std::string_view text) {
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at v = 1844674407370955161 a next digit 5 still
    // fits, while 6 lowers the bound to 1844674407370955160 and gives 0.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

base::Error EventLineReader::Feed(base::ByteView data) {
  if (failed_) return ErrLineTooLong;
  const std::string_view in(reinterpret_cast<const char*>(data.data()), data.size());
  size_t at = 0;
  while (at < in.size()) {
    const size_t lf = in.find('\n', at);
    const size_t end = lf == std::string_view::npos ? in.size() : lf;
    // A line may not reach kMaxLine bytes before its line feed.
    if (partial_.size() + (end - at) >= kMaxLine) {
      failed_ = true;
      partial_.clear();
      return ErrLineTooLong;
    }
    partial_.append(in.substr(at, end - at));
    if (lf == std::string_view::npos) break;
    std::string_view text = partial_;
    if (text.ends_with('\r')) text.remove_suffix(1);
    // The view points into partial_, which is therefore cleared only afterwards.
    line(text);
    partial_.clear();
    at = lf + 1;
  }
  return {};
}

void EventLineReader::line(std::string_view text) {
  constexpr std::string_view kEvent = "event: ";
  constexpr std::string_view kData = "data: ";
  if (text.starts_with(kEvent)) {
    event_ = text.substr(kEvent.size());
  } else if (text.starts_with(kData)) {
    if (event_ == "wake") {
      handler_.Event({WakeEvent::kWake, 0});
    } else if (event_ == "ready") {
      handler_.Event({WakeEvent::kReady, leadingDecimal(text.substr(kData.size()))});
    }
  }
}

}  // namespace velmorfs::store
