/*
 * Compares composerNom's results with exact strings, for names that fit and for names whose base
 * or extension must be cut.
 */
#include "volume/composed_names.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorfs::volume {
namespace {

TEST(ComposedNames, ComposerNom) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    const char* name;
    std::string base, middle, extension, expected;
  };
  // The third case starts at 266 bytes: dropping the base leaves 263, so eight x go to reach 255.
  // A middle of 255 bytes still gives 256, because neither it nor the dot is cut.
  const Case testCase[] = {
      {"fits", "rapport", " (conflit 03-02 17h05)", ".pdf", "rapport (conflit 03-02 17h05).pdf"},
      // 258 bytes: the last é leaves 256, so the next goes too (254).
      {"base cut by whole characters", std::string(10, 'a') + std::string(200, 'b') + e + e + e,
       " 2", "." + std::string(39, 'x'),
       std::string(10, 'a') + std::string(200, 'b') + e + " 2." + std::string(39, 'x')},
      {"extension cut after an emptied base", "abc", " 2", "." + std::string(260, 'x'),
       " 2." + std::string(252, 'x')},
      {"extension keeps its dot", "abc", std::string(255, 'm'), ".txt",
       std::string(255, 'm') + "."},
      {"a middle longer than 255", "a", std::string(300, 'm'), ".t", std::string(300, 'm') + "."},
      {"an invalid byte is one character", std::string(253, 'a') + "\xC3", " 2", "",
       std::string(253, 'a') + " 2"},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    const std::string r = composerNom(c.base, c.middle, c.extension);
    EXPECT_EQ(r, c.expected);
  }
}

}  // namespace
}  // namespace velmorfs::volume
