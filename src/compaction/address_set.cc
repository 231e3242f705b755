/*
 * Finds an address by linear probing from a slot chosen by its first eight bytes. Add makes room
 * before it probes, while Contains never changes the table. Both handle the all-zero address
 * through a flag, since in a slot it would read as empty.
 */
#include "compaction/address_set.h"

#include <algorithm>

#include "base/error.h"

namespace velmorfs::compaction {

namespace {

constexpr size_t kInitialCapacity = 1024;

bool allZero(base::ByteView a) {
  return std::ranges::all_of(a, [](uint8_t b) { return b == 0; });
}

uint64_t hash(base::ByteView a) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) h = (h << 8) | a[i];
  return h;
}

}  // namespace

bool AddressSet::isEmpty(const cle& c) { return allZero(c); }

// Gives the slot that holds `a`, or the empty one where it belongs. The table must have a free
// slot, or the search for an absent key would never end.
size_t AddressSet::position(base::ByteView a) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hash(a) & mask;
  while (!isEmpty(slots_[i]) && !std::ranges::equal(slots_[i], a)) i = (i + 1) & mask;
  return i;
}

void AddressSet::grow() {
  std::vector<cle> old = std::move(slots_);
  slots_.assign(std::max(kInitialCapacity, old.size() * 2), cle{});
  for (const cle& c : old) {
    if (!isEmpty(c)) slots_[position(c)] = c;
  }
}

bool AddressSet::Add(base::ByteView a) {
  if (!Admissible(a)) base::Fatal("compaction: adresse de longueur inattendue dans un ensemble");
  if (allZero(a)) {
    if (zero_) return false;
    zero_ = true;
    ++count_;
    return true;
  }
  // With 1,024 slots a count of 768 still fits (3072 > 3072 is false) and the next address doubles
  // the table. An unallocated table grows here too, so position() never sees zero slots.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t i = position(a);
  if (!isEmpty(slots_[i])) return false;
  std::ranges::copy(a, slots_[i].begin());
  ++count_;
  return true;
}

bool AddressSet::Contains(base::ByteView a) const {
  if (!Admissible(a)) return false;
  if (allZero(a)) return zero_;
  if (slots_.empty()) return false;
  return !isEmpty(slots_[position(a)]);
}

void AddressSet::Merge(const AddressSet& other) {
  other.ForEach([&](base::ByteView a) { Add(a); });
}

}  // namespace velmorfs::compaction
