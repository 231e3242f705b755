#include "velmorfsd/subcommands.h"

#include <string_view>

namespace velmorfs::velmorfsd {

namespace {

using Entree = int (*)(const Arguments&, Terminal&);

Entree entreeDe(const Arguments& args) {
  struct Entry {
    std::string_view name;
    Entree run;
  };
  static constexpr Entry kSubcommands[] = {
      {"stats", runStatsCommand},
      {"versions", runVersionsCommand},
      {"version-ls", runVersionLsCommand},
      {"compact-plan", runCompactPlanCommand},
      {"compact", runCompactCommand},
      {"quota", runQuotaCommand},
      {"compact-etat", runCompactEtatCommand},
      {"compact-arreter", runCompactArreterCommand},
      {"compact-demarrer", runCompactDemarrerCommand},
      {"comparer", runComparerCommand},
      {"restaurer", runRestaurerCommand},
  };
  if (args.empty()) return nullptr;
  for (const Entry& e : kSubcommands) {
    if (args[0] == e.name) return e.run;
  }
  return nullptr;
}

}  // namespace

bool estSousCommande(const Arguments& args) { return entreeDe(args) != nullptr; }

std::optional<int> lancerSousCommande(const Arguments& args, Terminal& t) {
  const Entree run = entreeDe(args);
  if (run == nullptr) return std::nullopt;
  return run(Arguments(args.begin() + 1, args.end()), t);
}

}  // namespace velmorfs::velmorfsd
