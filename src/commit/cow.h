#pragma once

// Copy-on-write walks over the inode table. No page is ever changed in the
// store: a walk reads pages through a PageReader, changes its in-memory
// copies and hands each changed page to a PageWriter, which queues it as a
// new block and gives its address. Untouched subtrees keep their addresses
// and are shared between the old and the new table. On any error the
// caller's root still names the unchanged table; pages already written are
// left unreferenced for the caller to prune.
//
// Routing, the same for every walk: in an inner page a NodeID goes to the
// child of the last entry whose key is at most the NodeID, or to the first
// child when it is below every key. Keys are never lowered, so only a first
// child may hold NodeIDs below its key.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "commit/journal.h"
#include "crypto/suite.h"
#include "inode/table.h"

namespace velmorfs::commit {

// Reads a page by its address. Must serve pages written earlier in the same
// publication, before they are uploaded.
using PageReader = std::function<base::Result<inode::Page>(base::ByteView addr)>;
// Writes a changed page as a new block and gives its address. The page is
// handed over: a writer that keeps it moves it instead of copying it.
using PageWriter = std::function<base::Result<base::Bytes>(inode::Page page)>;

// Deepest path a walk follows, in pages below the root.
inline constexpr int kMaxDepth = 32;

// Counters of one Ascend.
struct Stats {
  int64_t InodesUpdated = 0;    // NodeIDs given
  int64_t PagesRewritten = 0;   // pages written, each touched page once
  int64_t PagesShared = 0;      // pages more than one change passed through
  int64_t LevelsTraversed = 0;  // depth of the deepest page read, the root counting 1
  bool operator==(const Stats&) const = default;
};

// The raw leaf entry of a NodeID: a tombstone (all-zero address) counts as
// found. Absent: std::nullopt.
base::Result<std::optional<base::Bytes>> chercherEntree(base::ByteView root, uint64_t nodeID,
                                                        const PageReader& read);
// As chercherEntree, but a tombstone reads as absent.
base::Result<std::optional<base::Bytes>> adresseInode(base::ByteView root, uint64_t nodeID,
                                                      const PageReader& read);

// Rewrites the entries of NodeIDs already in the table (an all-zero or empty
// address writes a tombstone) and gives the new root. `stats`, when given,
// receives the counters, also those reached before an error. A NodeID
// without a leaf entry fails wrapping inode::ErrNodeIDNotFound.
base::Result<base::Bytes> Ascend(const crypto::Suite& suite, base::ByteView root,
                                 const Writes& writes, const PageReader& read,
                                 const PageWriter& write, Stats* stats = nullptr);

// Inserts NodeIDs that are not in the table yet, one after the other in
// increasing order, splitting pages and growing the root as needed.
base::Result<base::Bytes> Insert(const crypto::Suite& suite, base::ByteView root,
                                 const Writes& writes, const PageReader& read,
                                 const PageWriter& write);

// Whether another device's table `other` touched any NodeID of `ours`
// since `base`, the table our writes were made on. `published` holds the
// writes of an earlier attempt of ours found published: what it wrote does
// not count against us. The first conflict found wraps ErrInodeConflict.
base::Error disjointSauf(const crypto::Suite& suite, base::ByteView base, base::ByteView other,
                         const Writes& ours, const PageReader& read,
                         const std::optional<Writes>& published);

// True when `addr` is empty or all zero: absent, hole or deleted.
bool isAbsent(base::ByteView addr);

}  // namespace velmorfs::commit
