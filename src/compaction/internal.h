#pragma once

// What the files of this package share, not part of what it offers.

#include "compaction/address_set.h"
#include "compaction/compaction.h"

namespace velmorfs::compaction {

// One set being marked: the retained versions' or the expired versions'.
// The set doubles as the walk's visited mark.
struct ensembleMarque {
  AddressSet adresses;
  // The marking met something whose blocks it cannot enumerate (a deep
  // directory index, an unknown section): kept apart from the addresses,
  // counted nowhere.
  bool marqueur = false;
  // The expired versions' set: a block found missing there was reclaimed
  // by an earlier run and is not followed.
  bool expire = false;

  size_t taille() const { return adresses.size() + (marqueur ? 1 : 0); }
};

}  // namespace velmorfs::compaction
