#pragma once

// Which publications between a stored journal's base and the current head
// were this device's own publications of that journal's changes. A journal
// left by a crash may already have been published, wholly or in part, by
// this device before the crash (a publication whose journal reference was
// not deleted); its rebase must then count those versions as ours rather
// than copy them as conflicts. When the chain cannot be attributed, the
// rebase gets a fallback motive instead.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "commit/journal.h"
#include "commit/superblock.h"
#include "volume/replay_state.h"

namespace velmorfs::volume {

// One link of the walk: the superblock, and whether its signature verifies
// under this device's own key.
struct maillonChaine {
  commit::Superblock sb;
  bool parMoi = false;
};

// What the analysis reads of the store.
struct chainReads {
  // The superblock at an address, straight from the store.
  std::function<base::Result<maillonChaine>(base::ByteView addr)> lireSuperblocAuteur;
  // A node's inode address in the table at `root` under a key
  // generation; empty when the table holds no live inode for it.
  std::function<base::Result<base::Bytes>(base::ByteView root, uint64_t generation,
                                          uint64_t nodeID)>
      adresseDansArbre;
};

// Links walked from the head at most.
inline constexpr size_t kLinksMax = 4096;

// Walks from `tete` back to the journal's base and attributes the links.
// Never fails: every obstacle is logged and becomes the motive
// kReasonFallback.
etatReprise analyserChaine(const chainReads& reads, const commit::Journal& j, base::ByteView tete);

// The log line of a fallback, written whatever the trace settings.
void tracerReprise(std::string_view reason);

}  // namespace velmorfs::volume
