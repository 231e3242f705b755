/*
 * Checks the byte and text conversions against fixed tables: Quote in one direction, hexadecimal
 * and base64 in both, and the parsers also with input they must refuse.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace velmorfs::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"VLFSINOD", R"("VLFSINOD")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Stra\xc3\x9f"
       "e \xc3\xa9t\xc3\xa9 \xe6\x97\xa5",
       "\"Stra\xc3\x9f"
       "e \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Hex, RoundTrip) {
  // 0x00 and 0x0f show that leading zeros keep both digits; parsing takes upper case although Hex
  // writes lower case.
  const Bytes b{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Hex(b), "000fa0ff");
  EXPECT_EQ(ParseHex("000FA0ff").value(), b);
  EXPECT_FALSE(ParseHex("abc"));
  EXPECT_FALSE(ParseHex("0g"));
}

TEST(Base64URL, KnownAndStrict) {
  // "f", "fo" and "foo" cover tails of one, two and no bytes; fb ff gives indexes 62, 63 and 60,
  // so both URL-safe characters appear.
  struct Case {
    std::string raw, enc;
  } known[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : known) {
    SCOPED_TRACE(c.enc);
    EXPECT_EQ(Base64URL(AsBytes(c.raw)), c.enc);
    EXPECT_EQ(ParseBase64URL(c.enc).value(), ToBytes(c.raw));
  }
  // "Z" fails on its length; "Zh" leaves the bits 0001 after 0x66, where "Zg" leaves 0000.
  for (const char* bad :
       {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zh", "Zm9" /* non-zero tail bits */, "Zm 9v"}) {
    SCOPED_TRACE(bad);
    const auto r = ParseBase64URL(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBase64));
  }
}

}  // namespace
}  // namespace velmorfs::base
