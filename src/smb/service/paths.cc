// Share paths: backslash-separated, walked from the root directory.

#include <vector>

#include "namespace/errors.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"

namespace velmorfs::smb {
namespace {

constexpr uint64_t kRoot = 3;
// Lookups and creations of one name that races with other connections'
// creations and removals of it.
constexpr int kCreateAttempts = 4;

// The non-empty components, and whether the path ends with one.
std::pair<std::vector<std::string_view>, bool> components(std::string_view chemin) {
  std::vector<std::string_view> out;
  size_t debut = 0;
  for (;;) {
    const size_t fin = chemin.find('\\', debut);
    const std::string_view c =
        chemin.substr(debut, fin == std::string_view::npos ? fin : fin - debut);
    if (!c.empty()) out.push_back(c);
    if (fin == std::string_view::npos) return {out, !c.empty()};
    debut = fin + 1;
  }
}

}  // namespace

Service::Descent Service::descendre(const base::Context& ctx, std::string_view chemin,
                                    std::vector<uint64_t>* traversed) {
  auto [names, finishes] = components(chemin);
  Descent d{kRoot, {}, 0};
  if (traversed != nullptr) traversed->push_back(kRoot);
  const size_t intermediate = finishes ? names.size() - 1 : names.size();
  for (size_t i = 0; i < intermediate; ++i) {
    auto n = vol_->Lookup(ctx, d.repertoire, names[i]);
    if (!n) return {d.repertoire, {}, kObjectPathNotFound};
    parents_.noter(*n, d.repertoire);
    d.repertoire = *n;
    if (traversed != nullptr) traversed->push_back(*n);
  }
  if (!finishes) {
    d.status = kInvalidParameter;
    return d;
  }
  d.component = std::string(names.back());
  return d;
}

Service::Resolution Service::resoudre(const base::Context& ctx, std::string_view chemin,
                                      uint32_t disposition, uint32_t options) {
  if (chemin.empty()) return {kRoot, false, 0, 0, {}};
  Descent d = descendre(ctx, chemin);
  if (d.status != 0) return {0, false, d.status, 0, {}};
  // Another connection may create the name between the lookup and the
  // creation: a disposition that opens an existing node then opens what it
  // created, looked up again (and, should it go again meanwhile, created
  // again) a bounded number of times.
  for (int attempt = 1;; ++attempt) {
    if (auto n = vol_->Lookup(ctx, d.repertoire, d.component)) {
      if (disposition == kFileCreate) return {0, false, kObjectNameCollision, 0, {}};
      return {*n, false, 0, d.repertoire, std::move(d.component)};
    }
    if (disposition == kFileOpen || disposition == kFileOverwrite)
      return {0, false, kObjectNameNotFound, 0, {}};
    auto created = (options & kFileDirectoryFile) ? vol_->Mkdir(ctx, d.repertoire, d.component)
                                                  : vol_->Create(ctx, d.repertoire, d.component);
    if (created) {
      signaler({d.repertoire});
      return {*created, true, 0, d.repertoire, std::move(d.component)};
    }
    const bool lostRace =
        base::Is(created.error(), namespace_::ErrNameAlreadyPresent) && disposition != kFileCreate;
    if (!lostRace || attempt == kCreateAttempts)
      return {0, false, traduireErreur(created.error()), 0, {}};
  }
}

}  // namespace velmorfs::smb
