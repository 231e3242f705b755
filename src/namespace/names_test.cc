#include "namespace/names.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "namespace/errors.h"

namespace velmorfs::namespace_ {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "é" composed (2 bytes) and decomposed (3 bytes).
const std::string kEacuteNFC = "\u00E9";
const std::string kEacuteNFD = "e\u0301";

struct NameCase {
  const char* label;
  std::string name;
  // On success: the stored and folded forms, and SameName(name, other).
  std::string stored = {};
  std::string folded = {};
  std::string other = {};
  bool same = false;
  // On failure: the fixed error, and the full text when it carries a detail.
  base::Error err = {};
  std::string errText = {};
};

TEST(Names, Rules) {
  const NameCase cases[] = {
      {.label = "NFD stored as NFC, same as its NFC form",
       .name = "caf" + kEacuteNFD,
       .stored = "caf" + kEacuteNFC,
       .folded = "caf" + kEacuteNFC,
       .other = "caf" + kEacuteNFC,
       .same = true},
      {.label = "NFC same as capital NFD",
       .name = "caf" + kEacuteNFC,
       .stored = "caf" + kEacuteNFC,
       .folded = "caf" + kEacuteNFC,
       .other = "CAFE\u0301",
       .same = true},
      {.label = "sharp s against double S",
       .name = "Stra\u00DFe",
       .stored = "Stra\u00DFe",
       .folded = "strasse",
       .other = "STRASSE",
       .same = true},
      {.label = "capital I is not dotless i",
       .name = "I",
       .stored = "I",
       .folded = "i",
       .other = "\u0131",
       .same = false},
      {.label = "dotless i folds to itself",
       .name = "\u0131",
       .stored = "\u0131",
       .folded = "\u0131",
       .other = "i",
       .same = false},
      // NFC reorders the marks by combining class before folding; U+0345
      // then folds to a starter (U+03B9) that must not move back.
      {.label = "ypogegrammeni folded after composition",
       .name = "a\u0345\u035D\u0345b",
       .stored = "a\u035D\u0345\u0345b",
       .folded = "a\u035D\u03B9\u03B9b",
       .other = "A\u035D\u0399\u0399B",
       .same = true},
      {.label = "ypogegrammeni: fold-and-compose order differs",
       .name = "a\u0345\u035D\u0345b",
       .stored = "a\u035D\u0345\u0345b",
       .folded = "a\u035D\u03B9\u03B9b",
       .other = "a\u03B9\u035D\u03B9b",
       .same = false},
      // Folding U+0390 decomposes it; only the last NFC brings it back
      // level with the capital form followed by an accent.
      {.label = "composed again after folding",
       .name = "\u0390",
       .stored = "\u0390",
       .folded = "\u0390",
       .other = "\u03AA\u0301",
       .same = true},
      {.label = "characters that pass",
       .name = "\x01:\\\x7F",
       .stored = "\x01:\\\x7F",
       .folded = "\x01:\\\x7F",
       .other = "\x01:\\\x7F",
       .same = true},
      {.label = "dot", .name = ".", .stored = ".", .folded = ".", .other = "..", .same = false},
      {.label = "1,020 bytes",
       .name = std::string(1020, 'a'),
       .stored = std::string(1020, 'a'),
       .folded = std::string(1020, 'a'),
       .other = std::string(1020, 'A'),
       .same = true},
      {.label = "1,530 bytes decomposed, 1,020 after NFC",
       .name = repeat(kEacuteNFD, 510),
       .stored = repeat(kEacuteNFC, 510),
       .folded = repeat(kEacuteNFC, 510),
       .other = repeat("\u00C9", 510),
       .same = true},
      {.label = "empty", .name = "", .err = ErrEmptyName},
      {.label = "byte 0xFF",
       .name = "a\xFF",
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: encodage UTF-8 invalide"},
      {.label = "overlong slash",
       .name = "a\xC0\xAF",
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: encodage UTF-8 invalide"},
      {.label = "surrogate",
       .name = "\xED\xA0\x80",
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: encodage UTF-8 invalide"},
      {.label = "truncated sequence",
       .name = "caf\xC3",
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: encodage UTF-8 invalide"},
      {.label = "NUL",
       .name = std::string("a\0b", 3),
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: octet nul"},
      {.label = "slash",
       .name = "a/b",
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: slash"},
      {.label = "slash before NUL",
       .name = std::string("a/b\0", 4),
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: slash"},
      {.label = "NUL before slash",
       .name = std::string("a\0b/", 4),
       .err = ErrForbiddenCharacter,
       .errText = "namespace: caractere interdit dans un nom: octet nul"},
      {.label = "1,021 bytes",
       .name = std::string(1021, 'a'),
       .err = ErrNameTooLong,
       .errText = "namespace: nom trop long: 1021 octets, maximum 1020"},
      {.label = "1,021 bytes after NFC",
       .name = repeat(kEacuteNFD, 510) + "a",
       .err = ErrNameTooLong,
       .errText = "namespace: nom trop long: 1021 octets, maximum 1020"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto stored = Normalize(c.name);
    auto folded = Fold(c.name);
    if (c.err) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_TRUE(base::Is(stored.error(), c.err)) << stored.error().Text();
      if (!c.errText.empty()) {
        EXPECT_EQ(stored.error().Text(), c.errText);
      }
      ASSERT_FALSE(folded.has_value());
      EXPECT_EQ(folded.error().Text(), stored.error().Text());
      EXPECT_TRUE(base::Is(folded.error(), c.err));
      // An invalid name is never the same as anything, itself included.
      EXPECT_FALSE(SameName(c.name, c.name));
      EXPECT_FALSE(SameName("a", c.name));
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_EQ(*stored, c.stored);
    ASSERT_TRUE(folded.has_value()) << folded.error().Text();
    EXPECT_EQ(*folded, c.folded);
    EXPECT_TRUE(SameName(c.name, c.name));
    EXPECT_EQ(SameName(c.name, c.other), c.same);
    EXPECT_EQ(SameName(c.other, c.name), c.same);
  }
}

// ASCII names are folded without utf8proc: each one, every byte from 1 to
// 127 in it, folds as utf8proc's NFC, case fold and NFC make it.
TEST(Names, AsciiFoldsAsUtf8procFoldsIt) {
  const auto map = [](const std::string& s, int options) {
    utf8proc_uint8_t* raw = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                            static_cast<utf8proc_ssize_t>(s.size()), &raw,
                                            static_cast<utf8proc_option_t>(options));
    EXPECT_GE(n, 0) << s;
    std::string out = n < 0 ? "" : std::string(reinterpret_cast<const char*>(raw), n);
    std::free(raw);
    return out;
  };
  const int nfc = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
  std::vector<std::string> names = {"Makefile", "stdio.h", "ABC-xyz_09.TXT", "\x7F\x01Q"};
  for (int c = 1; c < 0x80; ++c) {
    if (c != '/') names.push_back(std::string("x") + static_cast<char>(c) + "Y");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string want = map(map(map(name, nfc), UTF8PROC_CASEFOLD), nfc);
    base::Result<std::string> folded = Fold(name);
    ASSERT_TRUE(folded) << folded.error().Text();
    EXPECT_EQ(*folded, want);
    base::Result<std::string> stored = Normalize(name);
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(*stored, map(name, nfc));
  }
}

// Two ASCII names are compared without folding copies: for every pair of
// bytes from 1 to 127 in the same place (and names of other lengths), the
// answer is the comparison of their folded forms, so that bytes 0x20 apart
// that are not letters ('[' and '{', '@' and '`') stay different names.
TEST(Names, AsciiNamesAreTheSameAsTheirFoldedFormsSay) {
  const auto byFolding = [](const std::string& a, const std::string& b) {
    base::Result<std::string> fa = Fold(a), fb = Fold(b);
    return fa.has_value() && fb.has_value() && *fa == *fb;
  };
  size_t same = 0;
  for (int x = 1; x < 0x80; ++x) {
    for (int y = 1; y < 0x80; ++y) {
      const std::string a = std::string("n") + static_cast<char>(x) + ".h";
      const std::string b = std::string("N") + static_cast<char>(y) + ".H";
      ASSERT_EQ(SameName(a, b), byFolding(a, b))
          << testing::PrintToString(a) << " " << testing::PrintToString(b);
      same += SameName(a, b) ? 1 : 0;
    }
  }
  // Each byte but '/' with itself, and each letter with its other case.
  EXPECT_EQ(same, 126u + 2 * 26);
  const struct {
    std::string a, b;
    bool same;
  } pairs[] = {
      {"Makefile", "MAKEFILE", true},
      {"stdio.h", "stdio.h ", false},
      {"stdio.h", "stdio", false},
      {std::string(1020, 'a'), std::string(1020, 'A'), true},
      {std::string(1021, 'a'), std::string(1021, 'a'), false},  // too long to be a name
      {"abc", "ABC\xC3\xA9", false},
      {"caf\xC3\xA9", "CAF\xC3\x89", true},  // not ASCII: folded as before
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.a.substr(0, 12) + " / " + p.b.substr(0, 12));
    EXPECT_EQ(SameName(p.a, p.b), p.same);
    EXPECT_EQ(SameName(p.b, p.a), p.same);
  }
}

}  // namespace
}  // namespace velmorfs::namespace_
