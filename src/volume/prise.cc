// Takes: the opens for writing counted on a node, which decide when its
// lease between devices may go.

#include "base/log.h"
#include "store/errors.h"
#include "volume/bail.h"
#include "volume/errors.h"

namespace velmorfs::volume {
namespace {

// The last take of a node with changes awaiting publication keeps its lease
// at most this long.
constexpr base::Duration kAfterPublicationMax = std::chrono::seconds(30);
// Limit of a release made at once when a take is given back.
constexpr base::Duration kReturnLimit = std::chrono::seconds(10);

}  // namespace

base::Error exclusionRefusal(const base::Error& cause) {
  const base::Error& premiere =
      base::Is(cause, store::ErrLeaseHeld) ? ErrDocumentOpenElsewhere : ErrUnavailableExclusion;
  return base::Errorf("{}: {}", premiere, cause);
}

base::Error nodeLeases::Prendre(const base::Context& ctx, uint64_t nodeID) {
  if (!present()) return {};
  base::Error cause = acquerir(ctx, nodeID, true);
  if (!cause) return {};
  return exclusionRefusal(cause);
}

base::Result<bool> nodeLeases::OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID) {
  if (!present()) return false;
  const base::Error err = Prendre(ctx, nodeID);
  if (!err) return true;
  if (base::Is(err, store::ErrTooManyLeases)) {
    base::Log("[volume] plafond de baux atteint : ouverture en ecriture du noeud {} sans exclusion",
              nodeID);
    return false;
  }
  if (base::Is(err, store::ErrNotSupported)) return false;
  return base::Fail(err);
}

void nodeLeases::Rendre(uint64_t nodeID, bool immediate) {
  if (!present()) return;
  lease::Handle h = 0;
  {
    std::scoped_lock lock(muBaux);
    const auto it = prises.find(nodeID);
    if (it == prises.end() || it->second <= 0) return;
    if (it->second >= 2) {
      --it->second;
      return;
    }
    prises.erase(it);
    if (!immediate) {
      programmerLiberationLocked(nodeID);
      return;
    }
    forgetReleaseLocked(nodeID);
    const auto held = bauxParNode.find(nodeID);
    if (held == bauxParNode.end()) return;
    h = held->second;
    bauxParNode.erase(held);
    nodeParBail.erase(h);
  }
  release(h, kReturnLimit);
}

void nodeLeases::RendreApresPublication(uint64_t nodeID, bool enAttente) {
  if (!present()) return;
  if (!enAttente) {
    Rendre(nodeID, true);
    return;
  }
  std::scoped_lock lock(muBaux);
  const auto it = prises.find(nodeID);
  if (it == prises.end() || it->second < 1) return;
  if (it->second > 1) {
    --it->second;
    return;
  }
  prises.erase(it);
  if (!bauxParNode.contains(nodeID)) return;
  programmerLiberationDansLocked(nodeID, kAfterPublicationMax);
  if (aRendre.insert(nodeID).second) nombreARendre.fetch_add(1);
}

void nodeLeases::rendrePrisesPubliees() {
  if (nombreARendre.load() == 0) return;
  std::scoped_lock lock(muBaux);
  for (const uint64_t nodeID : aRendre) {
    // The timer still checks, when it fires, that no take counts the node.
    const auto it = liberations.find(nodeID);
    if (it == liberations.end()) continue;
    // Fired now rather than on the clock: a new arming makes the timer's
    // own firing, should it come, a stale one.
    it->second.timer->Stop();
    const uint64_t arming = it->second.arming = ++armings_;
    start([this, nodeID, arming] { releaseDue(nodeID, arming); });
  }
  aRendre.clear();
  nombreARendre.store(0);
}

base::Error nodeLeases::VerifierLibre(const base::Context& ctx, uint64_t nodeID) {
  if (!present() || BailDetenu(nodeID)) return {};
  VELMORFS_ASSIGN_OR_RETURN(const bool taken, OuvrirEnEcriture(ctx, nodeID));
  if (taken) Rendre(nodeID, false);
  return {};
}

bool nodeLeases::PriseValide(uint64_t nodeID) { return !present() || BailDetenu(nodeID); }

}  // namespace velmorfs::volume
