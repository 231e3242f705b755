/*
 * Pins both conversions and the capitalisation to literal values, so that a mistake in one
 * direction cannot be masked by its mirror image in the other.
 */
#include "smb/ntlm/utf16.h"

#include <gtest/gtest.h>

namespace velmorfs::smb::ntlm {
namespace {

using base::Bytes;

TEST(UTF16, BothWaysTable) {
  struct Case {
    const char* name;
    std::string text;
    Bytes utf16;
  };
  const Case cases[] = {
      {"ascii", "Ab", {'A', 0, 'b', 0}},
      {"empty", "", {}},
      {"accent", "é", {0xE9, 0x00}},
      {"three-byte", "€", {0xAC, 0x20}},
      {"surrogate pair", "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},  // U+1F600
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versUTF16(c.text), c.utf16);
    EXPECT_EQ(depuisUTF16(c.utf16), c.text);
  }
}

TEST(UTF16, InvalidUTF8BecomesReplacementPerByte) {
  const Bytes fffd = {0xFD, 0xFF};
  struct Case {
    const char* name;
    std::string text;
    size_t replacements;
  };
  // The count equals the byte length in each case, since a failed sequence advances by one byte:
  // ED A0 80 decodes to U+D800 and is refused at ED, then A0 and 80 fail as lone continuations.
  const Case cases[] = {
      {"lone continuation", "\x80", 1},         {"truncated sequence", "\xE2\x82", 2},
      {"overlong slash", "\xC0\xAF", 2},        {"encoded surrogate", "\xED\xA0\x80", 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 4}, {"invalid lead", "\xFF", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want;
    for (size_t i = 0; i < c.replacements; ++i) want.insert(want.end(), fffd.begin(), fffd.end());
    EXPECT_EQ(versUTF16(c.text), want);
  }
  // The literal is split because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(versUTF16("a\xFF"
                      "b"),
            (Bytes{'a', 0, 0xFD, 0xFF, 'b', 0}));
}

TEST(UTF16, DecodingOddLengthAndLoneSurrogates) {
  EXPECT_EQ(depuisUTF16(Bytes{'a', 0, 'b'}), "");
  EXPECT_EQ(depuisUTF16(Bytes{0x3D, 0xD8}), "\xEF\xBF\xBD");  // high alone at the end
  EXPECT_EQ(depuisUTF16(Bytes{0x00, 0xDE, 'a', 0}),
            "\xEF\xBF\xBD"
            "a");  // low alone
  EXPECT_EQ(depuisUTF16(Bytes{0x3D, 0xD8, 'a', 0}),
            "\xEF\xBF\xBD"
            "a");  // high then no low
  // The first high unit is followed by another high one and is replaced alone, which leaves the
  // second free to pair with the low.
  EXPECT_EQ(depuisUTF16(Bytes{0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(Majuscules, OnlyAsciiLettersChange) {
  EXPECT_EQ(majuscules("velmor-0a9z éß"), "VELMOR-0A9Z éß");
}

}  // namespace
}  // namespace velmorfs::smb::ntlm
