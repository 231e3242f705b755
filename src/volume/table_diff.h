#pragma once

// The differences between two inode tables of published versions: which
// NodeIDs the newer table maps to another inode address than the older
// one. Subtrees shared by address are skipped; a comparison that would read
// too much stops and says it was truncated.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "volume/published_trees.h"

namespace velmorfs::volume {

// One NodeID whose inode address differs.
struct ChangementTable {
  uint64_t NodeID = 0;
  base::Bytes Avant;  // empty: not in the older table
  base::Bytes Apres;
  uint64_t GenAvant = 0;  // key generation of the page that held each address; 0 when absent
  uint64_t GenApres = 0;
};

struct DifferenceTable {
  std::vector<ChangementTable> Changements;  // by NodeID
  // A page limit was hit, or there are more changes than the limit asked.
  bool Tronque = false;
};

// Pages one comparison reads at most.
inline constexpr size_t kPagesComparisonMax = 4'096;

// Compares the inode table at `old` with the one at `fresh`, both
// read with `generation`; `limit` bounds the changes collected. NodeIDs
// found only in the older table are no change.
base::Result<DifferenceTable> DifferencierTable(const PublishedTrees& trees,
                                                const base::Context& ctx, base::ByteView old,
                                                base::ByteView fresh, uint64_t generation,
                                                size_t limit);

}  // namespace velmorfs::volume
