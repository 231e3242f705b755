/*
 * Runs the subcommands against a canned admin daemon and checks their exit status, their two
 * output streams and the requests they sent. A test registers the answer for each operation,
 * starts the daemon, then runs a command line; registering an operation again replaces its answer
 * for the runs that follow. The recorded requests pile up over a whole test, so the indexes used
 * on them count the exchanges of earlier runs too. Most outputs are compared whole, spaces
 * included, while variants are often checked by calling the printing function directly on a
 * changed response.
 */
#include "velmorfsd/subcommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/admin_records.h"
#include "velmorfsd/subcommands_test.h"

namespace velmorfs::velmorfsd {
namespace {

using api::AdminOp;
using api::ErrorCode;
using Request = testing::CannedAdmin::Request;

// 31 December 2025 at 18:05 UTC.
constexpr int64_t kEvening = 1'767'204'300;
// Head shared by most reports. It shows just the file name of the socket, so the direct calls
// below may use another directory and still match.
const std::string kHead = "\n  VOLUME  admin-velmorfs.sock\n\n";

// Derived figures to check by hand: 3 structure and 13 content blocks make 16 reachable ones,
// shown as 1.00 Mio at 65'536 bytes each; 1'536 bytes are 1.50 Kio; 5 superblocks leave 4 earlier
// versions, as the current one is not counted.
TEST_F(SubcommandTest, Stats) {
  api::StatsResponse s{.Superblocks = 5,
                       .Directories = 2,
                       .Files = 7,
                       .StructureBlocks = 3,
                       .ContentBlocks = 13,
                       .UsefulBytes = 1'536,
                       .Deleted = 4,
                       .DurationMs = 12};
  answer(AdminOp::Stats, s.Marshal());
  startDaemon();
  Run r = run({"stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kHead +
                       "  superblocs             5\n"
                       "\n"
                       "  repertoires            2\n"
                       "  fichiers               7\n"
                       "  taille utile           1.50 Kio\n"
                       "\n"
                       "  blocs de structure     3\n"
                       "  blocs de contenu       13\n"
                       "  inodes supprimes       4 — en attente de compactage\n"
                       "  blocs atteignables     16 — 1.00 Mio\n"
                       "\n"
                       "  duree du parcours       12 ms\n"
                       "\n"
                       "  4 versions anterieures conservees.\n"
                       "\n");
  // The command makes a single exchange, with an empty body.
  EXPECT_EQ(requests(), (std::vector<Request>{{AdminOp::Stats, {}}}));

  // With one superblock there is no earlier version, so the closing sentence must vanish. The two
  // truncation flags are independent: one adds a line under the superblock count, the other a
  // warning before the duration.
  s.Superblocks = 1;
  s.Truncated = true;
  s.ChainTruncated = true;
  const std::string one = afficherStats("/x/admin-v.sock", s);
  EXPECT_NE(one.find("  superblocs             1\n"
                     "                         chaine bornee, le compte est partiel\n"),
            std::string::npos);
  EXPECT_NE(one.find("\n  PARCOURS BORNE — les compteurs d inodes sont partiels.\n\n  duree"),
            std::string::npos);
  EXPECT_EQ(one.find("versions anterieures"), std::string::npos);
}

// Covers the version table, the -avant and -adresses flags, and the notes that may follow the
// table.
TEST_F(SubcommandTest, Versions) {
  api::VersionsResponse v{.RootsKept = 600, .RootsExpired = 12, .ChainComplete = true};
  // One row for each state. Rank 0 is the current version, a kept one can be consulted, and the
  // others are expired. Rank 2 has no sequence number, so its origin stays blank, while rank 13
  // has one and names this device. Both carry the mark for being outside the chain. The ranks may
  // jump, and each row is a minute older than the one above.
  v.Versions = {
      {.Address = {0xAB, 0x01},
       .TimeSec = kEvening,
       .Rank = 0,
       .Kept = true,
       .Sequence = 9,
       .FromThisDevice = true},
      {.Address = {0x02}, .TimeSec = kEvening - 60, .Rank = 1, .Kept = true, .Sequence = 8},
      {.Address = {0x03}, .TimeSec = kEvening - 120, .Rank = 2, .Kept = false, .OutOfChain = true},
      {.Address = {0x04},
       .TimeSec = kEvening - 180,
       .Rank = 13,
       .Sequence = 7,
       .FromThisDevice = true,
       .OutOfChain = true},
  };
  answer(AdminOp::Versions, v.Marshal());
  startDaemon();
  const std::string table =
      "  RANG  DATE               ETAT          ORIGINE\n"
      "     0  2025-12-31 18:05   courante      ce poste\n"
      "     1  2025-12-31 18:04   consultable   autre poste\n"
      "     2  2025-12-31 18:03   expiree        (hors chaine)\n"
      "    13  2025-12-31 18:02   expiree       ce poste (hors chaine)\n";
  const std::string top = kHead +
                          "  AUCUNE MODIFICATION N A EU LIEU. Cette liste dit ce\n"
                          "  qui existe, non ce qui a ete restaure.\n"
                          "\n"
                          "  versions retenues      600\n"
                          "  versions expirees      12\n"
                          "\n";
  // The bound is midnight UTC, 1'767'225'600, which is 21'300 seconds or 5 h 55 min after
  // kEvening.
  Run r = run({"versions", "-avant", "2026-01-01 00:00"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, top + table + "\n");
  // The bound in local time, as the request's 8 bytes.
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].Body, api::MarshalVersionsRequest(1'767'225'600));

  // Each address prints in hex on a line of its own under its row. With no -avant the request body
  // is empty, not a zero bound.
  r = run({"versions", "-adresses"});
  EXPECT_NE(r.out.find("ce poste\n        ab01\n     1"), std::string::npos) << r.out;
  EXPECT_TRUE(requests().at(1).Body.empty());

  struct Case {
    const char* name;
    bool truncated;
    bool complete;
    bool empty;
    std::string tail;  // after the table
  };
  // The total of 612 in the truncation note is the 600 kept versions plus the 12 expired ones, set
  // against the 4 rows received. The incomplete case has its own note, since there the count
  // itself is a minimum.
  const Case cases[] = {
      {"truncated, complete", true, true, false,
       "\n  LISTE TRONQUEE — 4 versions affichees sur 612.\n"
       "  Les plus recentes sont montrees; les anciennes\n"
       "  existent toujours.\n\n"},
      {"incomplete", false, false, false,
       "\n  CHAINE INCOMPLETE — des versions n ont pas ete vues.\n"
       "  Le compte affiche est donc un minimum.\n\n"},
      {"empty", false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so the emptied list of one cannot leak into another.
    api::VersionsResponse w = v;
    w.ChainTruncated = c.truncated;
    w.ChainComplete = c.complete;
    if (c.empty) w.Versions.clear();
    // False gives the table without the address lines, as a run without -adresses does.
    const std::string out = afficherVersions("/a/admin-velmorfs.sock", w, false);
    // The counts at the top still print, but the column titles go along with the rows.
    if (c.empty) {
      EXPECT_EQ(out, top +
                         "  AUCUNE VERSION ANTERIEURE. Le volume n a qu un seul\n"
                         "  etat, ou son historique a ete compacte.\n\n");
    } else {
      EXPECT_EQ(out, top + table + c.tail);
    }
  }
}

// The zone must act in both directions. The instant shown as 18:05 in UTC reads 19:05 here, Paris
// being one hour ahead in winter, and the -avant text is read as local time too, giving the same
// request bytes as midnight does in the UTC test.
TEST_F(SubcommandTest, VersionsDatesInParis) {
  LocalZone paris(kParis);
  api::VersionsResponse v{.ChainComplete = true};
  v.Versions = {{.Address = {1}, .TimeSec = kEvening}};
  answer(AdminOp::Versions, v.Marshal());
  startDaemon();
  const Run r = run({"versions", "-avant", "2026-01-01 01:00"});
  EXPECT_NE(r.out.find("     0  2025-12-31 19:05   courante      \n"), std::string::npos) << r.out;
  // 01:00 in Paris is midnight UTC.
  EXPECT_EQ(requests().at(0).Body, api::MarshalVersionsRequest(1'767'225'600));
}

// Listing a directory of a past version takes two exchanges when a rank is given: the version list
// to find the address, then the directory read at that address.
TEST_F(SubcommandTest, VersionLs) {
  api::VersionsResponse v{.ChainComplete = true};
  v.Versions = {{.Address = {0xA0}, .Rank = 0},
                {.Address = {0xA1}, .Rank = 1},
                {.Address = {0xA2}, .Rank = 2}};
  answer(AdminOp::Versions, v.Marshal());
  api::VersionReaddirResponse l{.Truncated = true};
  // A directory shows a mark in place of its size, and a time of 0 leaves the date column blank
  // instead of printing 1970. The empty file still shows its size of 0.
  l.Entries = {{.NodeID = 9, .Name = "docs", .IsDir = true, .TimeSec = kEvening},
               {.NodeID = 10, .Name = "vide", .Size = 0, .TimeSec = 0},
               {.NodeID = 11, .Name = "rapport.pdf", .Size = 1'536, .TimeSec = kEvening}};
  answer(AdminOp::VersionReaddir, l.Marshal());
  startDaemon();

  Run r = run({"version-ls", "-rang", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n"
            "  TAILLE        DATE               NOM\n"
            "       <rep>  2025-12-31 18:05   docs\n"
            "    0 octets     vide\n"
            "    1.50 Kio  2025-12-31 18:05   rapport.pdf\n"
            "\n"
            "  LISTE TRONQUEE — le repertoire porte plus d entrees.\n"
            "\n");
  // The rank's address, then its root directory.
  EXPECT_EQ(requests(),
            (std::vector<Request>{
                {AdminOp::Versions, {}},
                {AdminOp::VersionReaddir,
                 api::VersionReaddirRequest{.Address = {0xA2}, .Parent = 3}.Marshal()}}));

  // Index 3 because each run sends two requests: 0 and 1 belong to the run before, 2 is this run's
  // version list. An explicit -parent replaces the default directory 3, and rank 0 is accepted by
  // this subcommand.
  r = run({"version-ls", "-rang", "0", "-parent", "42"});
  EXPECT_EQ(requests().at(3).Body,
            (api::VersionReaddirRequest{.Address = {0xA0}, .Parent = 42}.Marshal()));

  EXPECT_EQ(afficherEnumerationVersion({}), "\n  REPERTOIRE VIDE a cet instant.\n\n");

  // The rank is looked up among those listed; the message names the
  // subcommand that asked.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version-ls", "-rang", "3"},
                                               {"comparer", "-rang", "3"},
                                               {"restaurer", "-rang", "3", "-oui"}}) {
    // Ranks 0 to 2 are listed, so 3 is the first one absent. The status is 1, not the 2 of a usage
    // error, since the flags were well formed and the lookup is what failed. For restaurer this
    // holds even with -oui: the rank is resolved before any restore is sent.
    SCOPED_TRACE(args[0]);
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "velmorfsd " + args[0] + ": rang 3 absent de la liste (3 versions affichees)\n");
    EXPECT_EQ(r.out, "");
  }
  // Here the list request itself is refused. The message says which step failed and gives the
  // error code in hex, and the comparison is not attempted.
  answer(AdminOp::Versions, {}, ErrorCode::InternalError);
  r = run({"comparer", "-rang", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "velmorfsd comparer: liste des versions: erreur interne, voir le journal du demon "
            "(code 0x00ff)\n");
}

TEST_F(SubcommandTest, CompactPlan) {
  api::CompactPlanResponse p{.LiveBlocks = 16,
                             .ReclaimableBlocks = 163'840,
                             .RootsKept = 3,
                             .RootsExpired = 2,
                             .FirstSec = kEvening - 86'400,
                             .LastSec = kEvening,
                             .ChainComplete = true,
                             .DurationMs = 40};
  answer(AdminOp::CompactPlan, p.Marshal());
  startDaemon();
  // Shared by both expectations, because the second response differs just in the lines after the
  // version counts.
  const std::string start = kHead +
                            "  AUCUNE SUPPRESSION N A EU LIEU. Ce plan dit ce qui\n"
                            "  serait recuperable, non ce qui a ete fait.\n"
                            "\n"
                            "  blocs vivants          16 — 1.00 Mio\n"
                            "  blocs recuperables     163840 — 10.00 Gio\n"
                            "\n"
                            "  versions retenues      3\n"
                            "  versions expirees      2\n"
                            "\n";
  const Run r = run({"compact-plan"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, start +
                       "  premier enregistrement 2025-12-30 18:05\n"
                       "  dernier enregistrement 2025-12-31 18:05\n"
                       "\n"
                       "  duree du calcul        40 ms\n"
                       "\n");
  // A first date of -1 removes both date lines, even though the last date is still set. The
  // incomplete chain adds the warning after the duration.
  p.FirstSec = -1;
  p.ChainComplete = false;
  EXPECT_EQ(afficherPlan("/admin-velmorfs.sock", p),
            start +
                "  duree du calcul        40 ms\n"
                "\n"
                "  CHAINE INCOMPLETE — le plan ne doit pas etre execute.\n"
                "  Des versions n ont pas ete vues, et leurs blocs\n"
                "  seraient comptes recuperables a tort.\n"
                "\n");
}

// Checks the report of a compaction: the blocks deleted, the orphan sweep, and the blocks still
// waiting.
TEST_F(SubcommandTest, Compact) {
  // Freed bytes are counted at 65'577 a block: 163'840 of them come to 10.01 Gio, and 4 orphans to
  // 262'308 bytes or 256.16 Kio. A waiting count of 0 with the list read prints « aucun bloc »,
  // which differs from an unknown count.
  api::CompactResponse c{.Deleted = 163'840,
                         .Retained = 1,
                         .Missing = 2,
                         .Failed = 0,
                         .DurationMs = 900,
                         .OrphansListed = 10,
                         .Orphans = 4,
                         .OrphansSpared = 6,
                         .OrphansMotif = "",
                         .Attente = {.EnAttente = 0, .ListeLue = true},
                         .Q3c4Rapporte = true};
  answer(AdminOp::Compact, c.Marshal());
  startDaemon();
  // No quota answer is registered yet, and the run must still end with status 0 and an empty space
  // where the set-aside line would go.
  Run r = run({"compact", "-oui"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHead +
                       "  blocs supprimes        163840 — 10.01 Gio liberes\n"
                       "  blocs retenus          1 — refuses par le magasin\n"
                       "  blocs deja absents     2\n"
                       "  orphelins mis de cote  4 — 256.16 Kio liberes (10 listes, 6 epargnes)\n"
                       "  balayage               fait\n"
                       "  en attente de grace    aucun bloc\n"
                       "\n"
                       "  duree                  900 ms\n"
                       "\n");

  // What the store keeps set aside, from the quota read again after the
  // run; nothing more when the quota is unknown or unanswered (above).
  answer(AdminOp::Quota,
         api::QuotaResponse{.Connu = true, .VolumeVive = 1, .VolumeDeCote = 10 << 20}.Marshal());
  // The expected text spans the neighbouring lines, so it fixes the place of the new line as well
  // as its wording. 10 << 20 bytes are 10.00 Mio.
  r = run({"compact", "-oui"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  blocs supprimes        163840 — 10.01 Gio liberes\n"
                       "  de cote au magasin     10.00 Mio (sa quarantaine, jusqu a la purge)\n"
                       "  blocs retenus "),
            std::string::npos)
      << r.out;
  // Being the last request recorded, the quota was read after the compaction and not before; its
  // body of 1 is the same as for « quota -relire ».
  EXPECT_EQ(requests().back(), (Request{AdminOp::Quota, {1}}));
  // A quota answered but not yet known must leave the line out, just as no answer does.
  answer(AdminOp::Quota, api::QuotaResponse{}.Marshal());
  r = run({"compact", "-oui"});
  EXPECT_EQ(r.out.find("de cote au magasin"), std::string::npos) << r.out;

  // An older daemon's 40 bytes: no sweep, no waiting line.
  base::Bytes old = c.Marshal();
  // Cutting the current encoding keeps the leading counters and drops the fields added behind
  // them. The block counts must still decode, and the missing part must be reported as such rather
  // than shown as zeros.
  old.resize(40);
  answer(AdminOp::Compact, old);
  r = run({"compact", "-oui"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  blocs deja absents     2\n"
                       "  balayage               non rapporte par ce demon\n"
                       "\n  duree"),
            std::string::npos)
      << r.out;
}

// Calls the printer alone with a waiting record and two flags: whether the daemon reported that
// record, and whether anything was listed. A record that was read through prints in both listed
// states; an unread or absent one prints a line only when something was listed.
TEST(AfficherAttente, FourBranches) {
  // Three blocks of 65'577 bytes are 196'731 bytes, or 192.12 Kio. Equal first and last dates
  // print as a single date.
  const api::Q3c4Attente read{.EnAttente = 3,
                              .OctetsEnAttente = 3 * 65'577,
                              .LiberableDesSec = kEvening,
                              .LiberableToutSec = kEvening,
                              .ListeLue = true};
  // Moving the last date one day later makes the text switch to a range, 31/12/2025 to 01/01/2026.
  api::Q3c4Attente spread = read;
  spread.LiberableToutSec = kEvening + 86'400;
  api::Q3c4Attente unread = read;
  unread.ListeLue = false;
  struct Case {
    const char* name;
    api::Q3c4Attente a;
    bool present;
    bool listed;
    const char* want;
  };
  // The dates are printed in local time and this test has no fixture, so it sets the zone itself.
  LocalZone utc("UTC");
  const Case cases[] = {
      {"one date", read, true, false,
       "  en attente de grace    3 blocs (192.12 Kio), liberables au plus tot le 31/12/2025 18:05, "
       "s ils restent non designes\n"},
      {"two dates", spread, true, true,
       "  en attente de grace    3 blocs (192.12 Kio), liberables au plus tot du 31/12/2025 18:05 "
       "au 01/01/2026 18:05, s ils restent non designes\n"},
      {"list not read through", unread, true, true,
       "  en attente de grace    inconnue (liste non lue jusqu au bout)\n"},
      {"list not read, nothing listed", unread, true, false, ""},
      {"absent, listed", read, false, true, "  en attente de grace    non rapporte par ce demon\n"},
      {"absent, nothing listed", read, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(afficherAttente(c.a, c.present, c.listed), c.want);
  }
}

// Follows the background compaction through its three commands: read its state, stop it, start it.
// The runs send six requests in all, checked by position at the end.
TEST_F(SubcommandTest, CompactEtatArreterDemarrer) {
  // The start shows seconds, hence the 9 added to kEvening. Automatic runs are put off by 3'600
  // seconds, which reads 19:05, and 2'048 bytes freed read 2.00 Kio.
  api::CompactEtatResponse e{.EnCours = true,
                             .Phase = "calcul",
                             .Declencheur = "demande",
                             .DebutSec = kEvening + 9,
                             .Supprimes = 5,
                             .Orphelins = 1,
                             .Epargnes = 2,
                             .Listes = 0,
                             .Suspensions = 3,
                             .OctetsLiberes = 2'048,
                             .Motif = "quota",
                             .Erreur = "",
                             .Attente = {.RacinesParcourues = 7, .BlocsMarques = 70},
                             .AutoSuspenduJusqSec = kEvening + 3'600,
                             .Q3c4Rapporte = true};
  answer(AdminOp::CompactEtat, e.Marshal());
  answer(AdminOp::CompactArreter, {1});
  answer(AdminOp::CompactDemarrer, {});
  startDaemon();
  Run r = run({"compact-etat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHead +
                       "  en cours               true\n"
                       "  phase                  calcul\n"
                       "  declencheur            demande\n"
                       "  debut                  2025-12-31 18:05:09\n"
                       "  versions expirees      5 blocs supprimes\n"
                       "  orphelins              1 mis de cote, 2 epargnes, 0 listes\n"
                       "  liberes                2.00 Kio\n"
                       "  suspensions (debit)    3\n"
                       "  balayage               quota\n"
                       "  calcul                 7 racines parcourues, 70 blocs marques\n"
                       "  automatique            differe jusqu au 31/12/2025 19:05\n"
                       "\n");
  // Outside the « calcul » phase the line of roots and marked blocks must go, and a zero date must
  // remove the line on automatic runs.
  e.Phase = "suppression";
  e.EnCours = false;
  e.AutoSuspenduJusqSec = 0;
  answer(AdminOp::CompactEtat, e.Marshal());
  r = run({"compact-etat"});
  EXPECT_NE(r.out.find("  en cours               false\n"), std::string::npos);
  // The trailing space matters: a phase line ending in « calcul » has a newline there, so this
  // finds just the progress line.
  EXPECT_EQ(r.out.find("calcul "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("automatique"), std::string::npos) << r.out;

  r = run({"compact-arreter"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "velmorfsd compact-arreter: compactage arrete ; ce qui etait fait reste fait\n");
  // The one-byte answer says whether a run was stopped: 1 above, 0 here, and each has its own
  // sentence.
  answer(AdminOp::CompactArreter, {0});
  r = run({"compact-arreter"});
  EXPECT_EQ(r.out, "velmorfsd compact-arreter: aucun compactage en cours\n");

  // The confirmation names the socket file and points to compact-etat, because the command returns
  // once the run is launched.
  r = run({"compact-demarrer", "-oui"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "velmorfsd compact-demarrer: lance sur admin-velmorfs.sock ; suivre par « "
            "velmorfsd compact-etat »\n");
  (void)run({"compact-demarrer", "-oui", "-orphelins"});
  // Two state reads and two stops come first, so the starts sit at 4 and 5. Their body is one
  // byte: 0 by default, 1 when -orphelins is given.
  const std::vector<Request> sent = requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4], (Request{AdminOp::CompactDemarrer, {0}}));
  EXPECT_EQ(sent[5], (Request{AdminOp::CompactDemarrer, {1}}));
}

// Goes through three answers: a quota not yet known, one with few fields set, and one with the
// optional lines present.
TEST_F(SubcommandTest, Quota) {
  answer(AdminOp::Quota, api::QuotaResponse{}.Marshal());
  startDaemon();
  Run r = run({"quota"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHead + "  quota                  pas encore lu\n\n");

  // The negative set-aside volume must print as 0 octets. With no free space, account totals or
  // renewal date given, the matching lines are absent, which the whole-text comparison proves.
  api::QuotaResponse q{.Connu = true,
                       .Etat = "",
                       .Utilise = 2'048,
                       .Limite = 1 << 30,
                       .VolumeVive = 1'024,
                       .VolumeDeCote = -5,
                       .LuLeSec = kEvening};
  answer(AdminOp::Quota, q.Marshal());
  r = run({"quota", "-relire"});
  EXPECT_EQ(r.out, kHead +
                       "  etat                   (magasin anterieur a Q-1c)\n"
                       "  utilise                2.00 Kio\n"
                       "  limite                 1.00 Gio\n"
                       "  ce volume              1.00 Kio vive, 0 octets de cote\n"
                       "  gestionnaire           non (compactage automatique et balayage reserves "
                       "au createur d un volume rattache)\n"
                       "  lu le                  31/12/2025 18:05\n"
                       "\n");

  // Each field set here brings a line or changes one: free space, manager, account totals, renewal
  // date. The account's -1 is clamped to 0 like the volume's -5, and 60 seconds after kEvening
  // reads 18:06.
  q.Etat = "normal";
  q.AvecLibre = true;
  q.Libre = 10;
  q.Gestionnaire = true;
  q.CompteVive = -1;
  q.CompteDeCote = 4'096;
  q.JusquAuSec = kEvening + 60;
  answer(AdminOp::Quota, q.Marshal());
  r = run({"quota"});
  EXPECT_NE(r.out.find("  etat                   normal\n"
                       "  utilise                2.00 Kio\n"
                       "  limite                 1.00 Gio\n"
                       "  libre                  10 octets\n"
                       "  ce volume              1.00 Kio vive, 0 octets de cote\n"
                       "  compte                 0 octets vive, 4.00 Kio de cote\n"
                       "  gestionnaire           oui\n"
                       "  a renouveler avant le  31/12/2025 18:06\n"),
            std::string::npos)
      << r.out;
  // A plain quota sends an empty body, and -relire the single byte 1. The size check makes sure
  // that each run made one exchange.
  const std::vector<Request> sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Body, base::Bytes{});
  EXPECT_EQ(sent[1].Body, base::Bytes{1});
}

// Compares by address, so no version list is registered: the command must manage without it.
TEST_F(SubcommandTest, Comparer) {
  api::CompareResponse c{
      .Created = 1, .Deleted = 1, .Modified = 1, .Truncated = true, .DurationMs = 8};
  // One entry for each known nature, plus a 9 that falls through to the question mark. The
  // directory shows its mark instead of sizes, and the file grown from nothing shows 0 octets on
  // the left.
  c.Changes = {{.Path = "/nouveau.txt", .Nature = 1, .SizeBefore = 0, .SizeAfter = 2'048},
               {.Path = "/docs", .Nature = 2, .IsDir = true},
               {.Path = "/f", .Nature = 3, .SizeBefore = 1'048'576, .SizeAfter = 5},
               {.Path = "/?", .Nature = 9}};
  answer(AdminOp::Comparer, c.Marshal());
  startDaemon();
  // Mixed case on purpose: the address is decoded to bytes, so the request holds AB CD and the
  // report prints it in lower case.
  const Run r = run({"comparer", "-adresse", "ABcd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n"
            "  AUCUNE MODIFICATION N A EU LIEU.\n"
            "\n"
            "  depuis la version abcd :\n"
            "  1 crees, 1 supprimes, 1 modifies  (8 ms)\n"
            "\n"
            "  nouveau   0 octets -> 2.00 Kio          /nouveau.txt\n"
            "  supprime  <rep>                         /docs\n"
            "  modifie   1.00 Mio -> 5 octets          /f\n"
            "  ?  0 octets -> 0 octets          /?\n"
            "\n"
            "  LISTE TRONQUEE — les compteurs sont des minimums.\n"
            "\n");
  // The address given wins over the rank: one exchange.
  EXPECT_EQ(requests(),
            (std::vector<Request>{
                {AdminOp::Comparer, api::CompareRequest{.Address = {0xAB, 0xCD}}.Marshal()}}));
}

// Restores first a path, chosen by rank, then the whole volume, chosen by address, and checks how
// the bring-back code changes the report.
TEST_F(SubcommandTest, Restaurer) {
  api::VersionsResponse v{.ChainComplete = true};
  v.Versions = {{.Address = {0xA0}, .Rank = 0}, {.Address = {0xA1}, .Rank = 1}};
  answer(AdminOp::Versions, v.Marshal());
  // The counters run from 1 to 7, each different, so two of them swapped in the report would show.
  // The address EE appears in no expected output: the report must name the version chosen, not the
  // one in the answer.
  api::RestoreResponse a{.Address = {0xEE},
                         .Restored = 1,
                         .BroughtBack = 2,
                         .Copied = 3,
                         .Renamed = 4,
                         .Unchanged = 5,
                         .DirsCreated = 6,
                         .Failed = 7,
                         .Truncated = true,
                         .Reactivated = 12,
                         .BringBack = 0,
                         .DurationMs = 30};
  answer(AdminOp::RestaurerChemin, a.Marshal());
  answer(AdminOp::RestaurerVolume, a.Marshal());
  startDaemon();

  // Four exchanges follow, and the restore is the third, hence index 2 below. The version list
  // holds no root counts, so both totals print as 0.
  Run r = run({"restaurer", "-rang", "1", "-chemin", "/f", "-oui"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kHead +
                       "  1 a leur place, 2 revenus, 3 recopies, 4 renommes,\n"
                       "  5 inchanges, 6 dossiers recrees, 7 echecs\n"
                       "  RESTAURATION BORNEE — restaurez le volume entier.\n"
                       "  12 blocs ramenes de quarantaine.\n"
                       "  versions               0 avant, 0 apres (0 expirees)\n"
                       "  duree                  30 ms\n"
                       "\n");
  // The rank's address, the list before, the restore, the list after.
  EXPECT_EQ(
      requests().at(2),
      (Request{AdminOp::RestaurerChemin,
               api::RestoreRequest{.Address = {0xA1}, .Path = "/f", .BringBack = true}.Marshal()}));

  struct Case {
    const char* name;
    uint8_t bringBack;
    std::vector<std::string> flags;
    const char* line;
  };
  // The « failed » case switches the bring-back off and still expects its line, because codes 1
  // and 2 are reported regardless of the flag. Code 0 with the flag off must print nothing,
  // although the answer carries 12 blocks.
  const Case cases[] = {
      {"brought back",
       0,
       {},
       "  12 blocs ramenes de quarantaine.\n"
       "  versions               0 avant, 0 apres (0 expirees)\n"},
      {"not asked", 0, {"-ramener=false"}, ""},
      {"refused", 1, {}, "  retour de quarantaine refuse : reserve au gestionnaire.\n"},
      {"failed",
       2,
       {"-ramener=false"},
       "  retour de quarantaine en echec — voir le journal du demon.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.BringBack = c.bringBack;
    // The answer is encoded when registered, so changing the record alone would not reach the
    // daemon; it has to be registered again for each case.
    answer(AdminOp::RestaurerVolume, a.Marshal());
    std::vector<std::string> args{"restaurer", "-adresse", "a1", "-oui"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = run(args);
    EXPECT_EQ(r.status, 0);
    // The answer is still marked truncated and full of file counts, yet a whole-volume report
    // shows neither: those lines belong to the restore of a path.
    EXPECT_EQ(r.out, kHead +
                         "  volume restaure a la version a1.\n"
                         "  L etat d avant est devenu la version de rang 1 : on peut y revenir.\n" +
                         c.line + "  duree                  30 ms\n\n");
    std::optional<Request> restore;
    // Requests of earlier cases are still in the record, so the loop keeps the last match, which
    // is the one this case sent.
    for (const Request& q : requests()) {
      if (q.Op == AdminOp::RestaurerVolume) restore = q;
    }
    // No path goes with a whole-volume restore. The only flag used in the table is the one that
    // turns the bring-back off, so an empty flag list means it is on.
    EXPECT_EQ(
        restore,
        (Request{AdminOp::RestaurerVolume,
                 api::RestoreRequest{.Address = {0xA1}, .BringBack = c.flags.empty()}.Marshal()}));
  }
}

// Before -oui, a restore that brings back from quarantine says what it
// would bring back (the daemon is asked its version list and quota, nothing
// is changed); after, it counts the blocks and the versions back.
TEST_F(SubcommandTest, RestaurerSaysWhatTheBringBackDoes) {
  // The two versions are two hours apart, so a preview built on the wrong one would show 19:05
  // instead of 17:05, one hour before the version of rank 1.
  api::VersionsResponse v{.RootsKept = 2, .RootsExpired = 0, .ChainComplete = true};
  v.Versions = {{.Address = {0xA0}, .TimeSec = kEvening + 7200, .Rank = 0},
                {.Address = {0xA1}, .TimeSec = kEvening, .Rank = 1}};
  answer(AdminOp::Versions, v.Marshal());
  // Five times 65'577 is 327'885 bytes, which the preview must turn back into 5 blocks and 320.20
  // Kio.
  answer(AdminOp::Quota, api::QuotaResponse{.Connu = true, .VolumeDeCote = 5 * 65'577}.Marshal());
  startDaemon();
  const std::string warning =
      "velmorfsd restaurer: cette commande MODIFIE le volume.\n"
      "  Lancez d abord « velmorfsd comparer -rang N », puis\n"
      "  ajoutez -oui pour confirmer.\n";
  // The rank and the address designate the same version, so both command lines must give the same
  // preview. The address is in upper case and is matched by its bytes.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"restaurer", "-rang", "1"}, {"restaurer", "-adresse", "A1"}}) {
    SCOPED_TRACE(args[1]);
    const Run r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "velmorfsd restaurer: le retour de quarantaine (-ramener) remettra en service tout "
              "ce que le magasin a mis de cote depuis le 2025-12-31 17:05,\n"
              "  au plus 5 blocs (320.20 Kio) qu il garde de cote aujourd hui,\n"
              "  et avec eux les versions expirees qu un compactage avait supprimees.\n"
              "  -ramener=false pour s en passer.\n" +
                  warning);
  }
  // Looks at the requests of both runs: without -oui the daemon may be asked for its versions and
  // quota, but no restore may be sent.
  for (const Request& q : requests()) {
    EXPECT_TRUE(q.Op == AdminOp::Versions || q.Op == AdminOp::Quota) << static_cast<int>(q.Op);
  }

  // Confirmed: the chain's length before and after tells the versions back.
  api::RestoreResponse a{.Reactivated = 40, .BringBack = 0, .DurationMs = 30};
  answer(AdminOp::RestaurerVolume, a.Marshal());
  // Three kept and two expired make the 5 expected after, against 2 before.
  api::VersionsResponse then = v;
  then.RootsKept = 3;
  then.RootsExpired = 2;
  // The new list takes effect once the restore has been received. Registered with a plain answer,
  // it would also be served to the reading made before, and both totals would be 5.
  answerAfter(AdminOp::RestaurerVolume, AdminOp::Versions, then.Marshal());
  const Run r = run({"restaurer", "-rang", "1", "-oui"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  40 blocs ramenes de quarantaine.\n"
                       "  versions               2 avant, 5 apres (2 expirees)\n"
                       "  duree "),
            std::string::npos)
      << r.out;
}

// A refusal by the daemon gives status 1, one line with the reason and the code, and nothing on
// standard output. No version list is registered either: the reading made before the restore fails
// without a message, so the error stream holds the refusal alone.
TEST_F(SubcommandTest, ARestoreRefusedByTheDaemon) {
  answer(AdminOp::RestaurerChemin, {}, ErrorCode::ObjectNotFound);
  startDaemon();
  const Run r = run({"restaurer", "-adresse", "a1", "-chemin", "/absent", "-oui"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velmorfsd restaurer: refuse : objet inexistant (code 0x0010)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace velmorfs::velmorfsd
