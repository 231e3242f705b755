#pragma once

// Publication: the intent journal becomes a new signed superblock, made
// current for every device by a compare-and-swap of the root reference.
// A lost race starts a new attempt on the new head (rebased through the
// volume's hook, or checked disjoint from ours); a swap whose answer was
// lost is recognised in the chain instead of being published twice.
//
// Everything runs in the calling task, which holds the volume's write lock;
// every hook is called synchronously in that task. Nothing is undone on
// failure: blocks already queued stay unreferenced for the volume to prune.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "commit/cow.h"
#include "commit/journal.h"
#include "commit/root_ref.h"
#include "commit/superblock.h"
#include "crypto/suite.h"
#include "inode/table.h"

namespace velmorfs::commit {

// Reads and opens the superblock at an address.
using SuperblockReader = std::function<base::Result<Superblock>(base::ByteView addr)>;
// Seals and queues a 65,536-byte plaintext; gives its address.
using BlockWriter = std::function<base::Result<base::Bytes>(base::ByteView plaintext)>;

// What the rebase hook receives when another device published first.
struct Rebasage {
  std::optional<base::Bytes> Base;  // the table our writes were made on, when known
  Superblock Autre;                 // the other device's superblock at the head
  base::Bytes AutreAddr;
  Writes Inodes;                   // our writes
  std::optional<Writes> Publiees;  // an earlier attempt of ours found published
};

// Merges our writes onto the other device's version; the writes returned
// replace ours, and none means nothing is left to publish.
using Rebaser = std::function<base::Result<Writes>(const Rebasage&)>;

// A rebased tree about to be published.
struct Proposition {
  base::Bytes AutreAddr;  // the head it was built on
  Superblock Autre;
  Writes Inodes;       // the writes being published
  base::Bytes Racine;  // the new inode-table root
};

// Filled by the volume for each publication.
struct Context {
  const crypto::Suite* Suite = &crypto::DefaultSuite();
  bool MarquerRestauration = false;  // mark the new superblock as a restoration commit
  commit::Journal* Journal = nullptr;
  const inode::Allocator* Allocator = nullptr;  // floor of the new NextNodeID
  base::Bytes Salt;                             // the container salt
  PageReader ReadPage;
  SuperblockReader ReadSuperblock;  // may be absent for Commit; Reserver needs it
  PageWriter WritePage;
  BlockWriter WriteBlock;
  Signer Sign;
  RootRef* Ref = nullptr;
  std::function<base::TimePoint()> Now;  // the system clock when absent
  // The last root this device knows and its sequence; empty when unknown.
  base::Bytes RacineConnue;
  uint64_t SequenceConnue = 0;
  std::optional<Superblock> SuperblocConnu;  // the record of RacineConnue, when at hand

  // Optional hooks.
  std::function<base::Error()> AvantPublication;         // uploads the queue before the swap
  std::function<void(base::ByteView)> Elaguer;           // prunes the queue against the new root
  std::function<bool(const base::Error&)> RefusCertain;  // the swap error proves no swap
  commit::Rebaser Rebaser;
  std::function<void(const Proposition&)> SurProposition;
};

// Durations summed over the attempts of one publication.
struct Timings {
  base::Duration RefRead{};     // reading the head
  base::Duration Ascend{};      // insertions and rewrite of the table
  base::Duration Superblock{};  // building, signing and writing the superblock
  base::Duration CAS{};         // pruning, upload, recording the attempt and the swap
};

struct Result {
  // The superblock now at the head because of this call: ours, our earlier
  // attempt recognised, or the other device's when nothing was left.
  base::Bytes SuperblockAddr;
  // A record built here carries no Signature (it is only in the plaintext).
  commit::Superblock Superblock;
  uint64_t Sequence = 0;
  // The last attempt (from 0) that found the head moved from the journal's
  // base; for Reserver, the attempt that succeeded.
  int64_t Retries = 0;
  bool Reconnue = false;
  std::vector<base::Bytes> Tentatives;  // every attempt remembered at the end, oldest first
  bool RienAPublier = false;
  bool Rebase = false;
  base::Bytes PrevAddr;  // Reserver only: the head it was built on
  commit::Stats Stats;
  commit::Timings Timings;
};

// Reason codes of ShouldCommit.
inline constexpr int kReasonForced = 0;
inline constexpr int kReasonDuration = 1;
inline constexpr int kReasonSize = 2;
inline constexpr int kReasonClose = 3;
inline constexpr int kReasonNone = 4;

// Size thresholds of the journal.
inline constexpr size_t kNodeIDThreshold = 1024;
inline constexpr size_t kByteThreshold = 49152;
inline constexpr base::Duration kDurationThreshold = std::chrono::seconds(2);

struct Decision {
  bool Publish = false;
  int Reason = kReasonNone;
  bool operator==(const Decision&) const = default;
};

Decision ShouldCommit(const Journal& journal, base::Duration elapsed, bool forced, bool closing);

// Publishes the journal on top of `current` (at `currentAddr`), applying it
// on the inode-table root `root`: the pending root when creations already
// went into one, else current's InodeRoot. At most 4 attempts, 5 when the
// first is made on the known root without reading the reference. On
// success the journal is cleared onto the result's address.
base::Result<Result> Commit(const Context& ctx, const Superblock& current,
                            base::ByteView currentAddr, base::ByteView root);

struct Reservation {
  uint64_t First = 0;  // the range is First ... First + count - 1
  commit::Result Result;
};

// Reserves `count` NodeIDs by publishing a superblock that only raises
// NextNodeID. The journal is not touched.
base::Result<Reservation> Reserver(const Context& ctx, uint64_t count);

// Used inside the package (and by its tests).

// Inserts the NodeIDs of `writes` that the table at `root` lacks (those
// written with an absent address are dropped) and gives the new root with
// the writes left for Ascend.
base::Result<std::pair<base::Bytes, Writes>> insererAbsentes(const Context& ctx,
                                                             base::ByteView root,
                                                             const Writes& writes);

// The remembered attempt of the journal that the chain from the head
// (`headAddr`, `head`) down to the journal's base shows published.
std::optional<tentative> tentativePubliee(const Context& ctx, base::ByteView headAddr,
                                          const Superblock& head);

}  // namespace velmorfs::commit
