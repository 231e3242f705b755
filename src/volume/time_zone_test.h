#pragma once

// For tests of dated names: runs in a time zone of the test's choosing and
// gives the process its own zone back afterwards; the instant they date.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"

namespace velmorfs::volume {

// 2026-12-15 09:05:59 UTC: a dated name shows 09h05, never the seconds.
inline constexpr base::TimePoint kLe{std::chrono::seconds(1'797'325'559)};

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
