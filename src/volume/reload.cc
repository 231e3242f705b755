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

constexpr base::Duration kDelaiRechargement = std::chrono::seconds(10);
constexpr base::Duration kDelaiReveil = std::chrono::seconds(10);

}  // namespace

base::Error engine::initReveil(const base::Context& ctx) {
  base::Result<base::Bytes> b = cfg().Keys->Mailbox();
  if (!b) return base::Errorf("volume: boite du conteneur: {}", b.error());
  // Set while mounting, before the volume is shared.
  boite = std::move(*b);
  // The mount's context is the daemon's stop context: the subscription and
  // its reloads end with it.
  abonnement = wake::Subscription::Subscribe(ctx, *cfg().Store, boite, [this, ctx](base::ByteView) {
    auto [limite, annuler] = base::WithTimeout(ctx, kDelaiRechargement);
    const base::CancelOnExit fin{std::move(annuler)};
    if (base::Error err = recharger(limite)) tracerRechargementImpossible(err);
  });
  return {};
}

void engine::fermerReveil() {
  std::unique_ptr<wake::Subscription> a;
  {
    std::scoped_lock lock(muWrite);
    a = std::move(abonnement);
  }
  // Outside the write lock: a reload under way waits for it, and Close
  // waits for the reload.
  if (a != nullptr) (void)a->Close();
}

base::Error engine::recharger(const base::Context& ctx) {
  std::scoped_lock lock(muWrite);
  return rechargerVerrouille(ctx);
}

base::Error engine::rechargerVerrouille(const base::Context& ctx) {
  // Local changes wait for the next publication, which rebases them onto
  // whatever was published elsewhere.
  if (!racineEnAttente.empty()) return {};
  base::Result<commit::RootValue> lue = cfg().Ref->Read();
  if (!lue) return base::Errorf("volume: relecture de la racine: {}", lue.error());
  auto [ancien, ancienneAdresse] = etat();
  if (ancien != nullptr && lue->Addr == ancienneAdresse) {
    racineSeqConnue = lue->Addr;
    seqConnue = lue->Sequence;
    return {};
  }
  base::Result<commit::Superblock> sb = superblockReads().readSuperblock(ctx, lue->Addr);
  if (!sb) return base::Errorf("volume: superbloc publie: {}", sb.error());
  const base::Bytes ancienneRacine = ancien != nullptr ? ancien->InodeRoot : base::Bytes{};
  auto nouveau = std::make_shared<const commit::Superblock>(std::move(*sb));
  poserEtat(nouveau, lue->Addr);
  racineSeqConnue = lue->Addr;
  seqConnue = lue->Sequence;
  // A journal with records keeps its base: the next publication rebases it.
  if (journal.IsEmpty()) journal.Clear(lue->Addr);
  tracerRacineRechargee(lue->Addr);
  if (surRechargement) surRechargement(ancienneRacine, nouveau->InodeRoot);
  if (!ancienneAdresse.empty()) planifierAnalyse(ancienneAdresse, lue->Addr);
  background().lancerTache([this](std::stop_token) { verifierTemoins(); });
  return {};
}

void engine::signalerCommit(const base::Context& ctx) {
  if (abonnement == nullptr || boite.empty() || cfg().Store == nullptr) return;
  const uint64_t moi = abonnement->SubscriberID();
  // The caller does not wait, and its cancellation does not stop the post.
  background().lancerTache([this, moi, ctx = base::WithoutCancel(ctx)](std::stop_token) {
    auto [limite, annuler] = base::WithTimeout(ctx, kDelaiReveil);
    const base::CancelOnExit fin{std::move(annuler)};
    if (base::Error err = cfg().Store->Wake(limite, boite, moi)) tracerReveilNonEmis(err);
  });
}

}  // namespace velmorfs::volume
