// The orphan sweep: the store lists every live block of the container; the
// ones no version reaches (outside the plan's known set) that arrived more
// than 7 days ago by the store's clock are set aside with a conditional
// deletion, once nothing can still need them. Any doubt ends the sweep with
// a motif word in the result; it never fails the run.

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "compaction/internal.h"
#include "store/errors.h"

namespace velmorfs::compaction {

namespace {

constexpr base::Duration kGrace = std::chrono::hours(24 * 7);
constexpr int kPageList = 10'000;
// Margin of 1% put on the size of the reachable blocks before it is compared with the quota.
constexpr double kTolerance = 1.01;
// Limit for a history that can be read back to a date and says whether it got there.
constexpr int kMaxHistorySince = 100'000;
// Limit for a history that gives only its latest roots; an answer this long counts as truncated.
constexpr int kMaxHistory = 10'000;
constexpr int64_t kOrphanProgress = 100;

// How the throttled deletion hands a motif back to the sweep.
struct abstentionBalayage {
  std::string motif;
  base::Error err;
};

base::Error abstention(std::string motif, base::Error err) {
  // The text is built before the motif is moved into the typed error below.
  std::string text = "balayage suspendu : " + motif;
  return base::MakeTypedError(std::move(text),
                              abstentionBalayage{std::move(motif), std::move(err)});
}

// False for an empty value as well as for one made of zeros.
bool hasNonZeroByte(base::ByteView b) {
  return std::ranges::any_of(b, [](uint8_t x) { return x != 0; });
}

// What the listing found.
struct liveList {
  std::vector<store::Address> candidats;  // past the grace period, in listing order
  // Unknown blocks still within the grace period; `earlier` and `later` mean something only when
  // this is above zero.
  int64_t enAttente = 0;
  base::TimePoint earlier{};
  base::TimePoint later{};
  base::TimePoint limit{};  // the store's first clock minus the grace period
  base::TimePoint h0{};     // the store's first clock
  base::TimePoint t0{};     // the local time it was taken
};

}  // namespace

// The checks that need no store call come first, then the quota and the head, then the listing.
// Deletions start only after the history, the journal and the head have been checked on top of
// that. Results go into `r`, also when the sweep stops early. The set behind plan.connus is
// changed: the journal's block is added to it.
void Compaction::balayerOrphelins(const base::Context& ctx, base::Duration retention,
                                  const PlanCompactage& plan, const OptionsCompactage& options,
                                  ResultatCompactage& r) const {
  const volume::Config& cfg = trees_.config();
  base::Clock& horloge = trees_.horloge();
  // Ends the sweep with a motif; one that comes with an error is logged.
  auto abstain = [&](std::string motif, const base::Error& err = {}) {
    if (err) base::Log("[velmorfsd] balayage des orphelins : {} : {}", motif, err.Text());
    r.OrphelinsMotif = std::move(motif);
  };

  auto* liveBlocks = dynamic_cast<store::BlocsVifsStore*>(cfg.Store);
  if (liveBlocks == nullptr) return abstain("liste-non-servie");
  // Without the full set of known addresses, blocks that a version still needs would look like
  // orphans.
  if (plan.tete.empty() || plan.connus == nullptr) return abstain("chaine-incomplete");
  if (plan.incomplet) return abstain("marquage-incomplet");
  if (cfg.Historique == nullptr) return abstain("sans-historique");
  // With no retention the edge of the history check would be the store's present time, and dated
  // roots published before it would all be passed over.
  if (retention <= base::Duration::zero()) return abstain("retention-nulle");
  if (!options.ForcerOrphelins) {
    if (cfg.Conteneur.empty()) return abstain("conteneur-inconnu");
    base::Result<store::Quota> q = cfg.Store->ReadQuota(ctx, cfg.Conteneur);
    if (!q) return abstain("quota-illisible", q.error());
    // Continues only if the store holds clearly more than the versions reach: 1000 live blocks
    // count as 1010, and the quota must exceed the size of 1010 blocks.
    if (static_cast<double>(plan.Vivants) * static_cast<double>(kBytesPerBlock) * kTolerance >=
        static_cast<double>(q->ConteneurVive)) {
      return abstain("sans-ecart");
    }
  }
  if (auto [motif, err] = etatPourBalayage(plan.tete); !motif.empty()) {
    return abstain(std::move(motif), err);
  }
  AddressSet& connus = *plan.connus;

  // The listing, page after page.
  options.signaler("liste", r);
  liveList l;
  base::Bytes curseur;
  for (bool premiere = true;; premiere = false) {
    if (base::Error err = ctx.Err()) return abstain("suppression-interrompue", err);
    store::PageBlocsVifs page;
    // Goes through the same helper as the deletions, so a rate cap during the listing is waited
    // out too.
    const base::Error err = supprimerSuivi(ctx, r, "liste", options, [&]() -> base::Error {
      VELMORFS_ASSIGN_OR_RETURN(page, liveBlocks->ListerBlocsVifs(ctx, curseur, kPageList));
      return {};
    });
    // These two answers are expected from some stores and give a motif without a log line; other
    // errors are logged.
    if (base::Is(err, store::ErrRefusedForDevice)) return abstain("reserve-au-gestionnaire");
    if (base::Is(err, store::ErrLiveBlocksNotServed)) return abstain("liste-non-servie");
    if (err) return abstain("liste-en-echec", err);
    // Both clocks are read once, on the first page, so every page is judged against the same
    // limit. The shift is store minus local: 10:00:05 against 10:00:00 gives +5 s.
    if (premiere) {
      l.h0 = page.Heure;
      l.t0 = horloge.Now();
      l.limit = page.Heure - kGrace;
      r.DecalageMagasin = page.Heure - l.t0;
    }
    r.OrphelinsListes += static_cast<int64_t>(page.Blocs.size());
    for (store::BlocVif& b : page.Blocs) {
      if (connus.Contains(b.Addr)) continue;
      // Strictly before the limit: a block that arrived exactly seven days ago still waits.
      if (b.Arrive < l.limit) {
        l.candidats.push_back(std::move(b.Addr));
        continue;
      }
      // The first waiting block sets both bounds, as their initial value is not an arrival time.
      if (l.enAttente == 0 || b.Arrive < l.earlier) l.earlier = b.Arrive;
      if (l.enAttente == 0 || b.Arrive > l.later) l.later = b.Arrive;
      ++l.enAttente;
    }
    if (page.Suite.empty()) break;
    // The cursor has to grow in byte order from page to page; a repeated or smaller one could keep
    // this loop going for ever.
    if (!std::ranges::lexicographical_compare(curseur, page.Suite)) {
      return abstain("liste-en-echec", base::NewError("curseur de la liste sans progression"));
    }
    curseur = std::move(page.Suite);
  }
  r.ListeLue = true;
  r.EnAttente = l.enAttente;
  if (l.enAttente > 0) {
    // With blocks that arrived 6 days and 1 day ago, the first can go in 1 day and the last in 6.
    r.LiberableDes = l.earlier + kGrace;
    r.LiberableTout = l.later + kGrace;
  }
  options.signaler("liste", r);
  if (l.candidats.empty()) return;

  if (auto [motif, err] = verifierHistorique(ctx, l.h0 - retention, connus); !motif.empty()) {
    return abstain(std::move(motif), err);
  }
  if (base::Error err = protegerJournal(connus)) return abstain("journal-illisible", err);
  // Checked a second time because writes or publications may have happened during the listing.
  if (auto [motif, err] = etatPourBalayage(plan.tete); !motif.empty()) {
    return abstain(std::move(motif), err);
  }

  // A stop after some orphans were set aside still has the quota re-read.
  auto arreter = [&](std::string motif, const base::Error& err) {
    abstain(std::move(motif), err);
    if (r.Orphelins > 0) trees_.apresLiberation();
  };
  options.signaler("orphelins", r);
  for (const store::Address& a : l.candidats) {
    // The set may have grown since the listing by the journal's block.
    if (connus.Contains(a)) continue;
    if (base::Error err = ctx.Err()) {
      abstain("suppression-interrompue", err);
      // Leaves the loop rather than the method, so orphans already set aside still get the summary
      // line and the quota re-read.
      break;
    }
    // Reports with 99 set aside, before the 100th deletion, then with 199 and so on.
    if (r.Orphelins % kOrphanProgress == kOrphanProgress - 1) {
      options.signaler("orphelins", r);
    }
    // The helper may call the lambda again after a wait; a changed count tells it that one took
    // place.
    const int64_t suspensions = r.Suspensions;
    const base::Error err = supprimerSuivi(ctx, r, "orphelins", options, [&]() -> base::Error {
      // After a rate-cap wait, what was true before the wait is checked
      // again.
      if (r.Suspensions != suspensions) {
        if (auto [motif, e] = etatPourBalayage(plan.tete); !motif.empty()) {
          return abstention(std::move(motif), std::move(e));
        }
      }
      // The store compares the arrival itself, so a block uploaded again since the listing is
      // refused instead of removed.
      return liveBlocks->SupprimerSiAvant(ctx, a, l.limit);
    });
    if (!err) {
      ++r.Orphelins;
      trees_.oublierCaches(a);
      continue;
    }
    if (const abstentionBalayage* ab = base::As<abstentionBalayage>(err)) {
      return arreter(ab->motif, ab->err);
    }
    if (base::Is(err, store::ErrBlockArrivedSince)) {
      ++r.OrphelinsEpargnes;
      ++r.EnAttente;
      // Estimates the store's present time as its first clock plus the local time elapsed since: 5
      // s after the listing began, the block can go at h0 + 5 s + 7 days. It arrived after the
      // listed ones, so it sets the earliest date only when there is none yet.
      const base::TimePoint freeable = l.h0 + (horloge.Now() - l.t0) + kGrace;
      if (r.LiberableDes == base::TimePoint{}) r.LiberableDes = freeable;
      if (freeable > r.LiberableTout) r.LiberableTout = freeable;
      continue;
    }
    // Already gone: neither counted nor a reason to stop.
    if (base::Is(err, store::ErrBlockNotFound)) continue;
    return arreter("suppression-interrompue", err);
  }
  if (r.Orphelins > 0) {
    base::Log("[velmorfsd] orphelins mis de cote : {} ({} epargnes, arrives depuis la liste)",
              r.Orphelins, r.OrphelinsEpargnes);
    trees_.apresLiberation();
  }
}

// An empty motif means that the sweep may go on. The mount must have no waiting writes and the
// plan's head, and the reference, read anew, must name that same head; the second reading catches
// a publication by another device.
std::pair<std::string, base::Error> Compaction::etatPourBalayage(base::ByteView expected) const {
  auto [enAttente, tete] = trees_.writesAndHead();
  if (enAttente) return {"ecritures-en-attente", {}};
  if (!std::ranges::equal(tete, expected)) return {"tete-changee", {}};
  base::Result<commit::RootValue> root = trees_.config().Ref->Read();
  if (!root) return {"tete-changee", root.error()};
  if (!std::ranges::equal(root->Addr, expected)) return {"tete-changee", {}};
  return {};
}

// Looks for a published root that the plan does not know. Such a root may lead to blocks that the
// listing took for orphans, so one is enough to stop the sweep.
std::pair<std::string, base::Error> Compaction::verifierHistorique(const base::Context& ctx,
                                                                   base::TimePoint edge,
                                                                   const AddressSet& connus) const {
  volume::Historique* history = trees_.config().Historique;
  std::vector<store::RacineConsignee> racines;
  if (auto* depuis = dynamic_cast<volume::HistoriqueDepuis*>(history)) {
    base::Result<volume::HistoriqueDepuis::Racines> lu =
        depuis->RacinesDepuis(ctx, edge, kMaxHistorySince);
    if (!lu) return {"historique-illisible", lu.error()};
    // An answer that does not reach the edge could hide an unknown root, so it counts as
    // unreadable.
    if (!lu->complete) {
      return {"historique-illisible",
              base::Errorf("historique non lu jusqu au bord de la fenetre ({} racines)",
                           lu->racines.size())};
    }
    racines = std::move(lu->racines);
  } else {
    base::Result<std::vector<store::RacineConsignee>> lu = history->Racines(ctx, kMaxHistory);
    if (!lu) return {"historique-illisible", lu.error()};
    if (lu->size() >= static_cast<size_t>(kMaxHistory)) {
      return {"historique-illisible",
              base::Errorf("historique peut-etre tronque ({} racines)", lu->size())};
    }
    racines = std::move(*lu);
  }
  for (const store::RacineConsignee& e : racines) {
    if (connus.Contains(e.Valeur)) continue;
    // Older than the retention window, or exactly at its edge: ignored. A root without a date
    // cannot be placed and is treated as recent.
    if (e.PublieLe > base::TimePoint{} && e.PublieLe <= edge) continue;
    base::Log(
        "[velmorfsd] balayage des orphelins suspendu : racine publiee (sequence {}) hors de la "
        "chaine",
        e.Sequence);
    return {"racine-hors-chaine", {}};
  }
  return {};
}

base::Error Compaction::protegerJournal(AddressSet& connus) const {
  volume::JournalRef* journal = trees_.config().JournalRef;
  if (journal == nullptr) return {};
  base::Result<store::RefValue> v = journal->Read();
  // No reference means no journal block to protect; any other failure stops the sweep.
  if (!v) return base::Is(v.error(), store::ErrReferenceNotFound) ? base::Error{} : v.error();
  if (hasNonZeroByte(v->Value) && AddressSet::Admissible(v->Value)) connus.Add(v->Value);
  return {};
}

}  // namespace velmorfs::compaction
