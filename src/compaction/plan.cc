// The plan: the chain walked from the head, each superblock's tree marked
// into the retained or the expired set, and what only the expired set
// holds listed as reclaimable.

#include <chrono>
#include <vector>

#include "base/log.h"
#include "compaction/internal.h"
#include "store/store.h"

namespace velmorfs::compaction {

namespace {

constexpr int kProgressEach = 10;

}  // namespace

Compaction::Compaction(volume::Volume& vol, versions::Limits limits)
    : vol_(vol), trees_(vol), catalogue_(vol, limits) {}

base::Duration Compaction::Inactivite() const { return trees_.Inactivite(); }

base::Result<PlanCompactage> Compaction::PlanifierCompactage(const base::Context& ctx,
                                                             base::Duration retention) const {
  return planifier(ctx, retention, nullptr);
}

base::Result<PlanCompactage> Compaction::planifier(const base::Context& parent,
                                                   base::Duration retention,
                                                   const ProgressionPlan& progression) const {
  const base::Context ctx = store::SansRamener(parent);
  base::Clock& horloge = trees_.horloge();
  const base::TimePoint debut = horloge.Now();
  const base::Bytes tete = trees_.etat().second;

  markedSet retenus;
  markedSet expires;
  expires.expire = true;
  // The expired superblocks, newest first.
  std::vector<base::Bytes> superblocsExpires;
  int walked = 0;
  auto marks = [&] { return static_cast<int64_t>(retenus.taille() + expires.taille()); };

  VELMORFS_ASSIGN_OR_RETURN(const versions::ParcoursChaine walk,
                            catalogue_.parcourirChaine(
                                ctx, retention, [&](const versions::RacineDatee& r) -> base::Error {
                                  markedSet& e = r.Retenue ? retenus : expires;
                                  if (e.adresses.Add(r.Adresse) && !r.Retenue)
                                    superblocsExpires.push_back(r.Adresse);
                                  VELMORFS_TRY(marquerArbre(ctx, r.InodeRoot, r.TreeGeneration, e));
                                  ++walked;
                                  if (progression && walked % kProgressEach == 0)
                                    progression(walked, marks());
                                  return base::Error{};
                                }));
  if (progression) progression(walked, marks());

  PlanCompactage plan;
  plan.RacinesRetenues = walk.RacinesRetenues;
  plan.RacinesExpirees = walk.RacinesExpirees;
  plan.PremierEnregistrement = walk.PremierEnregistrement;
  plan.DernierEnregistrement = walk.DernierEnregistrement;
  plan.ChaineComplete = walk.ChaineComplete;
  // Each tree from the bottom up, then the superblocks from the oldest: a
  // run stopped midway leaves a chain that still reaches every superblock
  // left, and under each what it alone named.
  plan.adresses.reserve(expires.ordre.size() + superblocsExpires.size());
  for (const auto& a : expires.ordre) {
    if (!retenus.adresses.Contains(a)) plan.adresses.emplace_back(a.begin(), a.end());
  }
  expires.ordre = {};
  for (auto it = superblocsExpires.rbegin(); it != superblocsExpires.rend(); ++it) {
    plan.adresses.push_back(std::move(*it));
  }
  if (retenus.absents > 0) {
    base::Log(
        "[velmorfsd] plan de compactage : {} blocs de versions retenues deja supprimes, "
        "non suivis",
        retenus.absents);
  }
  plan.incomplet = retenus.marker || expires.marker;
  plan.Vivants = static_cast<int64_t>(retenus.adresses.size()) - retenus.absents;
  plan.Recuperables = static_cast<int64_t>(plan.adresses.size());
  plan.connus = std::make_shared<AddressSet>(std::move(retenus.adresses));
  plan.connus->Merge(expires.adresses);
  if (trees_.etat().second == tete) plan.tete = tete;
  plan.Duree = horloge.Now() - debut;
  return plan;
}

}  // namespace velmorfs::compaction
