#pragma once

// What the replay of this device's intent journal at mount hands to the
// rebase of its publication: which of the journal's nodes this device
// already published, and with what, or why the chain since the journal's
// base cannot be attributed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace velmorfs::volume {

// Fallback motives of a replay.
inline constexpr std::string_view kReasonFallback = "repli";
inline constexpr std::string_view kRestoreReason = "restauration";

struct etatReprise {
  // NodeID -> the inode address a publication of this device already gave
  // that journal node (48 zero bytes when it deleted it). Ordered, so that
  // the rebase walks it in ascending NodeID order.
  std::map<uint64_t, base::Bytes> bases;
  // Empty when `bases` applies; kReasonFallback when the chain cannot be
  // attributed; kRestoreReason when a restoration lies in it.
  std::string repli;
};

}  // namespace velmorfs::volume
