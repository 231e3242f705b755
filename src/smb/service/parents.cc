/*
 * Keeps one parent per folder and climbs those links toward the root, with both methods under the
 * same mutex.
 */
#include "smb/service/parents.h"

namespace velmorfs::smb {
namespace {

constexpr uint64_t kRootNode = 3;

}  // namespace

void tableParents::noter(uint64_t child, uint64_t parent) {
  std::scoped_lock lock(mu_);
  if (parents_.size() >= capacity_) parents_.clear();
  parents_[child] = parent;
}

bool tableParents::chaine(std::vector<uint64_t>& chaine, uint64_t departure) const {
  std::scoped_lock lock(mu_);
  uint64_t n = departure;
  // The bound also ends a climb through links that form a loop.
  for (size_t i = 0; i < kChainLength; ++i) {
    chaine.push_back(n);
    if (n == kRootNode) return true;
    auto it = parents_.find(n);
    if (it == parents_.end()) return false;
    n = it->second;
  }
  return false;
}

}  // namespace velmorfs::smb
