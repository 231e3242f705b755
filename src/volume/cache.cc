/*
 * Keeps three independent in-memory maps: NodeID to pending inode address, block address to
 * structure plaintext, and block address to parsed superblock. Copies and scans are mostly made
 * before a lock is taken, which leaves the locked part to lookups and pointer moves. In the
 * structure cache an entry sits in one of two lists, and index_ points at its list node; splicing
 * between the lists keeps those iterators valid. A read that finds an entry shortened rebuilds the
 * plaintext unlocked, then looks the entry up again before storing the result. The superblock
 * cache pairs its map with an insertion-order list, and both must hold the same keys.
 */
#include "volume/cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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
    // One exclusive lock spans the whole batch; locking per entry would let a reader see half of a
    // rename.
    std::unique_lock lock(mu_);
    for (auto& [nodeID, e] : fresh) entrees_.insert_or_assign(nodeID, std::move(e));
  }
  change();
}

std::optional<entreeCache> cacheInodes::lire(uint64_t nodeID) const {
  std::shared_lock lock(mu_);
  auto it = entrees_.find(nodeID);
  if (it == entrees_.end()) return std::nullopt;
  // Copied while the shared lock is held, so the result stays valid when the entry is replaced or
  // the map emptied.
  return it->second;
}

void cacheInodes::vider() {
  // Takes the old entries by swap, so that freeing them happens after the lock is released,
  // however many there are.
  std::unordered_map<uint64_t, entreeCache> old;
  {
    std::unique_lock lock(mu_);
    old.swap(entrees_);
  }
  change();
}

void cacheInodes::replace(std::unordered_map<uint64_t, entreeCache> entrees) {
  // Keeps the rule of poser and setAll that no entry has an empty address. After the swap the
  // parameter owns the old entries and frees them on return, outside the lock.
  std::erase_if(entrees, [](const auto& e) { return e.second.addr.empty(); });
  {
    std::unique_lock lock(mu_);
    entrees_.swap(entrees);
  }
  change();
}

// --- Structure blocks -----------------------------------------------------

namespace {

// The length of `b` without its trailing zeros, a 64-byte stretch at a time
// (a block's zero tail is most of it).
size_t withoutZeroTail(base::ByteView b) {
  constexpr size_t kStretch = 64;
  size_t n = b.size();
  // Stretches are counted back from the end, not from offset 0: with 100 bytes of which the first
  // 2 are content, bytes 36 to 99 go in one step, then the byte loop goes from 36 to 2.
  while (n >= kStretch) {
    uint64_t any = 0;
    for (size_t i = 0; i < kStretch; i += sizeof(uint64_t)) {
      uint64_t word = 0;
      std::memcpy(&word, b.data() + n - kStretch + i, sizeof word);
      any |= word;
    }
    if (any != 0) break;
    n -= kStretch;
  }
  while (n > 0 && b[n - 1] == 0) --n;
  return n;
}

// What an entry keeps of `p` once it no longer holds it whole: p itself
// when most of it is content, else a copy of the bytes before its zero tail.
Plaintext beginningOf(const Plaintext& p) {
  const size_t n = withoutZeroTail(*p);
  // 40000 content bytes of 40000 return p itself, as a copy would save little; 300 of 65536 are
  // copied. A copy is therefore at most half as long as p, and elsewhere debut->size() == taille
  // means that debut is the whole plaintext.
  if (n > p->size() / 2) return p;
  return std::make_shared<const base::Bytes>(p->begin(), p->begin() + static_cast<ptrdiff_t>(n));
}

// A whole plaintext of `taille` bytes: `debut`, then zeros.
Plaintext wholeFrom(const base::Bytes& debut, size_t taille) {
  base::Bytes whole;
  whole.reserve(taille);
  whole.assign(debut.begin(), debut.end());
  whole.resize(taille);
  return std::make_shared<const base::Bytes>(std::move(whole));
}

}  // namespace

// At least one entry is kept whole, so holdWholeLocked never takes the plaintext back from the
// entry it has just moved to the front.
cacheStructure::cacheStructure(size_t plafond, size_t wholeKept)
    : plafond_(plafond), wholeKept_(std::max<size_t>(wholeKept, 1)) {}

// `it` must be in shortenedOrder_, since the splice takes it from there. Entries pushed out of the
// whole list go to the front of the shortened one, which keeps the two lists, read one after the
// other, in order of use.
void cacheStructure::holdWholeLocked(entries::iterator it, Plaintext whole) {
  it->plaintext = std::move(whole);
  it->given = it->plaintext;
  wholeOrder_.splice(wholeOrder_.begin(), shortenedOrder_, it);
  while (wholeOrder_.size() > wholeKept_) {
    const entries::iterator last = std::prev(wholeOrder_.end());
    last->plaintext.reset();
    shortenedOrder_.splice(shortenedOrder_.begin(), wholeOrder_, last);
  }
}

// `whole` must name the list that holds `it`: erasing through the other list is undefined. The
// index goes first because its key is read from the node.
void cacheStructure::dropLocked(entries::iterator it, bool whole) {
  index_.erase(it->adresse);
  (whole ? wholeOrder_ : shortenedOrder_).erase(it);
}

