// Wake-ups and reloads: the volume keeps a subscription on the container's
// mailbox for as long as it lives, reloads the root reference at each
// wake-up and poll, and posts a wake-up after each of its own publications
// so that the other devices reload at once.

#include <chrono>
#include <utility>

#include "volume/internal.h"
#include "volume/trace.h"
#include "wake/subscription.h"

namespace velmorfs::volume {
namespace {

constexpr base::Duration kReloadDelay = std::chrono::seconds(10);
constexpr base::Duration kWakeDelay = std::chrono::seconds(10);

}  // namespace

deviceSync::deviceSync(engine& e) : e_(e) {}

// Here, where the subscription's type is complete.
deviceSync::~deviceSync() = default;

void deviceSync::SurRechargement(OnReloadFunc hook) {
  std::scoped_lock lock(e_.writeLock());
  surRechargement_ = std::move(hook);
}

base::Error deviceSync::initReveil(const base::Context& ctx) {
  base::Result<base::Bytes> b = e_.cfg().Keys->Mailbox();
  if (!b) return base::Errorf("volume: boite du conteneur: {}", b.error());
  // Set while mounting, before the volume is shared.
  boite_ = std::move(*b);
  // The mount's context is the daemon's stop context: the subscription and
  // its reloads end with it.
  auto a = wake::Subscription::Subscribe(ctx, *e_.cfg().Store, boite_, [this, ctx](base::ByteView) {
    auto [limit, cancel] = base::WithTimeout(ctx, kReloadDelay);
    const base::CancelOnExit fin{std::move(cancel)};
    if (base::Error err = recharger(limit)) traceReloadImpossible(err);
  });
  if (!a) return base::Errorf("volume: abonnement aux reveils: {}", a.error());
  abonnement_ = std::move(*a);
  return {};
}

void deviceSync::fermerReveil() {
  std::unique_ptr<wake::Subscription> a;
  {
    std::scoped_lock lock(e_.writeLock());
    a = std::move(abonnement_);
  }
  // Outside the write lock: a reload under way waits for it, and Close
  // waits for the reload.
  if (a != nullptr) (void)a->Close();
}

base::Error deviceSync::recharger(const base::Context& ctx) {
  std::scoped_lock lock(e_.writeLock());
  return rechargerVerrouille(ctx);
}

base::Error deviceSync::rechargerVerrouille(const base::Context& ctx) {
  // Local changes wait for the next publication, which rebases them onto
  // whatever was published elsewhere.
  if (!e_.pub().racineEnAttente().empty()) return {};
  base::Result<commit::RootValue> lue = e_.cfg().Ref->Read();
  if (!lue) return base::Errorf("volume: relecture de la racine: {}", lue.error());
  auto [old, oldAddress] = e_.etat();
  if (old != nullptr && lue->Addr == oldAddress) {
    e_.pub().racineSeqConnue() = lue->Addr;
    e_.pub().seqConnue() = lue->Sequence;
    return {};
  }
  base::Result<commit::Superblock> sb = e_.superblockReads().readSuperblock(ctx, lue->Addr);
  if (!sb) return base::Errorf("volume: superbloc publie: {}", sb.error());
  const base::Bytes oldRoot = old != nullptr ? old->InodeRoot : base::Bytes{};
  auto fresh = std::make_shared<const commit::Superblock>(std::move(*sb));
  e_.poserEtat(fresh, lue->Addr);
  e_.pub().racineSeqConnue() = lue->Addr;
  e_.pub().seqConnue() = lue->Sequence;
  // A journal with records keeps its base: the next publication rebases it.
  if (e_.pub().journal().IsEmpty()) e_.pub().journal().Clear(lue->Addr);
  traceReloadedRoot(lue->Addr);
  if (surRechargement_) surRechargement_(oldRoot, fresh->InodeRoot);
  if (!oldAddress.empty()) planifierAnalyse(oldAddress, lue->Addr);
  e_.background().launchTask([this](std::stop_token) { verifierTemoins(); });
  return {};
}

void deviceSync::signalerCommit(const base::Context& ctx) {
  if (abonnement_ == nullptr || boite_.empty() || e_.cfg().Store == nullptr) return;
  const uint64_t me = abonnement_->SubscriberID();
  // The caller does not wait, and its cancellation does not stop the post.
  e_.background().launchTask([this, me, ctx = base::WithoutCancel(ctx)](std::stop_token) {
    auto [limit, cancel] = base::WithTimeout(ctx, kWakeDelay);
    const base::CancelOnExit fin{std::move(cancel)};
    if (base::Error err = e_.cfg().Store->Wake(limit, boite_, me)) traceWakeNotEmitted(err);
  });
}

}  // namespace velmorfs::volume
