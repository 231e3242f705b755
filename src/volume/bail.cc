#include "volume/bail.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "crypto/derive.h"
#include "volume/trace.h"

namespace velmorfs::volume {

nodeLeases::nodeLeases(base::Clock& clock, std::atomic<int32_t>& nombreARendre)
    : clock_(clock), nombreARendre(nombreARendre) {}

nodeLeases::~nodeLeases() {
  ferme = true;
  std::vector<std::unique_ptr<base::Timer>> timers;
  {
    std::scoped_lock lock(muBaux);
    for (auto& [node, l] : liberations) timers.push_back(std::move(l.timer));
    liberations.clear();
  }
  for (auto& t : timers) t->Stop();
  {
    std::scoped_lock lock(tasksMu_);
    tasksClosed_ = true;
  }
  // The tasks use the manager: they go first. The manager then stops its
  // renewals without a store call.
  tasks_.Wait();
  baux.reset();
}

void nodeLeases::initBaux(store::LeaseStore& st, const crypto::Suite& suite, base::ByteView salt) {
  suite_ = &suite;
  salt_ = salt;
  baux = std::make_unique<lease::Manager>(
      st, kRenewal, [this](lease::Handle h, const base::Error& err) { lost(h, err); }, clock_);
}

void nodeLeases::start(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::scoped_lock lock(tasksMu_);
    if (tasksClosed_) return;
    if (!tasks_.Go([shared](std::stop_token) { (*shared)(); })) return;
  }
  // Without a thread, run here: a lease released or taken back late is
  // better than one never released or taken back.
  (*shared)();
}

// --- Acquisition ----------------------------------------------------------------

base::Result<lease::Handle> nodeLeases::demanderBail(const base::Context& ctx, uint64_t nodeID) {
  auto token = crypto::DeriveLeaseStable(*suite_, salt_, nodeID);
  if (!token) return base::Fail(base::Errorf("volume: jeton de bail: {}", token.error()));
  return baux->Acquire(ctx, *token, "exclusive");
}

int64_t nodeLeases::takesLocked(uint64_t nodeID) const {
  const auto it = prises.find(nodeID);
  return it == prises.end() ? 0 : it->second;
}

void nodeLeases::compterLocked(uint64_t nodeID) { ++prises[nodeID]; }

void nodeLeases::borneSansPriseLocked(uint64_t nodeID) {
  if (takesLocked(nodeID) < 1) programmerLiberationLocked(nodeID);
}

base::Error nodeLeases::acquerir(const base::Context& ctx, uint64_t nodeID, bool count) {
  // Not a fixed error: callers only ever print it.
  if (baux == nullptr) return base::NewError("volume: gestionnaire de baux absent");
  std::unique_lock lock(muBaux);
  for (;;) {
    if (bauxParNode.contains(nodeID)) {
      forgetReleaseLocked(nodeID);
      if (count) compterLocked(nodeID);
      borneSansPriseLocked(nodeID);
      return {};
    }
    const auto enCours = acquisitions.find(nodeID);
    if (enCours == acquisitions.end()) break;
    // Another task is asking the store: wait for its answer, then look
    // again (held, or a failure that this task retries on its own).
    const std::shared_ptr<signal> expected = enCours->second;
    if (base::WaitFor(ctx, lock, acquisitionEnded, base::Duration(-1),
                      [&] { return expected->closed; }) == base::WaitResult::kDone) {
      return ctx.Err();
    }
  }

  auto me = std::make_shared<signal>();
  acquisitions.emplace(nodeID, me);
  lock.unlock();
  base::Result<lease::Handle> h = demanderBail(ctx, nodeID);
  lock.lock();
  acquisitions.erase(nodeID);
  me->closed = true;
  acquisitionEnded.notify_all();
  if (!h) return h.error();
  bauxParNode[nodeID] = *h;
  nodeParBail[*h] = nodeID;
  if (count) compterLocked(nodeID);
  borneSansPriseLocked(nodeID);
  return {};
}

base::Error nodeLeases::AcquerirBail(const base::Context& ctx, uint64_t nodeID) {
  return acquerir(ctx, nodeID, false);
}

