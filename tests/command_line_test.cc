// The built program's command line, before any daemon or store: a word
// that names no subcommand, words left after the flags, the help text.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velmorfs::e2e {
namespace {

constexpr testing::Millis kCommandLimit = std::chrono::seconds(30);
const char* const kContainer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome launch(const std::vector<std::string>& words) {
  testing::TempDir home("velmorfs-cli");
  const std::string errors = home.Join("stderr");
  std::vector<std::string> argv{VELMORFSD_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  auto p = testing::ChildProcess::Start(argv, {{"HOME", home.Path()}}, errors);
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return {};
  }
  (*p)->CloseInput();
  Outcome r;
  r.out = (*p)->Rest(kCommandLimit);
  r.status = (*p)->Wait(kCommandLimit).value_or(-1);
  std::ifstream f(errors);
  r.err.assign(std::istreambuf_iterator<char>(f), {});
  return r;
}

constexpr std::string_view kList =
    "stats, versions, version-ls, compact-plan, compact, quota, compact-etat, compact-arreter, "
    "compact-demarrer, comparer, restaurer";

// A mistyped subcommand, or a word for help, is not taken for the daemon
// (which then asked for -container): it is named, with the list.
TEST(CommandLine, UnknownSubcommand) {
  for (const char* word : {"verions", "help", "Stats"}) {
    SCOPED_TRACE(word);
    const Outcome r = launch({word});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("velmorfsd: sous-commande inconnue « {} » — sous-commandes : {}\n",
                                 word, kList));
  }
}

// Words after the flags are refused rather than ignored, the daemon's and a
// subcommand's alike, before anything is started or sent.
TEST(CommandLine, WordsAfterTheFlagsAreRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string start;
  };
  const Case cases[] = {
      {{"-container", kContainer, "stats"}, "velmorfsd: argument en trop « stats »\n"},
      {{"-container", kContainer, "--", "-format"}, "velmorfsd: argument en trop « -format »\n"},
      {{"stats", "-socket", "/nulle/part", "encore"},
       "velmorfsd stats: argument en trop « encore »\n"},
      {{"compact", "-oui", "maintenant"}, "velmorfsd compact: argument en trop « maintenant »\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    const Outcome r = launch(c.words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.start)) << r.err;
    EXPECT_NE(r.err.find("usage : "), std::string::npos) << r.err;
  }
}

// The daemon's help lists the subcommands after its flags.
TEST(CommandLine, HelpListsTheSubcommands) {
  const Outcome r = launch({"-h"});
  EXPECT_EQ(r.status, 0);
  const size_t flags = r.err.find("  -container texte");
  const size_t title = r.err.find("\nsous-commandes");
  ASSERT_NE(flags, std::string::npos) << r.err;
  ASSERT_NE(title, std::string::npos) << r.err;
  EXPECT_LT(flags, title);
  size_t after = title;
  for (const char* name :
       {"stats", "versions", "version-ls", "compact-plan", "compact", "quota", "compact-etat",
        "compact-arreter", "compact-demarrer", "comparer", "restaurer"}) {
    const size_t at = r.err.find(fmt::format("\n  {} ", name), after);
    EXPECT_NE(at, std::string::npos) << name << " missing or out of order in\n" << r.err;
    if (at != std::string::npos) after = at;
  }
}

}  // namespace
}  // namespace velmorfs::e2e
