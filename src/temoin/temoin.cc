/*
 * Turns a lock-file name into a motif and tests directory entries against it. Reconnaitre strips
 * the marker and folds what is left; Designe folds the entry the same way, so case does not
 * matter. A name that does not fold gives no motif and matches nothing.
 */
#include "temoin/temoin.h"

#include <algorithm>
#include <cstddef>

#include "namespace/names.h"

namespace velmorfs::temoin {
namespace {

constexpr std::string_view kLock = ".~lock.";
constexpr std::string_view kLockEnd = "#";
constexpr std::string_view kOffice = "~$";
// Office shortens long names by their first characters.
constexpr size_t kOfficeDropped = 2;

std::optional<Motif> folded(int kind, std::string_view name) {
  base::Result<std::string> f = namespace_::Fold(name);
  if (!f) return std::nullopt;
  return Motif{kind, std::move(*f)};
}

}  // namespace

// Every byte but continuation bytes.
size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

std::optional<Motif> Reconnaitre(std::string_view nom) {
  // The size must exceed both markers together: ".~lock.#" has exactly their 8 bytes and is
  // refused, so there is a name to fold.
  if (nom.size() > kLock.size() + kLockEnd.size() && nom.starts_with(kLock) &&
      nom.ends_with(kLockEnd)) {
    return folded(2, nom.substr(kLock.size(), nom.size() - kLock.size() - kLockEnd.size()));
  }
  if (nom.size() > kOffice.size() && nom.starts_with(kOffice)) {
    return folded(1, nom.substr(kOffice.size()));
  }
  return std::nullopt;
}

bool Motif::Designe(std::string_view entry) const {
  if (EstTemoin(entry)) return false;
  base::Result<std::string> f = namespace_::Fold(entry);
  if (!f) return false;
  switch (Kind) {
    case 1:
      // For "port.docx", "report.docx" leaves "re", two code points, and matches; "annual
      // report.docx" leaves nine and does not.
      return f->ends_with(Name) &&
             CodePoints(std::string_view(*f).substr(0, f->size() - Name.size())) <= kOfficeDropped;
    case 2:
      return *f == Name;
    default:
      return false;
  }
}

}  // namespace velmorfs::temoin
