#include "velmorfsd/subcommands.h"

#include <string_view>

namespace velmorfs::velmorfsd {

std::optional<int> lancerSousCommande(const Arguments& args, Terminal& t) {
  struct Entry {
    std::string_view name;
    int (*run)(const Arguments&, Terminal&);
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
  if (args.empty()) return std::nullopt;
  for (const Entry& e : kSubcommands) {
    if (args[0] == e.name) return e.run(Arguments(args.begin() + 1, args.end()), t);
  }
  return std::nullopt;
}

}  // namespace velmorfs::velmorfsd
