// The run: the plan, the deletion of every block that only expired
// versions reach, one store call each, then the orphan sweep; and the
// throttled store call both phases share.

#include <chrono>

#include "compaction/errors.h"
#include "compaction/internal.h"
#include "store/errors.h"
#include "volume/errors.h"

namespace velmorfs::compaction {

namespace {

// The test on the index fires at 99, 199 and so on, so the first report inside the loop comes
// before the 100th deletion, with 99 blocks handled.
constexpr size_t kProgressionVersions = 100;

// The waits after the store's first, second, and every later rate cap.
base::Duration waitAfter(int tentative) {
  using std::chrono::seconds;
  if (tentative == 0) return seconds(60);
  if (tentative == 1) return seconds(300);
  return seconds(900);
}

}  // namespace

// Repeats the operation for as long as the store answers with its rate cap, with no limit on
// attempts, and hands any other answer, success included, back to the caller. The attempt count is
// local, so each call starts again at the shortest wait: one capped three times sleeps 60 + 300 +
// 900 = 1260 seconds.
base::Error Compaction::supprimerSuivi(const base::Context& ctx, ResultatCompactage& r,
                                       std::string_view phase, const OptionsCompactage& options,
                                       const std::function<base::Error()>& operation) const {
  for (int tentative = 0;; ++tentative) {
    base::Error err = operation();
    if (!base::Is(err, store::ErrRateCapped)) return err;
    ++r.Suspensions;
    options.signaler("suspendu", r);
    // A sleep that ends in error returns that error in place of the operation's.
    VELMORFS_TRY(base::Sleep(ctx, waitAfter(tentative)));
    options.signaler(phase, r);
  }
}

CompactionOutcome Compaction::CompacterAvec(const base::Context& parent, base::Duration retention,
                                            OptionsCompactage options) const {
  const base::Context ctx = store::SansRamener(parent);
  if (vol_.LectureSeule().first) return {std::nullopt, volume::ErrReadOnly};
  base::Clock& horloge = trees_.horloge();
  const base::TimePoint debut = horloge.Now();
  ResultatCompactage r;
  options.signaler("calcul", r);
  base::Result<PlanCompactage> plan = planifier(ctx, retention, [&](int racines, int64_t marks) {
    r.RacinesParcourues = racines;
    r.BlocsMarques = marks;
    options.signaler("calcul", r);
  });
  if (!plan) return {std::nullopt, plan.error()};
  if (!plan->ChaineComplete) return {std::nullopt, ErrIncompleteChain};

  // From here on an error travels with the counts so far; the refusals above return no result, as
  // nothing was deleted.
  auto fin = [&](base::Error err) -> CompactionOutcome {
    r.Duree = horloge.Now() - debut;
    return {r, std::move(err)};
  };
  options.signaler("versions", r);
  store::Store& blockStore = *trees_.config().Store;
  // One at a time and in the plan's order, which puts each block after those it names.
  for (size_t i = 0; i < plan->adresses.size(); ++i) {
    if (base::Error err = ctx.Err()) return fin(err);
    if (i % kProgressionVersions == kProgressionVersions - 1) options.signaler("versions", r);
    const store::Address& a = plan->adresses[i];
    const base::Error err =
        supprimerSuivi(ctx, r, "versions", options, [&] { return blockStore.Delete(ctx, a); });
    if (!err) {
      ++r.Supprimes;
      trees_.oublierCaches(a);
      continue;
    }
    // A deletion that fails once the context has ended stops the run and is not counted in Echecs.
    if (base::Error fini = ctx.Err()) return fin(fini);
    if (base::Is(err, store::ErrHeldBlock)) {
      ++r.Retenus;
    } else if (base::Is(err, store::ErrBlockNotFound)) {
      ++r.Absents;
    } else {
      ++r.Echecs;
    }
  }
  balayerOrphelins(ctx, retention, *plan, options, r);
  return fin(ctx.Err());
}

}  // namespace velmorfs::compaction
