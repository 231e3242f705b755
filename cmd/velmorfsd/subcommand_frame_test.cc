/*
 * Checks what the administration subcommands share, at two levels. The formatting and label
 * functions are called directly, while the socket search, the exit statuses and the usage errors
 * are driven through whole command lines, some of them against a canned daemon. Messages are
 * compared as text, because their wording is part of what is being fixed here. Tables of cases run
 * in a loop under SCOPED_TRACE, so that a failure names its row.
 */
#include "velmorfsd/subcommand_frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/admin_records.h"
#include "velmorfsd/subcommands_test.h"

namespace velmorfs::velmorfsd {
namespace {

using api::AdminOp;
using api::ErrorCode;

// 31 December 2025 at 18:05:09 UTC.
constexpr int64_t kEveningWithSeconds = 1'767'204'309;

// The pairs 1023/1024 and 1048575/1048576 sit one byte apart on either side of a unit change. The
// last row is 10000 sealed blocks: 655770000 bytes, divided by 1048576, give 625.39.
TEST(TailleLisible, UnitsChosenBeforeRounding) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 octets"},
      {1'023, "1023 octets"},
      {1'024, "1.00 Kio"},
      {1'048'575, "1024.00 Kio"},
      {1'048'576, "1.00 Mio"},
      {uint64_t{1} << 30, "1.00 Gio"},
      {10'000ull * 65'577, "625.39 Mio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(tailleLisible(c.bytes), c.want);
  }
}

// The same instant is read in two zones, which shows that the output follows the local zone and is
// not fixed to UTC.
TEST(HeureLocale, InTheLocalZone) {
  {
    LocalZone utc("UTC");
    EXPECT_EQ(heureLocale(kEveningWithSeconds), "31/12/2025 18:05");
    EXPECT_EQ(dateLocale(kEveningWithSeconds), "2025-12-31 18:05");
    EXPECT_EQ(localDateSeconds(kEveningWithSeconds), "2025-12-31 18:05:09");
  }
  // The UTC object has gone out of scope by now, so the two zone settings do not overlap. Paris is
  // one hour ahead of UTC in December (18:05 becomes 19:05) and two in July (12:00 becomes 14:00).
  LocalZone paris(kParis);
  EXPECT_EQ(heureLocale(kEveningWithSeconds), "31/12/2025 19:05");
  // Summer time: 1 July 2025 at 12:00 UTC.
  EXPECT_EQ(dateLocale(1'751'371'200), "2025-07-01 14:00");
}

// Status 33 appears under both stats and compact, to show that the wording depends on the
// subcommand. Status 7 has no name of its own and must still give a label, and 35 under compact
// must fall back to the general text.
TEST(Labels, OfARefusal) {
  struct Case {
    const char* name;
    uint16_t status;
    const char* want;
  };
  const Case cases[] = {
      {"stats", 1, "operation inconnue de ce demon (version anterieure) (code 0x0001)"},
      {"stats", 5, "argument invalide (code 0x0005)"},
      {"stats", 7, "code inconnu (code 0x0007)"},
      {"stats", 65, "operation deja en cours (code 0x0041)"},
      {"stats", 255, "erreur interne, voir le journal du demon (code 0x00ff)"},
      {"stats", 33, "fichier verrouille (code 0x0021)"},
      {"compact", 33, "un autre volume de ce poste est en cours de compactage (code 0x0021)"},
      {"compact", 65, "un compactage est deja en cours sur ce volume (code 0x0041)"},
      {"compact-demarrer", 65, "un compactage est deja en cours sur ce volume (code 0x0041)"},
      {"compact", 35, "volume en lecture seule (code 0x0023)"},
      {"restaurer", 16, "objet inexistant (code 0x0010)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.status));
    EXPECT_EQ(libelleRefus(c.name, c.status), c.want);
  }
}

TEST_F(SubcommandTest, FindingTheSocket) {
  const std::string pattern = home_.Join(".velmor/admin-*.sock");
  // No daemon is started in this test, so the first search must find nothing.
  Run r = run({"stats"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velmorfsd stats: aucun volume monte — cherche " + pattern + "\n");
  EXPECT_EQ(r.out, "");

  // Plain files are enough, since the search goes by name and does not connect. "b" is created
  // before "a", yet the message must list "a" first, and the .txt file must not match.
  for (const char* name : {"admin-b.sock", "admin-a.sock", "admin-a.txt"}) {
    std::ofstream(home_.Join(std::string(".velmor/") + name)) << "x";
  }
  r = run({"quota"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "velmorfsd quota: plusieurs volumes montes, precisez -socket : admin-a.sock, "
            "admin-b.sock\n");
}

// Each way an exchange can fail has its row: no connection, a refusal, and an accepted answer that
// does not decode. CompactPlan is given no canned answer, and its row expects "operation non
// servie".
TEST_F(SubcommandTest, ExitStatusesAndMessages) {
  answer(AdminOp::Quota, {}, ErrorCode::InvalidArgument);
  answer(AdminOp::Compact, {}, ErrorCode::ConcurrencyConflict);
  // Stats gets the same code as Compact, so the two rows differ by wording alone.
  answer(AdminOp::Stats, {}, ErrorCode::ConcurrencyConflict);
  // An accepted answer of three bytes, too short to decode: the failure must come from the decoder
  // and not from the daemon.
  answer(AdminOp::CompactEtat, {1, 2, 3});
  startDaemon();
  // Nothing listens here. Passing it as -socket skips the search, which would find the running
  // daemon's socket.
  const std::string nowhere = home_.Join("nowhere.sock");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole text, or its start when it ends in "..."
  };
  // Both spellings are covered, "-socket path" and "-socket=path". In the connection failures,
  // stats alone is expected to quote the path.
  const Case cases[] = {
      {{"stats", "-socket", nowhere}, 1, "velmorfsd stats: connexion a " + nowhere + ": ..."},
      {{"quota", "-socket", nowhere}, 1, "velmorfsd quota: connexion: ..."},
      {{"versions", "-socket=" + nowhere}, 1, "velmorfsd versions: connexion: ..."},
      {{"quota"}, 1, "velmorfsd quota: refuse : argument invalide (code 0x0005)\n"},
      {{"compact", "-oui"},
       1,
       "velmorfsd compact: refuse : un compactage est deja en cours sur ce volume (code 0x0041)\n"},
      {{"stats"}, 1, "velmorfsd stats: refuse : operation deja en cours (code 0x0041)\n"},
      {{"compact-etat"}, 1, "velmorfsd compact-etat: illisible: ..."},
      {{"compact-plan"},
       1,
       "velmorfsd compact-plan: refuse : operation non servie (code 0x0006)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(0) + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Run r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("...")) {
      // The three dots are cut off and the rest is compared as a prefix, because the text after it
      // comes from a lower layer.
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// The daemon is started although no row should reach it: with a socket there to be found, the
// empty request list at the end shows that the commands stopped by themselves.
TEST_F(SubcommandTest, UsageErrorsMakeNoConnection) {
  startDaemon();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  // Several rows have the right shape but a wrong value: 2025-02-30 is no calendar day, "abc" has
  // an odd number of digits, and 514 hexadecimal digits would make 257 bytes. Rank 0 is handled
  // like a missing rank. With -h the usage also goes to standard error, but the status is 0.
  const Case cases[] = {
      {{"versions", "-avant", "2025-01-01"}, 2, "velmorfsd versions: -avant illisible: "},
      {{"versions", "-avant", "2025-02-30 10:00"}, 2, "velmorfsd versions: -avant illisible: "},
      {{"version-ls"},
       2,
       "velmorfsd version-ls: precisez -rang.\n"
       "  Lancez d abord « velmorfsd versions » pour voir les rangs.\n"},
      {{"version-ls", "-rang", "deux"}, 2, "valeur entiere invalide \"deux\" pour -rang\nusage : "},
      {{"comparer"},
       2,
       "velmorfsd comparer: precisez -adresse, ou -rang (1 ou plus).\n"
       "  Lancez d abord « velmorfsd versions -adresses ».\n"},
      {{"comparer", "-rang", "0"}, 2, "velmorfsd comparer: precisez -adresse, ou -rang"},
      {{"restaurer", "-oui", "-adresse", "abc"}, 2, "velmorfsd restaurer: -adresse illisible\n"},
      {{"restaurer", "-oui", "-adresse", "zz"}, 2, "velmorfsd restaurer: -adresse illisible\n"},
      {{"restaurer", "-oui", "-adresse", std::string(514, 'a')},
       2,
       "velmorfsd restaurer: -adresse illisible\n"},
      {{"restaurer", "-rang", "2", "-ramener=false"},
       2,
       "velmorfsd restaurer: cette commande MODIFIE le volume.\n"
       "  Lancez d abord « velmorfsd comparer -rang N », puis\n"
       "  ajoutez -oui pour confirmer.\n"},
      {{"compact"},
       2,
       "velmorfsd compact: cette commande SUPPRIME des blocs.\n"
       "  Lancez d abord « velmorfsd compact-plan » pour voir ce qui\n"
       "  serait recupere, puis ajoutez -oui pour confirmer.\n"},
      {{"compact-demarrer", "-orphelins"},
       2,
       "velmorfsd compact-demarrer: cette commande SUPPRIME des blocs ; ajoutez -oui pour "
       "confirmer.\n"},
      {{"stats", "-x"}, 2, "drapeau inconnu: -x\nusage : stats [drapeaux]\n  -socket chemin\n"},
      {{"quota", "-h"}, 0, "usage : quota [drapeaux]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(0) + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Run r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once for the whole table, so a request sent by any row fails the test.
  EXPECT_EQ(requests(), std::vector<testing::CannedAdmin::Request>{});
}

TEST_F(SubcommandTest, OnlyASubcommandsExactNameRunsIt) {
  std::ostringstream out;
  std::ostringstream err;
  // The streams are held by reference, so they must be declared before the Terminal and outlive
  // it.
  Terminal t{.out = out, .err = err, .home = home_.Path()};
  // No word at all, another case, an extra character, a flag placed first and an empty word: none
  // is a name. The empty result stands for "not a subcommand", which no exit status could express,
  // and nothing may be printed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"Stats"}, {"stats2"}, {"-container", "stats"}, {""}}) {
    EXPECT_EQ(runSubcommand(args, t), std::nullopt);
  }
  EXPECT_EQ(out.str() + err.str(), "");
}

}  // namespace
}  // namespace velmorfs::velmorfsd