bool nodeLeases::BailDetenu(uint64_t nodeID) {
  if (baux == nullptr) return false;
  lease::Handle h = 0;
  {
    std::scoped_lock lock(muBaux);
    const auto it = bauxParNode.find(nodeID);
    if (it == bauxParNode.end()) return false;
    h = it->second;
  }
  return baux->Held(h);
}

void nodeLeases::RelacherBail(uint64_t nodeID) {
  if (baux == nullptr) return;
  std::scoped_lock lock(muBaux);
  borneSansPriseLocked(nodeID);
}

// --- Delayed releases ---------------------------------------------------------

void nodeLeases::programmerLiberationLocked(uint64_t nodeID) {
  // A release waiting for the next publication keeps its own deadline.
  if (aRendre.contains(nodeID) && liberations.contains(nodeID)) return;
  programmerLiberationDansLocked(nodeID, kReleaseDelay);
}

void nodeLeases::programmerLiberationDansLocked(uint64_t nodeID, base::Duration delay) {
  const auto held = bauxParNode.find(nodeID);
  if (held == bauxParNode.end()) return;
  releaseEntry& l = liberations[nodeID];
  if (l.timer != nullptr) {
    l.timer->Stop();
  } else {
    l.handle = held->second;
  }
  // A new arming: a firing of the old one that is already under way finds
  // itself replaced and does nothing.
  l.arming = ++armings_;
  // The timer only hands the work to a task: it runs on the clock's thread,
  // which must not wait for the store or for muBaux.
  l.timer = clock_.AfterFunc(delay, [this, nodeID, arming = l.arming] {
    start([this, nodeID, arming] { releaseDue(nodeID, arming); });
  });
}

void nodeLeases::forgetReleaseLocked(uint64_t nodeID) {
  const auto it = liberations.find(nodeID);
  if (it == liberations.end()) return;
  it->second.timer->Stop();
  liberations.erase(it);
}

void nodeLeases::releaseDue(uint64_t nodeID, uint64_t arming) {
  lease::Handle h = 0;
  {
    std::scoped_lock lock(muBaux);
    const auto it = liberations.find(nodeID);
    if (it == liberations.end() || it->second.arming != arming) return;
    h = it->second.handle;
    liberations.erase(it);
    if (takesLocked(nodeID) >= 1) return;
    const auto held = bauxParNode.find(nodeID);
    if (held == bauxParNode.end() || held->second != h) return;
    bauxParNode.erase(held);
    nodeParBail.erase(h);
  }
  release(h, kReleaseLimit);
}

void nodeLeases::release(lease::Handle h, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(clock_), limit);
  if (base::Error err = baux->Release(ctx, h)) traceLeaseLost(h, err);
  cancel();
}

// --- Loss and re-acquisition ---------------------------------------------------

void nodeLeases::lost(lease::Handle h, const base::Error& err) {
  traceLeaseLost(h, err);
  uint64_t nodeID = 0;
  {
    std::scoped_lock lock(muBaux);
    const auto it = nodeParBail.find(h);
    if (it == nodeParBail.end()) return;
    nodeID = it->second;
    nodeParBail.erase(it);
    bauxParNode.erase(nodeID);
    // A pending release timer stays: it will find no matching lease.
    if (takesLocked(nodeID) <= 0) return;
  }
  start([this, nodeID] { reprendreBail(nodeID); });
}

void nodeLeases::reprendreBail(uint64_t nodeID) {
  if (ferme) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(clock_), kReacquireLimit);
  if (base::Error err = acquerir(ctx, nodeID, false)) {
    base::Log(
        "[volume] bail du noeud {} perdu et non repris : {} — l ecriture par l ouverture qui le "
        "tenait sera refusee",
        nodeID, err);
  }
  cancel();
}

// --- Closing ------------------------------------------------------------------

base::Error nodeLeases::fermer(const base::Context& ctx) {
  if (ferme.exchange(true) || baux == nullptr) return {};
  {
    std::scoped_lock lock(muBaux);
    for (auto& [node, l] : liberations) l.timer->Stop();
    liberations.clear();
  }
  base::Error err = baux->Close(ctx);
  {
    std::scoped_lock lock(tasksMu_);
    tasksClosed_ = true;
  }
  tasks_.Wait();
  return err;
}

}  // namespace velmorfs::volume
