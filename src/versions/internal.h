#pragma once

// Helpers shared by the files of this package, not part of what it offers.

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "commit/superblock.h"
#include "versions/chain.h"

namespace velmorfs::versions {

// The superblock's own timestamp.
inline base::TimePoint timestampOf(const commit::Superblock& sb) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(sb.TimestampSec) + std::chrono::nanoseconds(sb.TimestampNsec)));
}

// An empty address, or one of zero bytes only: the genesis superblock's
// PrevBlock, the end of the chain.
inline bool endOfChain(base::ByteView addr) {
  return std::ranges::all_of(addr, [](uint8_t b) { return b == 0; });
}

// An entry keeps the reservation mark only when the next older entry has
// the same, non-empty tree: the publication then changed nothing visible.
void applyReservationRule(std::vector<RacineDatee>& list);

}  // namespace velmorfs::versions
