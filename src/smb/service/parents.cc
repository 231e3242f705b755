#include "smb/service/parents.h"

namespace velmorfs::smb {
namespace {

constexpr uint64_t kNoeudRacine = 3;

}  // namespace

void tableParents::noter(uint64_t enfant, uint64_t parent) {
  std::scoped_lock lock(mu_);
  if (parents_.size() >= capacite_) parents_.clear();
  parents_[enfant] = parent;
}

bool tableParents::chaine(std::vector<uint64_t>& chaine, uint64_t depart) const {
  std::scoped_lock lock(mu_);
  uint64_t n = depart;
  for (size_t i = 0; i < kLongueurChaine; ++i) {
    chaine.push_back(n);
    if (n == kNoeudRacine) return true;
    auto it = parents_.find(n);
    if (it == parents_.end()) return false;
    n = it->second;
  }
  return false;
}

}  // namespace velmorfs::smb
