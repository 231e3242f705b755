/*
 * Composes conflict names from a local date and a rank, and searches for a free one by trying
 * ranks in turn. Files and folders share the same date and rank text, but only file names go
 * through composerNom. The search knows neither: its caller supplies both the candidates and the
 * test.
 */
#include "volume/conflict_names.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>

#include "volume/composed_names.h"

namespace velmorfs::volume {

namespace {

std::string rankSuffix(int rang) { return rang >= 2 ? fmt::format(" {}", rang) : std::string(); }

}  // namespace

std::string horodatageConflit(base::TimePoint t) {
  // tm counts years from 1900 and months from 0, hence the two additions below.
  const struct tm local = heureLocale(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}h{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

std::string nomConflit(std::string_view nom, base::TimePoint t, int rang) {
  std::string_view base = nom;
  std::string_view extension;
  // The dot stays with the extension, so "notes." keeps its final dot.
  if (const size_t point = nom.rfind('.'); point != std::string_view::npos && point != 0) {
    base = nom.substr(0, point);
    extension = nom.substr(point);
  }
  const std::string middle = fmt::format(" (conflit {}{})", horodatageConflit(t), rankSuffix(rang));
  return composerNom(base, middle, extension);
}

std::string nomDossierConflits(base::TimePoint t, int rang) {
  return fmt::format("Conflits {}{}", horodatageConflit(t), rankSuffix(rang));
}

std::string nomLibreParmi(const std::function<std::string(int rang)>& candidate,
                          const std::function<bool(const std::string& nom)>& taken) {
  for (int rang = 1; rang <= kHighestTestedRank; ++rang) {
    std::string nom = candidate(rang);
    if (!taken(nom)) return nom;
  }
  return candidate(kHighestTestedRank + 1);
}

}  // namespace velmorfs::volume
