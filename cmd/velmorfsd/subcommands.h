#pragma once

// The eleven administration subcommands: each reads the words after its
// name, talks to the daemon's administration socket and returns the exit
// status, its report on t.out and every error on t.err.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/admin_records.h"
#include "velmorfsd/subcommand_frame.h"

namespace velmorfs::velmorfsd {

using Arguments = std::vector<std::string>;

// Statistics and versions (subcommands_versions.cc).
int runStatsCommand(const Arguments& args, Terminal& t);
int runVersionsCommand(const Arguments& args, Terminal& t);
int runVersionLsCommand(const Arguments& args, Terminal& t);

// Compaction and quota (subcommands_compaction.cc).
int runCompactPlanCommand(const Arguments& args, Terminal& t);
int runCompactCommand(const Arguments& args, Terminal& t);
int runQuotaCommand(const Arguments& args, Terminal& t);
int runCompactEtatCommand(const Arguments& args, Terminal& t);
int runCompactArreterCommand(const Arguments& args, Terminal& t);
int runCompactDemarrerCommand(const Arguments& args, Terminal& t);

// Comparison and restores (subcommands_restore.cc).
int runComparerCommand(const Arguments& args, Terminal& t);
int runRestaurerCommand(const Arguments& args, Terminal& t);

// The subcommands in the order the help lists them.
std::vector<Subcommand> Subcommands();
// Whether the first word is exactly a subcommand's name.
bool isSubcommand(const Arguments& args);
// When it is, runs that subcommand on the words after it and gives its exit
// status.
std::optional<int> runSubcommand(const Arguments& args, Terminal& t);

// The reports, from decoded answers.
std::string afficherStats(const std::string& chemin, const api::StatsResponse& s);
std::string afficherVersions(const std::string& chemin, const api::VersionsResponse& v,
                             bool adresses);
std::string afficherEnumerationVersion(const api::VersionReaddirResponse& r);
std::string afficherPlan(const std::string& chemin, const api::CompactPlanResponse& p);
std::string afficherAttente(const api::Q3c4Attente& a, bool present, bool lists);

// The bound of `versions -avant`: a local "aaaa-mm-jj hh:mm" as Unix
// seconds.
base::Result<int64_t> readLocalInstant(const std::string& text);

// The version a restore or a comparison names: the address given in
// hexadecimal, else the address of a rank of 1 or more.
OrOutput<base::Bytes> versionChoisie(Terminal& t, std::string_view nom, const std::string& chemin,
                                     int64_t rang, const std::string& adresse);

}  // namespace velmorfs::velmorfsd
