#pragma once

// Values several of the volume's tests share: the root's NodeID, a block's
// size, a container identifier, a mebibyte, and a store call cut off.

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "inode/table.h"

namespace velmorfs::volume {

inline constexpr uint64_t kRoot = inode::kRootNodeID;
inline constexpr uint64_t kBlock = 65'536;
inline constexpr uint64_t kMio = 1'048'576;
inline const base::Bytes kContainer(32, 0xC0);
// A dropped connection, planned on the in-memory store's calls.
inline const base::Error kCut = base::NewError("transport: coupure");

}  // namespace velmorfs::volume
