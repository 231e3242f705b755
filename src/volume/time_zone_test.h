#pragma once

// For tests of dated names: runs in a time zone of the test's choosing and
// gives the process its own zone back afterwards.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace velmorfs::volume {

class scopedTimeZone {
 public:
  explicit scopedTimeZone(const char* tz = "UTC") {
    if (const char* old = getenv("TZ")) saved_ = old;
    set(tz);
  }
  ~scopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  scopedTimeZone(const scopedTimeZone&) = delete;
  scopedTimeZone& operator=(const scopedTimeZone&) = delete;

  static void set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace velmorfs::volume
