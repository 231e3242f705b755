#pragma once

// Names a rebase gives to what it keeps of a conflict: a copy beside the
// file, under the file's name with the date in the middle, and the folder
// at the root that gathers copies. Dates are in the machine's local time,
// to the minute.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace velmorfs::volume {

// Highest rank nomLibreParmi tests; the next one is answered untested.
inline constexpr int kHighestTestedRank = 65535;

// "2026-12-15 09h05": local year, month, day, hour and minute.
std::string horodatageConflit(base::TimePoint t);

// "rapport (conflit 2026-12-15 09h05).pdf" at rank 1, with " 3" after the
// minutes at rank 3. The extension is what follows the last dot unless that
// dot opens the name. Built with composerNom, so it holds at most 255 bytes
// whenever the middle leaves room.
std::string nomConflit(std::string_view nom, base::TimePoint t, int rang);

// "Conflits 2026-12-15 09h05", with " 2" at rank 2; never shortened.
std::string nomDossierConflits(base::TimePoint t, int rang);

// The first candidate of ranks 1 to kHighestTestedRank that is not taken;
// when all are, the candidate of the next rank, untested.
std::string nomLibreParmi(const std::function<std::string(int rang)>& candidate,
                          const std::function<bool(const std::string& nom)>& taken);

}  // namespace velmorfs::volume
