/*
 * Checks the shape of logged lines, read back through a LogCapture, with and without microseconds.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmorfs::base {
namespace {

TEST(Log, PrefixAndCapture) {
  LogCapture capture;
  Log("volume: reprise du journal d intention, {} entrees", 3);
  LogLine("deja termine\n");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string text = capture.Text();
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The prefix is 20 characters: 10 of date, a space, 8 of time and a space.
  EXPECT_TRUE(std::regex_match(text.substr(0, 20), line)) << text;
  EXPECT_EQ(text.substr(20, nl - 20), "volume: reprise du journal d intention, 3 entrees");
  // This text came with its own newline, and no second one is added.
  EXPECT_EQ(text.substr(nl + 1 + 20), "deja termine\n");
}

TEST(Log, MicrosecondsSwitch) {
  LogCapture capture;
  SetLogMicroseconds(true);
  Log("avec");
  // The switch is global and would otherwise stay on for later tests.
  SetLogMicroseconds(false);
  Log("sans");
  const std::regex lines(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} avec\n)"
                         R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} sans\n)");
  EXPECT_TRUE(std::regex_match(capture.Text(), lines)) << capture.Text();
}

}  // namespace
}  // namespace velmorfs::base
