/*
 * Decides from the epoch carried in an operation's context whether its descriptor still works on
 * the node's live version. Both kinds of event raise the node's counter in epoques_, and a
 * set-aside also copies the new value into epoquesConflit_. A descriptor below the conflict value
 * is therefore set aside, one from there up to just below the current value is abandoned, and one
 * at the current value or above is accepted. AvecEpoque attaches the pair, descriptorOf reads it
 * back for the checks, and an empty error means acceptance.
 */
#include "volume/write_epochs.h"

#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

// Private to this file, so that nothing else sets or reads the descriptor
// by accident.
struct cleEpoque {
  epoqueDescripteur d;
};

}  // namespace

base::Context AvecEpoque(const base::Context& ctx, uint64_t nodeID, Epoque epoque) {
  return base::WithValue(ctx, cleEpoque{epoqueDescripteur{nodeID, epoque}});
}

std::optional<epoqueDescripteur> descriptorOf(const base::Context& ctx) {
  const cleEpoque* c = ctx.Value<cleEpoque>();
  if (c == nullptr) return std::nullopt;
  return c->d;
}

// --- Tables ---------------------------------------------------------------------

Epoque epochTables::currentLocked(uint64_t nodeID) const {
  auto it = epoques_.find(nodeID);
  return it != epoques_.end() ? it->second : 0;
}

Epoque epochTables::conflictLocked(uint64_t nodeID) const {
  auto it = epoquesConflit_.find(nodeID);
  return it != epoquesConflit_.end() ? it->second : 0;
}

Epoque epochTables::courante(uint64_t nodeID) const {
  std::scoped_lock lock(mu_);
  return currentLocked(nodeID);
}

bool epochTables::past(uint64_t nodeID, Epoque e) const {
  std::scoped_lock lock(mu_);
  return e < conflictLocked(nodeID);
}

void epochTables::marquerEcartes(const std::set<uint64_t>& nodes) {
  if (nodes.empty()) return;
  std::scoped_lock lock(mu_);
  for (const uint64_t n : nodes) {
    // A node's first event creates its entry at 0 and raises it to 1, so a descriptor opened at 0
    // falls below it.
    const Epoque e = ++epoques_[n];
    epoquesConflit_[n] = e;
    // Every epoch below e now counts as set aside, so the older abandonment has no descriptor left
    // to report to.
    abandonnes_.erase(n);
  }
}

void epochTables::marquerAbandonnes(const std::set<uint64_t>& nodes, const base::Error& cause) {
  if (nodes.empty()) return;
  std::scoped_lock lock(mu_);
  for (const uint64_t n : nodes) {
    // epoquesConflit_ stays put: after a set-aside then an abandonment the values are 2 and 1, and
    // epoch 1 reads as abandoned while 0 stays set aside.
    ++epoques_[n];
    abandonnes_.insert_or_assign(n, cause);
  }
}

// The abandonment report for a descriptor not set aside, or none.
base::Error epochTables::abandonLocked(const epoqueDescripteur& d) const {
  // Callers rule out set-aside descriptors first, since this test alone would also match them.
  if (d.epoque >= currentLocked(d.nodeID)) return {};
  auto it = abandonnes_.find(d.nodeID);
  if (it == abandonnes_.end()) return {};
  return base::Errorf("NodeID {}: {} ({})", d.nodeID, ErrAbandonNoSpace, it->second);
}

base::Error epochTables::verifierNonEcarte(const base::Context& ctx, uint64_t nodeID,
                                           bool abandon) const {
  const std::optional<epoqueDescripteur> d = descriptorOf(ctx);
  // A context without a descriptor, or with another node's, passes; verifierCible handles the
  // mismatch.
  if (!d || d->nodeID != nodeID) return {};
  std::scoped_lock lock(mu_);
  if (d->epoque < conflictLocked(nodeID)) {
    return base::Errorf("NodeID {}: {}", nodeID, ErrVersionInConflict);
  }
  if (!abandon) return {};
  return abandonLocked(*d);
}

base::Error epochTables::verifierAbandon(const base::Context& ctx) const {
  const std::optional<epoqueDescripteur> d = descriptorOf(ctx);
  if (!d) return {};
  std::scoped_lock lock(mu_);
  // A set-aside descriptor is told so by its writes, not here.
  if (d->epoque < conflictLocked(d->nodeID)) return {};
  return abandonLocked(*d);
}

base::Error epochTables::verifierCible(const base::Context& ctx, uint64_t found) {
  const std::optional<epoqueDescripteur> d = descriptorOf(ctx);
  if (!d || d->nodeID == found) return {};
  return base::Errorf("NodeID {} attendu, {} trouve: {}", d->nodeID, found,
                      ErrNameNoLongerDesignates);
}

}  // namespace velmorfs::volume
