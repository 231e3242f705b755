#pragma once

// Compaction of one mounted volume: the plan (which blocks the versions
// reach, sorted into those a retained version needs and those only expired
// versions reach), the run that deletes the second kind, and the sweep that
// has the store set aside blocks that no version reaches at all.
//
// The plan marks and deletes nothing; the run deletes one block per store
// call, waiting out the store's rate cap; the sweep abstains or stops with a
// motif word whenever a precondition fails or something changes under it,
// and never fails the run. None of them holds a volume lock across a store
// call. The volume must outlive the Compaction.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "compaction/address_set.h"
#include "inode/inode.h"
#include "store/store.h"
#include "versions/catalog.h"
#include "versions/limits.h"
#include "volume/published_trees.h"
#include "volume/volume.h"

namespace velmorfs::compaction {

struct markedSet;  // one set being marked (internal.h)

// Bytes per block in the run's figures (a sealed block).
inline constexpr int64_t kBytesPerBlock = 65'577;

struct PlanCompactage {
  int64_t Vivants = 0;       // distinct addresses marked from retained versions
  int64_t Recuperables = 0;  // marked from expired versions only
  int RacinesRetenues = 0;
  int RacinesExpirees = 0;
  base::TimePoint PremierEnregistrement{};  // the oldest superblock reached
  base::TimePoint DernierEnregistrement{};  // the head's
  bool ChaineComplete = false;
  base::Duration Duree{};

  // What the run and the sweep use; no wire format carries them.
  std::vector<store::Address> adresses;  // the reclaimable addresses
  // Every address marked, retained and expired alike; null: none known.
  std::shared_ptr<AddressSet> connus;
  base::Bytes tete;        // the head, when it did not move during the plan
  bool incomplet = false;  // the marking met a structure it does not follow
};

// Called with (superblocks walked, retained-set size + expired-set size).
using ProgressionPlan = std::function<void(int racines, int64_t marks)>;

struct ResultatCompactage {
  int64_t Supprimes = 0;    // expired blocks deleted
  int64_t Retenus = 0;      // refused by the store's retention
  int64_t Absents = 0;      // already gone from the store
  int64_t Echecs = 0;       // failed otherwise
  int64_t Suspensions = 0;  // waits on the store's rate cap
  int64_t OrphelinsListes = 0;
  int64_t Orphelins = 0;
  int64_t OrphelinsEpargnes = 0;
  std::string OrphelinsMotif;  // empty: the sweep ran to its end
  bool ListeLue = false;
  int64_t EnAttente = 0;
  base::TimePoint LiberableDes{};    // store clock
  base::TimePoint LiberableTout{};   // store clock
  base::Duration DecalageMagasin{};  // store clock minus local clock
  int RacinesParcourues = 0;
  int64_t BlocsMarques = 0;
  base::Duration Duree{};
};

struct OptionsCompactage {
  bool ForcerOrphelins = false;  // the sweep skips its quota precondition
  // Receives a copy of the result at each report, with the phase word:
  // "calcul", "versions", "suspendu", "liste" or "orphelins".
  std::function<void(std::string_view phase, ResultatCompactage r)> Progression;

  void signaler(std::string_view phase, const ResultatCompactage& r) const {
    if (Progression) Progression(phase, r);
  }
};

// What a run gives: no result when it refused before deleting anything
// (read-only, the plan failed, the chain is incomplete), else the result so
// far, with the context's error when it ended.
struct CompactionOutcome {
  std::optional<ResultatCompactage> Outcome;
  base::Error Err;
};

class Compaction {
 public:
  explicit Compaction(volume::Volume& vol, versions::Limits limits = {});

  // --- The plan (plan.cc) ---
  // The plan under the retention the daemon compacts with, without
  // progress reports.
  base::Result<PlanCompactage> PlanifierCompactage(const base::Context& ctx,
                                                   base::Duration retention) const;
  base::Result<PlanCompactage> planifier(const base::Context& ctx, base::Duration retention,
                                         const ProgressionPlan& progression) const;

  // --- The run (run.cc) ---
  // One run: plan, deletion of the expired blocks, orphan sweep.
  CompactionOutcome CompacterAvec(const base::Context& ctx, base::Duration retention,
                                  OptionsCompactage options) const;
  // How long the volume has been idle (0 while writes wait or run).
  base::Duration Inactivite() const;

 private:
  // --- Marking (marking.cc) ---
  base::Error marquerArbre(const base::Context& ctx, base::ByteView root, uint64_t generation,
                           markedSet& e) const;
  base::Error markPage(const base::Context& ctx, base::ByteView adresse, uint64_t generation,
                       markedSet& e) const;
  base::Error marquerInode(const base::Context& ctx, const inode::Inode& ino, uint64_t generation,
                           markedSet& e) const;
  base::Error marquerIndirection(const base::Context& ctx, const inode::Inode& ino,
                                 uint64_t generation, markedSet& e) const;
  base::Error marquerBlocIndirect(const base::Context& ctx, base::ByteView adresse,
                                  uint64_t generation, int niveau, markedSet& e) const;

  // --- The throttled store call (run.cc) ---
  // Runs `operation`, waiting 60 s, 300 s, then 900 s on the context's clock
  // after each rate cap, for as long as the context lives.
  base::Error supprimerSuivi(const base::Context& ctx, ResultatCompactage& r,
                             std::string_view phase, const OptionsCompactage& options,
                             const std::function<base::Error()>& operation) const;

  // --- The orphan sweep (sweep.cc) ---
  void balayerOrphelins(const base::Context& ctx, base::Duration retention,
                        const PlanCompactage& plan, const OptionsCompactage& options,
                        ResultatCompactage& r) const;
  // The pending-writes and head check: a motif, or none, with the error
  // that led to it.
  std::pair<std::string, base::Error> etatPourBalayage(base::ByteView expected) const;
  std::pair<std::string, base::Error> verifierHistorique(const base::Context& ctx,
                                                         base::TimePoint edge,
                                                         const AddressSet& connus) const;
  base::Error protegerJournal(AddressSet& connus) const;

  volume::Volume& vol_;
  volume::PublishedTrees trees_;
  versions::Catalog catalogue_;
};

}  // namespace velmorfs::compaction
