#pragma once

// Publication driving (bodies in publication.cc, durability.cc,
// nodeid_batches.cc and pruning.cc): when the recorded changes are
// published, how one publication runs through the publication protocol
// (rebased over what others published), the intent journal written when
// it fails, durability points, the NodeID batches reserved by publishing,
// and the pruning of the write queue before a publication. Its entry
// points take the engine's write lock; the rest runs under it. The state
// it drives (the journal, the pending root, the batch) is the engine's,
// under that lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "commit/commit.h"
#include "commit/journal.h"
#include "commit/superblock.h"
#include "volume/formatter.h"
#include "volume/rebase_session.h"

namespace velmorfs::volume {

class engine;
struct NonPublie;

class publisher {
 public:
  explicit publisher(engine& e) : e_(e) {}
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;

  // Volume's services (volume.h says what each does).
  base::Error RendreDurable(const base::Context& ctx);
  bool NonDurable(const std::vector<uint64_t>& nodeIDs);
  base::Error Flush(const base::Context& ctx);
  base::Error FlushPeriodique(const base::Context& ctx);
  base::Error Fermer(const base::Context& ctx);
  bool EnAttente(const std::vector<uint64_t>& nodeIDs);
  NonPublie EtatNonPublie();

  // The reason to publish now, looking `avance` ahead; empty: none.
  std::string raisonPublication(base::Duration avance) const VELMORFS_REQUIRES(e_.writeLock());
  base::Error publierOuJournaliser(const base::Context& ctx, formatter& f)
      VELMORFS_REQUIRES(e_.writeLock());
  base::Error commiter(const base::Context& ctx, formatter& f) VELMORFS_REQUIRES(e_.writeLock());
  base::Result<base::Bytes> signerSuperbloc(base::ByteView signe) VELMORFS_REQUIRES(e_.writeLock());
  base::Error ecrireJournal(const base::Context& ctx, formatter& f, commit::Journal& j)
      VELMORFS_REQUIRES(e_.writeLock());
  // The stored journal equals the in-memory one: every change is durable.
  void marquerJournalAJour() VELMORFS_REQUIRES(e_.writeLock());
  base::Error flushVerrouille(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  base::Result<uint64_t> allouerNodeID(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // For a rebase inside a publication: never reserves
  // (ErrLotEpuiseRebasage when the batch is used up).
  base::Result<uint64_t> prendreNodeIDReserve() VELMORFS_REQUIRES(e_.writeLock());
  base::Error reserverLot(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // The publication's pruning hook: sets aside every queued structure
  // block that the tree at `racine` does not reach; gives up (nothing set
  // aside) on anything it cannot read or understand.
  void elaguerFile(const base::Context& ctx, formatter& f, base::ByteView racine)
      VELMORFS_REQUIRES(e_.writeLock());

 private:
  struct issueTentative {
    base::Result<commit::Result> res;
    std::unique_ptr<sessionRebasage> session;  // null when none was made
  };
  issueTentative commiterUneFois(const base::Context& ctx, formatter& f)
      VELMORFS_REQUIRES(e_.writeLock());
  void adopter(sessionRebasage& s, const formatter& f) VELMORFS_REQUIRES(e_.writeLock());
  // The publication context over writer f (which must outlive it).
  commit::Context contexteCommit(const base::Context& ctx, formatter& f, commit::Journal* j)
      VELMORFS_REQUIRES(e_.writeLock());
  std::optional<commit::Superblock> superblocConnu() const VELMORFS_REQUIRES(e_.writeLock());
  base::Error poserJournal(const base::Context& ctx, formatter& f, base::ByteView serialise)
      VELMORFS_REQUIRES(e_.writeLock());
  void resynchroniserJournal(base::ByteView adresse) VELMORFS_REQUIRES(e_.writeLock());
  void regarnirLot(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // Address (as text) -> class of every queued block a walk may reach, and
  // the ones it reached.
  using candidatsFile = std::unordered_map<std::string, uint8_t>;
  using atteintsFile = std::unordered_set<std::string>;
  // Marks what the inode at `adresse` reaches; false: give up.
  bool atteindreSousInode(const base::Context& ctx, const candidatsFile& candidats,
                          atteintsFile& atteints, base::ByteView adresse, uint64_t generation)
      VELMORFS_REQUIRES(e_.writeLock());
  bool atteindreIndirect(const base::Context& ctx, const candidatsFile& candidats,
                         atteintsFile& atteints, base::ByteView adresse, int niveau,
                         uint64_t generation) VELMORFS_REQUIRES(e_.writeLock());
  base::Error durableVerrouille(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // Whether a durability point publishes rather than writes the journal.
  bool publierPourDurabilite() const VELMORFS_REQUIRES(e_.writeLock());
  // Uploads what the journal needs, stores it and swaps the journal
  // reference.
  base::Error ecrireJournalSelectif(const base::Context& ctx, formatter& f)
      VELMORFS_REQUIRES(e_.writeLock());
  base::Error envoyerPourJournal(const base::Context& ctx, formatter& f)
      VELMORFS_REQUIRES(e_.writeLock());

  engine& e_;
};

}  // namespace velmorfs::volume
