/*
 * Maps the first word of a command line to the function that runs it. One table feeds both the
 * dispatch and the help, so an entry added there appears in both, at its place in the order. A
 * word that matches no name gives an empty result and not an error, which leaves the caller free
 * to treat the line otherwise.
 */
#include "velmorfsd/subcommands.h"

#include <string_view>

namespace velmorfs::velmorfsd {

namespace {

using EntryPoint = int (*)(const Arguments&, Terminal&);

struct Entry {
  std::string_view name;
  std::string_view help;
  EntryPoint run;
};
constexpr Entry kSubcommands[] = {
    {"stats", "statistiques du volume", runStatsCommand},
    {"versions", "versions du volume", runVersionsCommand},
    {"version-ls", "contenu d un dossier d une version", runVersionLsCommand},
    {"compact-plan", "ce qu un compactage recupererait", runCompactPlanCommand},
    {"compact", "compacter, et attendre le resultat", runCompactCommand},
    {"quota", "quota du compte au magasin", runQuotaCommand},
    {"compact-etat", "etat du compactage", runCompactEtatCommand},
    {"compact-arreter", "arreter le compactage en cours", runCompactArreterCommand},
    {"compact-demarrer", "lancer un compactage en arriere-plan", runCompactDemarrerCommand},
    {"comparer", "comparer une version a l etat actuel", runComparerCommand},
    {"restaurer", "restaurer une version, ou un chemin d une version", runRestaurerCommand},
};

EntryPoint entryOf(const Arguments& args) {
  if (args.empty()) return nullptr;
  // The first equal name wins, so names in the table must stay distinct.
  for (const Entry& e : kSubcommands) {
    if (args[0] == e.name) return e.run;
  }
  return nullptr;
}

}  // namespace

bool isSubcommand(const Arguments& args) { return entryOf(args) != nullptr; }

std::vector<Subcommand> Subcommands() {
  std::vector<Subcommand> out;
  for (const Entry& e : kSubcommands) out.push_back({e.name, e.help});
  return out;
}

std::optional<int> runSubcommand(const Arguments& args, Terminal& t) {
  const EntryPoint run = entryOf(args);
  if (run == nullptr) return std::nullopt;
  // The name is dropped before the call. An empty args has already returned above, which keeps
  // begin() + 1 valid.
  return run(Arguments(args.begin() + 1, args.end()), t);
}

}  // namespace velmorfs::velmorfsd
