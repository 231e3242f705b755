#pragma once

// What the files of this package share, not part of what it offers.

#include <array>
#include <cstdint>
#include <vector>

#include "compaction/address_set.h"
#include "compaction/compaction.h"

namespace velmorfs::compaction {

// One set being marked: the retained versions' or the expired versions'.
// The set doubles as the walk's visited mark.
struct markedSet {
  AddressSet adresses;
  // The marking met something whose blocks it cannot enumerate (a deep
  // directory index, an unknown section): kept apart from the addresses,
  // counted nowhere.
  bool marker = false;
  // The expired versions' set, whose blocks the run deletes in `ordre`.
  bool expire = false;
  // Blocks found missing (deleted by an earlier run): recorded, never
  // followed.
  int64_t absents = 0;
  // The expired set's addresses, each after every block it names (a
  // depth-first walk's finishing order): deleted in this order, a run
  // stopped midway leaves each remaining block reachable from what remains,
  // for the next run to find.
  std::vector<std::array<uint8_t, AddressSet::kLength>> ordre;

  size_t taille() const { return adresses.size() + (marker ? 1 : 0); }
};

}  // namespace velmorfs::compaction
