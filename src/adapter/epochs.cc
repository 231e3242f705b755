// Which descriptor an operation by name or by node is made through: the
// write epoch the volume checks it against.

#include <algorithm>

#include "adapter/session_handler.h"

namespace velmorfs::adapter {

// Walks the session's whole handle table and keeps, per node, the smallest epoch that has passed.
// A node whose handles are all current has no entry, which callers read as nothing stale.
std::map<uint64_t, volume::Epoque> SessionHandler::staleEpochs() const {
  std::map<uint64_t, volume::Epoque> stale;
  table_.Each([&](const std::shared_ptr<api::HandleValue>& value) {
    const auto* f = dynamic_cast<const openFile*>(value.get());
    if (f == nullptr || !v_->EpoquePassee(f->nodeID, f->epoque)) return;
    auto [it, inserted] = stale.emplace(f->nodeID, f->epoque);
    // Several stale handles may be open on one node. With epochs 5 and 3, whichever comes first,
    // the entry ends at 3.
    if (!inserted) it->second = std::min(it->second, f->epoque);
  });
  return stale;
}

// Same rule as staleEpochs for a single known node, without building the map; empty when none of
// its handles is stale.
std::optional<volume::Epoque> SessionHandler::epoquePerimeeDeSession(uint64_t nodeID) const {
  std::optional<volume::Epoque> smallest;
  table_.Each([&](const std::shared_ptr<api::HandleValue>& value) {
    const auto* f = dynamic_cast<const openFile*>(value.get());
    if (f == nullptr || f->nodeID != nodeID || !v_->EpoquePassee(f->nodeID, f->epoque)) return;
    if (!smallest || f->epoque < *smallest) smallest = f->epoque;
  });
  return smallest;
}

base::Context SessionHandler::epoqueDeSession(const base::Context& ctx, uint64_t parent,
                                              std::string_view name, std::optional<uint64_t> node) {
  const std::map<uint64_t, volume::Epoque> stale = staleEpochs();
  // With nothing stale the context needs no epoch, and the lookup by name is spared.
  if (stale.empty()) return ctx;
  uint64_t target = 0;
  if (node) {
    target = *node;
  } else {
    auto found = v_->Lookup(ctx, parent, name);
    // A name that cannot be resolved is not reported here: the context goes back unchanged and the
    // operation that follows meets the name itself.
    if (!found) return ctx;
    target = *found;
  }
  auto it = stale.find(target);
  if (it == stale.end()) return ctx;
  return volume::AvecEpoque(ctx, target, it->second);
}

ContextOrStatus SessionHandler::contexteOperation(const base::Context& ctx, api::Handle h,
                                                  uint64_t expected, uint64_t parent,
                                                  std::string_view name,
                                                  std::optional<uint64_t> node) {
  // The most precise source wins: an explicit handle, then the expected node, then the session's
  // stale handles found by node or name.
  if (h != 0) {
    auto f = resolveFile(h);
    if (!f) return std::unexpected(f.error());
    // The node takes precedence over the expected one. When neither is given, as in an unlink with
    // a handle but no expected node, any open file's handle is accepted.
    const std::optional<uint64_t> target = node            ? node
                                           : expected != 0 ? std::optional<uint64_t>(expected)
                                                           : std::nullopt;
    if (target && *target != (*f)->nodeID) return std::unexpected(api::ErrorCode::InvalidHandle);
    return descriptorContext(ctx, **f);
  }
  if (expected != 0) {
    const std::optional<volume::Epoque> stale = epoquePerimeeDeSession(expected);
    // A stale handle of this session outweighs the present write epoch. If the session holds epoch
    // 3 and the volume is at 5, the context carries 3; without a stale handle it carries 5.
    return volume::AvecEpoque(ctx, expected, stale ? *stale : v_->EpoqueEcriture(expected));
  }
  return epoqueDeSession(ctx, parent, name, node);
}

}  // namespace velmorfs::adapter
