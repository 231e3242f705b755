/*
 * Checks FormatDuration against a table covering each unit, the last value before microseconds
 * begin, dropped fraction zeros, zero minutes after an hour, and negative input.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace velmorfs::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, AsGoPrintsThem) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {0s, "0s"},          {7ns, "7ns"},      {999ns, "999ns"},
      {1500ns, "1.5µs"},   {250ms, "250ms"},  {1234567ns, "1.234567ms"},
      {1500us, "1.5ms"},   {5s, "5s"},        {1500ms, "1.5s"},
      {150s, "2m30s"},     {3600s, "1h0m0s"}, {3723s + 4ms, "1h2m3.004s"},
      {-1500us, "-1.5ms"}, {-90s, "-1m30s"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all cases share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

}  // namespace
}  // namespace velmorfs::base
