// stats, versions and version-ls: the volume's statistics, its versions and
// one directory of a version.

#include <fmt/format.h>
#include <time.h>

#include <cctype>

#include "base/bytes.h"
#include "inode/table.h"
#include "velmorfsd/subcommands.h"

namespace velmorfs::velmorfsd {

namespace {

// Turns the count of reachable blocks into the size shown by afficherStats. Each block counts in
// full whatever it holds, so the size is an estimate from the count and not a sum of lengths.
constexpr uint64_t kPlainBlock = 65'536;

const char* const kSocketHelpShort = "socket d administration";
const char* const kSocketHelpLong = "canal d administration — vide pour chercher dans ~/.velmor";
const char* const kRankHelp = "rang de la version, tel que « versions » l affiche";

// Sequence 0 leaves the origin blank without looking at FromThisDevice; the out-of-chain mark is
// added independently of it.
std::string originOf(const api::VersionEntry& v) {
  std::string o;
  if (v.Sequence != 0) o = v.FromThisDevice ? "ce poste" : "autre poste";
  if (v.OutOfChain) o += " (hors chaine)";
  return o;
}

// Rank 0 is tested first, so the current version reads "courante" whatever its Kept flag says.
std::string stateOf(const api::VersionEntry& v) {
  if (v.Rank == 0) return "courante";
  return v.Kept ? "consultable" : "expiree";
}

// Digits at the given positions of a text of exactly that form.
bool formOk(const std::string& s) {
  // The length comes first: the fixed positions below, and those cut out by readLocalInstant, all
  // lie within 16 characters.
  if (s.size() != 16) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // '0' stands for "any digit" here, the other values for themselves: in "2024-03-09 07:05" the
    // hyphens are at 4 and 7, the space at 10 and the colon at 13.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 ? ':' : '0';
    // The cast matters for bytes above 127, such as those of an accented letter: std::isdigit is
    // undefined for a negative char.
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

}  // namespace

// Reads the text in the process's time zone and returns Unix seconds: with TZ at UTC, "1970-01-02
// 00:00" gives 86400. A wrong shape and an impossible date fail with separate messages.
base::Result<int64_t> readLocalInstant(const std::string& text) {
  const auto bad = [&text] {
    return base::Fail(base::Errorf("{} n est pas de la forme aaaa-mm-jj hh:mm", base::Quote(text)));
  };
  // Must precede the calls to num: std::stoi throws when it finds no digits, and past this check
  // each slice is two or four digits, which fit an int.
  if (!formOk(text)) return bad();
  const auto num = [&text](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  // Lets mktime find out whether summer time applies. With 0, a July noon in Paris would be taken
  // as winter time and come out an hour late.
  tm.tm_isdst = -1;
  // mktime rewrites tm in place, so the fields as typed are kept for comparison. "2023-02-30"
  // comes back as 2 March and is refused because the day and month differ; month 00 is stored as
  // -1 and comes back as 11.
  const std::tm asked = tm;
  const time_t t = ::mktime(&tm);
  // mktime carries what is out of range into the next field: a day, month,
  // hour or minute that does not exist is refused.
  if (asked.tm_mon > 11 || asked.tm_mday < 1 || asked.tm_hour > 23 || asked.tm_min > 59 ||
      tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) {
    return base::Fail(base::Errorf("{}: date ou heure hors limites", base::Quote(text)));
  }
  return static_cast<int64_t>(t);
}

std::string afficherStats(const std::string& chemin, const api::StatsResponse& s) {
  std::string r = volumeHeader(chemin);
  r += fmt::format("  superblocs             {}\n", s.Superblocks);
  if (s.ChainTruncated) r += "                         chaine bornee, le compte est partiel\n";
  r += fmt::format("\n  repertoires            {}\n", s.Directories);
  r += fmt::format("  fichiers               {}\n", s.Files);
  r += fmt::format("  taille utile           {}\n", tailleLisible(s.UsefulBytes));
  r += fmt::format("\n  blocs de structure     {}\n", s.StructureBlocks);
  r += fmt::format("  blocs de contenu       {}\n", s.ContentBlocks);
  r += fmt::format("  inodes supprimes       {} — en attente de compactage\n", s.Deleted);
  // Deleted inodes are not part of this sum. With 10 structure blocks and 90 content blocks it is
  // 100, shown with the size of 6,553,600 bytes.
  const uint64_t reachable = s.StructureBlocks + s.ContentBlocks;
  r += fmt::format("  blocs atteignables     {} — {}\n", reachable,
                   tailleLisible(reachable * kPlainBlock));
  if (s.Truncated) r += "\n  PARCOURS BORNE — les compteurs d inodes sont partiels.\n";
  r += fmt::format("\n  duree du parcours       {} ms\n", s.DurationMs);
  // The superblock count includes the current state, hence the minus one: 5 superblocks announce 4
  // earlier versions. With 0 or 1 the line is left out and nothing is subtracted.
  if (s.Superblocks > 1) {
    r += fmt::format("\n  {} versions anterieures conservees.\n", s.Superblocks - 1);
  }
  r += "\n";
  return r;
}

// The totals come from the answer's own counters, not from the length of the list, which may have
// been cut. With `adresses`, each version takes a second line holding its address in hexadecimal.
std::string afficherVersions(const std::string& chemin, const api::VersionsResponse& v,
                             bool adresses) {
  std::string r = volumeHeader(chemin);
  r += "  AUCUNE MODIFICATION N A EU LIEU. Cette liste dit ce\n";
  r += "  qui existe, non ce qui a ete restaure.\n\n";
  r += fmt::format("  versions retenues      {}\n", v.RootsKept);
  r += fmt::format("  versions expirees      {}\n\n", v.RootsExpired);
  if (v.Versions.empty()) {
    r += "  AUCUNE VERSION ANTERIEURE. Le volume n a qu un seul\n";
    r += "  etat, ou son historique a ete compacte.\n\n";
    return r;
  }
  r += "  RANG  DATE               ETAT          ORIGINE\n";
  for (const api::VersionEntry& e : v.Versions) {
    // The widths follow the heading above: the rank is right-aligned on 4 columns and the state
    // padded to 12, one more than "consultable" needs. A longer state would push the origin out of
    // line.
    r += fmt::format("  {:4}  {}   {:<12}  {}\n", e.Rank, dateLocale(e.TimeSec), stateOf(e),
                     originOf(e));
    if (adresses) r += fmt::format("        {}\n", base::Hex(e.Address));
  }
  r += "\n";
  // A cut list still has known totals: 50 entries with 60 kept and 10 expired print "50 versions
  // affichees sur 70". The incomplete chain below is a separate case, where the totals themselves
  // are a minimum; both notes can appear together.
  if (v.ChainTruncated) {
    r += fmt::format("  LISTE TRONQUEE — {} versions affichees sur {}.\n", v.Versions.size(),
                     v.RootsKept + v.RootsExpired);
    r += "  Les plus recentes sont montrees; les anciennes\n";
    r += "  existent toujours.\n\n";
  }
  if (v.ChainComplete) return r;
  r += "  CHAINE INCOMPLETE — des versions n ont pas ete vues.\n";
  r += "  Le compte affiche est donc un minimum.\n\n";
  return r;
}

std::string afficherEnumerationVersion(const api::VersionReaddirResponse& l) {
  std::string r = "\n";
  if (l.Entries.empty()) return r + "  REPERTOIRE VIDE a cet instant.\n\n";
  r += "  TAILLE        DATE               NOM\n";
  for (const api::VersionEntryInfo& e : l.Entries) {
    // A directory shows a marker in place of its size, so its Size field is never printed.
    const std::string size = e.IsDir ? "  <rep>" : tailleLisible(e.Size);
    // A time of zero or below leaves the date blank instead of showing one around 1970.
    const std::string date = e.TimeSec > 0 ? dateLocale(e.TimeSec) : "";
    r += fmt::format("  {:>10}  {}   {}\n", size, date, e.Name);
  }
  r += "\n";
  if (l.Truncated) r += "  LISTE TRONQUEE — le repertoire porte plus d entrees.\n\n";
  return r;
}

// The three commands share this course: parse the flags, find the socket, send the request, decode
// the answer, print. Each helper that fails hands back the exit status to return, and the report
// is written only once the whole answer is decoded.
int runStatsCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  Drapeaux f("stats");
  f.Text(&socket, "socket", "chemin", "", kSocketHelpLong);
  // parseFlags fills the locals through the pointers registered above, so they are read only after
  // it. A value returned here is an exit status that ends the command.
  if (auto fin = parseFlags(f, args, t)) return *fin;
  const auto chemin = cheminAdminOuQuitter(t, "stats", socket);
  if (!chemin) return chemin.error().status;
  const auto payload =
      requeteAdmin(t, "stats", *chemin, api::AdminOp::Stats, {}, {.connectionNamesPath = true});
  if (!payload) return payload.error().status;
  const auto s = decoder(t, "stats", api::UnmarshalStatsResponse(*payload), "reponse illisible");
  if (!s) return s.error().status;
  t.out << afficherStats(*chemin, *s);
  return 0;
}

int runVersionsCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  std::string avant;
  bool adresses = false;
  Drapeaux f("versions");
  f.Text(&socket, "socket", "chemin", "", kSocketHelpShort);
  f.Text(&avant, "avant", "texte", "",
         "lister les versions anterieures a cet instant, « aaaa-mm-jj hh:mm », heure locale");
  f.Boolean(&adresses, "adresses", false,
            "afficher l adresse de chaque version, pour -adresse de comparer et restaurer");
  if (auto fin = parseFlags(f, args, t)) return *fin;
  base::Bytes body;
  // Without -avant the body stays empty. The date is read before the socket is looked for, so an
  // unreadable one ends with status 2 and no request sent.
  if (!avant.empty()) {
    const auto bound = readLocalInstant(avant);
    if (!bound) {
      t.err << fmt::format("velmorfsd versions: -avant illisible: {}\n", bound.error());
      return 2;
    }
    // An instant before 1970 goes as it is; the daemon refuses it.
    body = api::MarshalVersionsRequest(static_cast<uint64_t>(*bound));
  }
  const auto chemin = cheminAdminOuQuitter(t, "versions", socket);
  if (!chemin) return chemin.error().status;
  const auto payload = requeteAdmin(t, "versions", *chemin, api::AdminOp::Versions, body);
  if (!payload) return payload.error().status;
  const auto v = decoder(t, "versions", api::UnmarshalVersionsResponse(*payload));
  if (!v) return v.error().status;
  t.out << afficherVersions(*chemin, *v, adresses);
  return 0;
}

int runVersionLsCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  // -1 means that no rank was given. Ranks start at 0, the current version, so a negative one
  // typed by hand gets the same refusal.
  int64_t rang = -1;
  uint64_t parent = 0;
  Drapeaux f("version-ls");
  f.Text(&socket, "socket", "chemin", "", kSocketHelpShort);
  f.Integer(&rang, "rang", -1, kRankHelp);
  f.Unsigned(&parent, "parent", 0, "NodeID du repertoire, defaut la racine");
  if (auto fin = parseFlags(f, args, t)) return *fin;
  if (rang < 0) {
    t.err << "velmorfsd version-ls: precisez -rang.\n"
             "  Lancez d abord « velmorfsd versions » pour voir les rangs.\n";
    return 2;
  }
  const auto chemin = cheminAdminOuQuitter(t, "version-ls", socket);
  if (!chemin) return chemin.error().status;
  // The listing request names a version by its address, so the rank is resolved first; a failure
  // here ends the command before the listing is asked for.
  const auto adresse = adresseDuRang(t, "version-ls", *chemin, rang);
  if (!adresse) return adresse.error().status;
  // Parent 0 means "not given" and is replaced by the root's NodeID; it is never sent as such.
  const api::VersionReaddirRequest req{.Address = *adresse,
                                       .Parent = parent == 0 ? inode::kRootNodeID : parent};
  const auto payload =
      requeteAdmin(t, "version-ls", *chemin, api::AdminOp::VersionReaddir, req.Marshal());
  if (!payload) return payload.error().status;
  const auto l = decoder(t, "version-ls", api::UnmarshalVersionReaddirResponse(*payload));
  if (!l) return l.error().status;
  t.out << afficherEnumerationVersion(*l);
  return 0;
}

}  // namespace velmorfs::velmorfsd