Plaintext cacheStructure::lire(base::ByteView adresse) {
  Plaintext debut;
  size_t taille = 0;
  {
    std::scoped_lock lock(mu_);
    auto it = index_.find(base::AsText(adresse));
    if (it == index_.end()) {
      ++manques_;
      return nullptr;
    }
    ++succes_;
    const entries::iterator e = it->second;
    if (e->plaintext != nullptr) {
      wholeOrder_.splice(wholeOrder_.begin(), wholeOrder_, e);
      return e->plaintext;
    }
    // Neither way out here allocates: a reader still has the object, or debut is already the full
    // plaintext.
    Plaintext p = e->given.lock();
    if (p == nullptr && e->debut->size() == e->taille) p = e->debut;
    if (p != nullptr) {
      holdWholeLocked(e, p);
      return p;
    }
    debut = e->debut;
    taille = e->taille;
  }
  // Rebuilt outside the lock: 64 KiB zeroed and copied.
  Plaintext whole = wholeFrom(*debut, taille);
  std::scoped_lock lock(mu_);
  // The entry may have changed while unlocked. Comparing debut by pointer also detects an address
  // removed and put again, and the local reference keeps that pointer from being reused.
  auto it = index_.find(base::AsText(adresse));
  // Removed or evicted meanwhile: the bytes are still the block's.
  if (it == index_.end() || it->second->debut != debut) return whole;
  const entries::iterator e = it->second;
  // Another reader rebuilt it meanwhile: one object for both.
  if (e->plaintext != nullptr) {
    wholeOrder_.splice(wholeOrder_.begin(), wholeOrder_, e);
    return e->plaintext;
  }
  // Another reader may have rebuilt it and the entry been shortened again since; its object is
  // preferred to ours.
  if (Plaintext given = e->given.lock()) whole = std::move(given);
  holdWholeLocked(e, whole);
  return whole;
}

void cacheStructure::poser(base::ByteView adresse, Plaintext plaintext) {
  if (adresse.empty() || plaintext == nullptr || plaintext->empty() || plafond_ == 0) return;
  // Found outside the lock: a scan of the block.
  Plaintext debut = beginningOf(plaintext);
  std::scoped_lock lock(mu_);
  if (auto it = index_.find(base::AsText(adresse)); it != index_.end()) {
    const entries::iterator e = it->second;
    if (e->plaintext != nullptr) {
      wholeOrder_.splice(wholeOrder_.begin(), wholeOrder_, e);
    } else {
      // The front of the order is among the whole entries: it holds its
      // first plaintext whole again, or the one given with the same bytes.
      Plaintext given = e->given.lock();
      holdWholeLocked(e, given != nullptr                ? std::move(given)
                         : e->debut->size() == e->taille ? e->debut
                                                         : wholeFrom(*e->debut, e->taille));
    }
    return;
  }
  // Makes room for one entry. Shortened entries are all less recent than the whole ones, so they
  // go first.
  while (wholeOrder_.size() + shortenedOrder_.size() >= plafond_) {
    if (!shortenedOrder_.empty()) {
      dropLocked(std::prev(shortenedOrder_.end()), false);
    } else {
      dropLocked(std::prev(wholeOrder_.end()), true);
    }
  }
  const size_t taille = plaintext->size();
  // Starts in the shortened list only because holdWholeLocked moves entries from there.
  shortenedOrder_.push_front(entreeStructure{cle(adresse), std::move(debut), taille, nullptr, {}});
  index_.emplace(shortenedOrder_.front().adresse, shortenedOrder_.begin());
  holdWholeLocked(shortenedOrder_.begin(), std::move(plaintext));
}

void cacheStructure::retirer(base::ByteView adresse) {
  std::scoped_lock lock(mu_);
  auto it = index_.find(base::AsText(adresse));
  if (it == index_.end()) return;
  dropLocked(it->second, it->second->plaintext != nullptr);
}

cacheStructure::Stats cacheStructure::stats() const {
  std::scoped_lock lock(mu_);
  return Stats{succes_, manques_, wholeOrder_.size() + shortenedOrder_.size()};
}

bool cacheStructure::noteTrace(uint64_t total) {
  std::scoped_lock lock(mu_);
  // The total starts at 0, so a first trace with 0 reports no change.
  const uint64_t precedent = std::exchange(tracesRendues_, total);
  return precedent != total;
}

size_t cacheStructure::heldBytes() const {
  std::scoped_lock lock(mu_);
  size_t held = 0;
  for (const entries* list : {&wholeOrder_, &shortenedOrder_}) {
    for (const entreeStructure& e : *list) {
      held += e.debut->size();
      // Counts a shared object once: 300 content bytes of 65536 count 65836 while whole and 300
      // once shortened, but a block mostly of content counts its size once.
      if (e.plaintext != nullptr && e.plaintext != e.debut) held += e.plaintext->size();
    }
  }
  return held;
}

// --- Superblocks ----------------------------------------------------------

cacheSuperblocs::cacheSuperblocs(size_t taille) : taille_(taille) {}

void cacheSuperblocs::poser(base::ByteView adresse, const commit::Superblock& sb,
                            uint64_t generation) {
  auto copy = std::make_shared<commit::Superblock>(sb);
  copy->Signature.clear();
  std::string k = cle(adresse);
  std::scoped_lock lock(mu_);
  // Returning here keeps the first generation and the place in the eviction order.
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
    // Only the pointer is copied under the lock; the superblock itself is copied after it, and
    // stays alive if evicted meanwhile.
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
  // A key left behind would count towards taille_ and, if the address were put again, evict the
  // new entry too early.
  if (auto it = std::find(ordre_.begin(), ordre_.end(), k); it != ordre_.end()) ordre_.erase(it);
}

bool cacheSuperblocs::connu(base::ByteView adresse) const {
  std::scoped_lock lock(mu_);
  return carte_.contains(cle(adresse));
}

}  // namespace velmorfs::volume
