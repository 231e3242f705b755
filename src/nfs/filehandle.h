#pragma once

// File handles: exactly 8 bytes, the NodeID big-endian. A handle is the
// NodeID itself, so it never expires and survives a restart.

#include <cstdint>
#include <utility>

#include "nfs/xdr.h"

namespace velmorfs::nfs {

inline constexpr size_t kFilehandleLength = 8;

// The handle as a length-prefixed opaque.
void EcrireFilehandle(uint64_t nodeID, Ecrivain& e);
// The NodeID and 0; BADXDR when unreadable; BADHANDLE for a length other
// than 8 or a NodeID of 0.
std::pair<uint64_t, uint32_t> LireFilehandle(Lecteur& l);

}  // namespace velmorfs::nfs
