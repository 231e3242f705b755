#pragma once

// Write epochs: how the volume recognises an open descriptor that works on a
// version of a file taken away from under it, either published elsewhere as
// a conflict copy (set aside) or dropped because the store refused the space
// (abandoned). A descriptor records its node's epoch when it opens; the front
// end attaches that epoch, with the NodeID, to the context of every later
// operation through the descriptor.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmorfs::volume {

// The write epoch of one node; 0 until its first event.
using Epoque = uint64_t;

// The identity of an open descriptor, carried in an operation's context.
struct epoqueDescripteur {
  uint64_t nodeID = 0;
  Epoque epoque = 0;
};

// A context carrying the descriptor (NodeID, epoch); it hides any descriptor
// attached earlier.
base::Context AvecEpoque(const base::Context& ctx, uint64_t nodeID, Epoque epoque);
// The descriptor the context carries, if any.
std::optional<epoqueDescripteur> descriptorOf(const base::Context& ctx);

// The epoch tables of a mounted volume. Entries are never removed, except
// that a set-aside forgets the node's abandonment; the tables are not
// persisted.
class epochTables {
 public:
  Epoque courante(uint64_t nodeID) const;
  // Whether a descriptor at `e` was set aside (e below the conflict epoch).
  bool past(uint64_t nodeID, Epoque e) const;

  // Raises the epochs of nodes whose version was published as a conflict
  // copy.
  void marquerEcartes(const std::set<uint64_t>& nodes);
  // Raises the epochs of nodes whose unpublished changes were dropped, and
  // records why.
  void marquerAbandonnes(const std::set<uint64_t>& nodes, const base::Error& cause);

  // Refuses an operation on `nodeID` through a stale descriptor of that
  // node; `abandon` also refuses an abandoned one.
  base::Error verifierNonEcarte(const base::Context& ctx, uint64_t nodeID, bool abandon) const;
  // Reports dropped writes to the descriptor in the context.
  base::Error verifierAbandon(const base::Context& ctx) const;
  // Refuses when the name led to another node than the descriptor's.
  static base::Error verifierCible(const base::Context& ctx, uint64_t found);

 private:
  Epoque conflictLocked(uint64_t nodeID) const VELMORFS_REQUIRES(mu_);
  Epoque currentLocked(uint64_t nodeID) const VELMORFS_REQUIRES(mu_);
  base::Error abandonLocked(const epoqueDescripteur& d) const VELMORFS_REQUIRES(mu_);

  mutable std::mutex mu_;  // muEcartes, a leaf: guards the three tables
  std::map<uint64_t, Epoque> epoques_ VELMORFS_GUARDED_BY(mu_);
  std::map<uint64_t, Epoque> epoquesConflit_ VELMORFS_GUARDED_BY(mu_);
  std::map<uint64_t, base::Error> abandonnes_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::volume
