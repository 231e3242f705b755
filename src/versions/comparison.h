#pragma once

// The result of comparing one version with the current tree.

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace velmorfs::versions {

enum Nature : uint8_t {
  NatureCreated = 1,  // only in the current tree
  NatureRemoved = 2,  // only in the version
  NatureModified = 3,
};

// One changed path. Sizes and times are 0 on the side where the path is
// absent, for a directory, and where the inode could not be read.
struct ChangementChemin {
  std::string Chemin;  // "/" then the names joined by "/"
  versions::Nature Nature = NatureCreated;
  bool EstRepertoire = false;
  uint64_t TailleAvant = 0;
  uint64_t TailleApres = 0;
  int64_t DateAvant = 0;  // Unix seconds of the modification time
  int64_t DateApres = 0;
};

// The counters cover every change met, kept or not; after a truncation they
// are lower bounds of the real totals.
struct Comparaison {
  std::vector<ChangementChemin> Changements;  // walk order
  int Crees = 0;
  int Supprimes = 0;
  int Modifies = 0;
  bool Tronque = false;
  base::Duration Duree{};
};

}  // namespace velmorfs::versions
