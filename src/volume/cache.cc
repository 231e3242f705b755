#include "volume/cache.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmorfs::volume {

namespace {

std::string cle(base::ByteView adresse) { return std::string(base::AsText(adresse)); }

}  // namespace

// --- Pending inodes -------------------------------------------------------

void cacheInodes::poser(uint64_t nodeID, base::ByteView addr, uint64_t generation) {
  if (addr.empty()) return;
  entreeCache e{base::Bytes(addr.begin(), addr.end()), generation};
  {
    std::unique_lock lock(mu_);
    entrees_.insert_or_assign(nodeID, std::move(e));
  }
  change();
}

void cacheInodes::setAll(const std::map<uint64_t, base::Bytes>& changes, uint64_t generation) {
  std::vector<std::pair<uint64_t, entreeCache>> fresh;
  fresh.reserve(changes.size());
  for (const auto& [nodeID, addr] : changes) {
    if (!addr.empty()) fresh.emplace_back(nodeID, entreeCache{addr, generation});
  }
  {
    std::unique_lock lock(mu_);
    for (auto& [nodeID, e] : fresh) entrees_.insert_or_assign(nodeID, std::move(e));
  }
  change();
}

std::optional<entreeCache> cacheInodes::lire(uint64_t nodeID) const {
  std::shared_lock lock(mu_);
  auto it = entrees_.find(nodeID);
  if (it == entrees_.end()) return std::nullopt;
  return it->second;
}

void cacheInodes::vider() {
  std::unordered_map<uint64_t, entreeCache> old;
  {
    std::unique_lock lock(mu_);
    old.swap(entrees_);
  }
  change();
}

void cacheInodes::replace(std::unordered_map<uint64_t, entreeCache> entrees) {
  std::erase_if(entrees, [](const auto& e) { return e.second.addr.empty(); });
  {
    std::unique_lock lock(mu_);
    entrees_.swap(entrees);
  }
  change();
}

// --- Structure blocks -----------------------------------------------------

cacheStructure::cacheStructure(size_t plafond) : plafond_(plafond) {}

Plaintext cacheStructure::lire(base::ByteView adresse) {
  std::scoped_lock lock(mu_);
  auto it = index_.find(base::AsText(adresse));
  if (it == index_.end()) {
    ++manques_;
    return nullptr;
  }
  ordre_.splice(ordre_.begin(), ordre_, it->second);
  ++succes_;
  return it->second->plaintext;
}

void cacheStructure::poser(base::ByteView adresse, Plaintext plaintext) {
  if (adresse.empty() || plaintext == nullptr || plaintext->empty()) return;
  std::scoped_lock lock(mu_);
  if (auto it = index_.find(base::AsText(adresse)); it != index_.end()) {
    ordre_.splice(ordre_.begin(), ordre_, it->second);
    return;
  }
  while (!ordre_.empty() && ordre_.size() >= plafond_) {
    index_.erase(ordre_.back().adresse);
    ordre_.pop_back();
  }
  if (plafond_ == 0) return;
  ordre_.push_front(entreeStructure{cle(adresse), std::move(plaintext)});
  index_.emplace(ordre_.front().adresse, ordre_.begin());
}

void cacheStructure::retirer(base::ByteView adresse) {
  std::scoped_lock lock(mu_);
  auto it = index_.find(base::AsText(adresse));
  if (it == index_.end()) return;
  ordre_.erase(it->second);
  index_.erase(it);
}

cacheStructure::Stats cacheStructure::stats() const {
  std::scoped_lock lock(mu_);
  return Stats{succes_, manques_, ordre_.size()};
}

bool cacheStructure::noteTrace(uint64_t total) {
  std::scoped_lock lock(mu_);
  const uint64_t precedent = std::exchange(tracesRendues_, total);
  return precedent != total;
}

// --- Superblocks ----------------------------------------------------------

cacheSuperblocs::cacheSuperblocs(size_t taille) : taille_(taille) {}

void cacheSuperblocs::poser(base::ByteView adresse, const commit::Superblock& sb,
                            uint64_t generation) {
  auto copy = std::make_shared<commit::Superblock>(sb);
  copy->Signature.clear();
  std::string k = cle(adresse);
  std::scoped_lock lock(mu_);
  if (carte_.contains(k)) return;
  carte_.emplace(k, entreeSuperbloc{std::move(copy), generation});
  ordre_.push_back(std::move(k));
  while (ordre_.size() > taille_) {
    carte_.erase(ordre_.front());
    ordre_.pop_front();
  }
}

std::optional<commit::Superblock> cacheSuperblocs::lire(base::ByteView adresse,
                                                        keyring::Provider* cles) {
  entreeSuperbloc e;
  {
    std::scoped_lock lock(mu_);
    auto it = carte_.find(cle(adresse));
    if (it == carte_.end()) return std::nullopt;
    e = it->second;
  }
  // Asked outside the lock: the provider is another component.
  if (cles != nullptr && !cles->TreeKey(e.gen)) return std::nullopt;
  return *e.sb;
}

void cacheSuperblocs::retirer(base::ByteView adresse) {
  const std::string k = cle(adresse);
  std::scoped_lock lock(mu_);
  if (carte_.erase(k) == 0) return;
  if (auto it = std::find(ordre_.begin(), ordre_.end(), k); it != ordre_.end()) ordre_.erase(it);
}

bool cacheSuperblocs::connu(base::ByteView adresse) const {
  std::scoped_lock lock(mu_);
  return carte_.contains(cle(adresse));
}

}  // namespace velmorfs::volume
