/*
 * Drives RepeatLimit with a clock moved by hand, so windows end without real waiting. The
 * fixture's writer collects lines under its own mutex, and lines() returns a copy for the checks.
 * The tests write numbered lines, advance the clock or let the limiter go out of scope, then
 * compare what came out.
 */
#include "base/repeat_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace velmorfs::base {
namespace {

using std::chrono::seconds;

class RepeatLimitTest : public ::testing::Test {
 protected:
  RepeatLimit::Writer writer() {
    return [this](std::string line) {
      std::scoped_lock lock(mu_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  static void writeNumbered(RepeatLimit& limit, int from, int to) {
    for (int i = from; i < to; ++i) limit.Write("ligne " + std::to_string(i));
  }

  // These outlive each test's local limiter, whose destructor may still write a line.
  ManualClock clock_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RepeatLimitTest, AFloodKeepsTheBurstAndTellsTheRestAtTheWindowsEnd) {
  RepeatLimit limit("session", writer(), 3, seconds(60), clock_);
  writeNumbered(limit, 0, 1000);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ligne 0", "ligne 1", "ligne 2"}));

  clock_.Advance(seconds(59));
  EXPECT_EQ(lines().size(), 3u);
  clock_.Advance(seconds(1));
  ASSERT_EQ(lines().size(), 4u);
  EXPECT_EQ(lines()[3], "session: 997 lignes semblables omises");

  // A new window lets lines through again, and counts afresh.
  writeNumbered(limit, 1000, 1005);
  ASSERT_EQ(lines().size(), 7u);
  EXPECT_EQ(lines()[4], "ligne 1000");
  EXPECT_EQ(lines()[6], "ligne 1002");
  clock_.Advance(seconds(60));
  ASSERT_EQ(lines().size(), 8u);
  // Five lines against a burst of 3 leave 2 dropped.
  EXPECT_EQ(lines()[7], "session: 2 lignes semblables omises");
}

TEST_F(RepeatLimitTest, LinesSpreadOverTimeAreAllWritten) {
  RepeatLimit limit("session", writer(), 2, seconds(10), clock_);
  for (int i = 0; i < 10; ++i) {
    writeNumbered(limit, 2 * i, 2 * i + 2);
    clock_.Advance(seconds(10));
  }
  EXPECT_EQ(lines().size(), 20u);
  // Two lines per window just meet the burst, so no timer is ever armed.
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(RepeatLimitTest, DroppedLinesAreToldWhenTheLimiterGoes) {
  {
    RepeatLimit limit("smb: connexion refusee", writer(), 1, seconds(60), clock_);
    writeNumbered(limit, 0, 5);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "ligne 0", "smb: connexion refusee: 4 lignes semblables omises"}));
  // The destructor stopped the timer, so no callback is left to reach a destroyed limiter.
  EXPECT_EQ(clock_.Pending(), 0u);
}

}  // namespace
}  // namespace velmorfs::base
