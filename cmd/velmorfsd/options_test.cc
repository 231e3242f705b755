/*
 * Checks the command-line parser and the hexadecimal decoder, mostly through tables of cases that
 * pair an input with the results and error text it should give. ReadOptions takes its default
 * paths from HOME, so tests that compare those paths hold a TemporaryHome while they run. The
 * integer flags are tested on a Drapeaux of their own, since ReadOptions declares none.
 */
#include "velmorfsd/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace velmorfs::velmorfsd {
namespace {

// 64 digits in all, 62 times 'a' and then "0F", so a copy with one character changed keeps a valid
// length and reaches the digit check.
const std::string kHex64 = std::string(62, 'a') + "0F";

// HOME set for the life of the object, then restored.
class TemporaryHome {
 public:
  // A null `value` removes HOME instead of setting it. The environment belongs to the whole
  // process, so the change is seen by all code that runs while the object lives.
  explicit TemporaryHome(const char* value) {
    // Copied into a string because the pointer from getenv may be invalid once setenv or unsetenv
    // has run.
    if (const char* h = std::getenv("HOME")) old_ = h;
    if (value != nullptr) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~TemporaryHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at first, which the destructor must tell apart from HOME set to an
  // empty text.
  std::optional<std::string> old_;
};

TEST(OptionsTest, FlagSyntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string container;
    bool format;
    std::string keys;
  };
  TemporaryHome home("/maison");
  const std::string defaultKeys = "/maison/.velmor/keyjunction.sock";
  // Cases that leave -keys out expect the path under the HOME set above; the two that give it
  // expect their own text, even an empty one.
  const Case cases[] = {
      {"value as next word", {"-container", "c1"}, "c1", false, defaultKeys},
      {"two dashes and equals", {"--container=c2", "--format"}, "c2", true, defaultKeys},
      {"boolean set false", {"-format=false", "-container", "c3"}, "c3", false, defaultKeys},
      {"boolean word t", {"-format=t"}, "", true, defaultKeys},
      {"equals keeps later equals", {"-keys=a=b"}, "", false, "a=b"},
      {"empty value after equals", {"-keys=", "-container=x"}, "x", false, ""},
      {"double dash alone ends the flags", {"-container", "c5", "--"}, "c5", false, defaultKeys},
      {"last one wins", {"-container", "a", "-container", "b"}, "b", false, defaultKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string errors;
    const ParsedOptions l = ReadOptions(c.args, errors);
    ASSERT_TRUE(l.options.has_value()) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(l.options->Container, c.container);
    EXPECT_EQ(l.options->Format, c.format);
    EXPECT_EQ(l.options->Keys, c.keys);
  }
}

TEST(DrapeauxTest, IntegerKinds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t rank;
    uint64_t parent;
    std::string error;  // empty when the flags are read
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned value, and 9223372036854775808 is 2^63,
  // one past the largest signed one. Failing cases expect -1 and 0, the declared defaults.
  const Case cases[] = {
      {"defaults", {}, -1, 0, ""},
      {"values", {"-rang", "-3", "-parent=18446744073709551615"}, -3, 18446744073709551615u, ""},
      {"a plus sign", {"-rang=+7", "-parent", "+8"}, 7, 8, ""},
      {"not a number", {"-rang", "2x"}, -1, 0, "valeur entiere invalide \"2x\" pour -rang"},
      {"empty", {"-rang="}, -1, 0, "valeur entiere invalide \"\" pour -rang"},
      {"a sign after a sign", {"-rang=+-1"}, -1, 0, "valeur entiere invalide \"+-1\" pour -rang"},
      {"negative unsigned",
       {"-parent", "-1"},
       -1,
       0,
       "valeur entiere invalide \"-1\" pour -parent"},
      {"past 64 bits",
       {"-parent", "18446744073709551616"},
       -1,
       0,
       "valeur \"18446744073709551616\" hors limites pour -parent"},
      {"past the signed range",
       {"-rang", "9223372036854775808"},
       -1,
       0,
       "valeur \"9223372036854775808\" hors limites pour -rang"},
      {"missing value", {"-rang"}, -1, 0, "le drapeau -rang attend une valeur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start values that differ from the declared defaults, -1 and 0, so a declaration that failed
    // to write its target would show up in the checks at the end.
    int64_t rank = 0;
    uint64_t parent = 1;
    Drapeaux f("version-ls");
    f.Integer(&rank, "rang", -1, "rang");
    f.Unsigned(&parent, "parent", 0, "NodeID");
    const Drapeaux::ParseResult r = f.Parse(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.outcome, Drapeaux::Outcome::Analyse) << r.error;
    } else {
      EXPECT_EQ(r.outcome, Drapeaux::Outcome::Erreur);
      EXPECT_EQ(r.error, c.error);
    }
    // Checked for failed parses as well: a refused value must leave the target alone.
    EXPECT_EQ(rank, c.rank);
    EXPECT_EQ(parent, c.parent);
  }
  int64_t rank = 0;
  uint64_t parent = 0;
  Drapeaux f("version-ls");
  f.Integer(&rank, "rang", -1, "rang de la version");
  f.Unsigned(&parent, "parent", 0, "NodeID du repertoire");
  // The signed default -1 is shown, while the unsigned default 0 leaves no "par defaut".
  EXPECT_EQ(f.Usage(),
            "usage : version-ls [drapeaux]\n"
            "  -rang entier\n    \trang de la version (par defaut -1)\n"
            "  -parent naturel\n    \tNodeID du repertoire\n");
}

TEST(OptionsTest, DefaultsOfEveryFlag) {
  TemporaryHome home("/maison");
  std::string errors;
  const ParsedOptions l = ReadOptions({}, errors);
  ASSERT_TRUE(l.options.has_value());
  const Options& o = *l.options;
  EXPECT_EQ(o.Keys, "/maison/.velmor/keyjunction.sock");
  EXPECT_EQ(o.Socket, "/maison/.velmor/velmorfs.sock");
  EXPECT_EQ(o.Store, "");
  EXPECT_FALSE(o.Insecure);
  EXPECT_FALSE(o.CompactUnsafe);
  EXPECT_EQ(o.Container, "");
  EXPECT_EQ(o.Device, "");
  EXPECT_EQ(o.Name, "");
  EXPECT_EQ(o.Smb, "");
  EXPECT_EQ(o.Nfs, "");
  EXPECT_EQ(o.Fuse, "");
  EXPECT_FALSE(o.Format);
}

TEST(OptionsTest, MalformedFlagsGiveStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The first five are refused inside Drapeaux::Parse and have no program prefix; the last three
  // parse well, and ReadOptions then refuses the word left over.
  const Case cases[] = {
      {{"-inconnu"}, "drapeau inconnu: -inconnu"},
      {{"-container"}, "le drapeau -container attend une valeur"},
      {{"-format=peut-etre"}, "valeur booleenne invalide \"peut-etre\" pour -format"},
      {{"---container"}, "syntaxe de drapeau invalide: ---container"},
      {{"-=x"}, "syntaxe de drapeau invalide: -=x"},
      // Words left after the flags are refused, not ignored.
      {{"-container", "c4", "stats", "-format"}, "velmorfsd: argument en trop « stats »"},
      {{"-container", "c5", "--", "-format"}, "velmorfsd: argument en trop « -format »"},
      {{"-", "-format"}, "velmorfsd: argument en trop « - »"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string errors;
    const ParsedOptions l = ReadOptions(c.args, errors);
    EXPECT_FALSE(l.options.has_value());
    EXPECT_EQ(l.status, 2);
    // The comparison stops before the list of flags, whose defaults depend on HOME, so this test
    // needs no TemporaryHome.
    EXPECT_TRUE(errors.starts_with(c.line + "\nusage : velmorfsd [drapeaux]\n")) << errors;
  }
}

TEST(OptionsTest, HelpGivesTheUsageAndStatusZero) {
  TemporaryHome home("/maison");
  for (const char* h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    std::string errors;
    // Help comes after a flag that was read, yet no options are handed back.
    const ParsedOptions l = ReadOptions({"-container", "x", h}, errors);
    EXPECT_FALSE(l.options.has_value());
    EXPECT_EQ(l.status, 0);
    EXPECT_TRUE(errors.starts_with("usage : velmorfsd [drapeaux]\n")) << errors;
  }
}

TEST(OptionsTest, UsageListsTheFlagsInOrderWithTheirDefaults) {
  TemporaryHome home("/maison");
  std::string usage;
  (void)ReadOptions({"-h"}, usage);
  EXPECT_NE(usage.find("  -keys chemin\n    \tcanal des cles de l application VELMOR (par defaut "
                       "\"/maison/.velmor/keyjunction.sock\")\n"),
            std::string::npos)
      << usage;
  // A boolean has no value name, and a false default adds no "par defaut".
  EXPECT_NE(usage.find("  -insecure\n    \tautorise un magasin en clair — developpement "
                       "uniquement\n"),
            std::string::npos)
      << usage;
  // The leading spaces and the character after the name tie the match to a flag's own line; a
  // boolean's line ends right after its name, hence the newline in its entry. Starting from 0
  // works because the "usage" line comes first.
  size_t before = 0;
  for (const char* name :
       {"-keys ", "-socket ", "-store ", "-insecure\n", "-compact-unsafe\n", "-container ",
        "-device ", "-name ", "-smb ", "-nfs ", "-fuse ", "-format\n"}) {
    SCOPED_TRACE(name);
    const size_t here = usage.find(std::string("  ") + name);
    ASSERT_NE(here, std::string::npos);
    EXPECT_GT(here, before);
    before = here;
  }
}

TEST(OptionsTest, DefaultPathsWithoutAHomeAreBareNames) {
  TemporaryHome home(nullptr);
  EXPECT_EQ(defaultKeyChannel(), "keyjunction.sock");
  EXPECT_EQ(defaultSocket(), "velmorfs.sock");
}

TEST(DecodeHexTest, Identifiers) {
  auto zeros = decodeHex("");
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, base::Bytes(32, 0));

  // Both letter cases within a pair: "aB" and "cD" are the last two pairs, hence bytes 30 and 31.
  auto mixed = decodeHex(std::string(60, '0') + "aBcD");
  ASSERT_TRUE(mixed.has_value());
  base::Bytes expected(32, 0);
  expected[30] = 0xAB;
  expected[31] = 0xCD;
  EXPECT_EQ(*mixed, expected);

  struct Case {
    std::string text;
    std::string error;
  };
  std::string nonDigitSecond = kHex64;
  // Index 11 is the second digit of the pair that starts at 10, and the error names the start.
  nonDigitSecond[11] = 'g';
  std::string nonDigitFirst = kHex64;
  // Index 62 opens the last pair, so the loop has to reach its final turn to fail.
  nonDigitFirst[62] = ' ';
  const Case cases[] = {
      {std::string(63, 'a'), "63 caracteres, attendu 64"},
      {std::string(65, 'a'), "65 caracteres, attendu 64"},
      {"ab", "2 caracteres, attendu 64"},
      {nonDigitSecond, "caractere invalide en position 10"},
      {nonDigitFirst, "caractere invalide en position 62"},
      // Length counts bytes: 31 pairs and one two-byte character.
      {std::string(62, 'a') + "\xC3\xA9", "caractere invalide en position 62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeHex(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace velmorfs::velmorfsd
