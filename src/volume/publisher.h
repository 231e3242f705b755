#pragma once

// Publication driving (bodies in publication.cc, durability.cc,
// nodeid_batches.cc and pruning.cc): when the recorded changes are
// published, how one publication runs through the publication protocol
// (rebased over what others published), the intent journal written when
// it fails, durability points, the NodeID batches reserved by publishing,
// and the pruning of the write queue before a publication. Its entry
// points take the engine's write lock; the rest runs under it. It owns
// the state it drives (the journal, the pending root, the batch), under
// that lock: the engine's mutation steps and the work with other devices
// reach it through the accessors below.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "inode/table.h"
#include "volume/formatter.h"
#include "volume/rebase_session.h"
#include "volume/trace.h"

namespace velmorfs::volume {

class engine;
struct Unpublished;

// The publication-driving state at one instant (a test hook's answer).
struct publicationSnapshot {
  size_t records = 0;       // records of the in-memory journal
  base::Bytes baseJournal;  // its base root
  uint64_t journalSeq = 0;
  bool journalAJour = false;
  bool walNonPublie = false;
  base::Bytes racineEnAttente;
  std::set<uint64_t> nonDurables;
  base::Bytes racineSeqConnue;
  uint64_t seqConnue = 0;
  base::TimePoint dernierCommit{};
  uint64_t lotProchain = 0;
  uint64_t lotFin = 0;
  uint64_t nextNodeID = 0;  // 0: not mounted
  bool subscriber = false;  // a wake-up subscription is open
  std::pair<base::Bytes, uint64_t> racineConnue() const { return {racineSeqConnue, seqConnue}; }
};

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
  Unpublished UnpublishedState();

  // The reason to publish now, looking `advance` ahead; empty: none.
  std::string raisonPublication(base::Duration advance) const VELMORFS_REQUIRES(e_.writeLock());
  base::Error publierOuJournaliser(const base::Context& ctx, formatter& f)
      VELMORFS_REQUIRES(e_.writeLock());
  base::Error commiter(const base::Context& ctx, formatter& f) VELMORFS_REQUIRES(e_.writeLock());
  base::Result<base::Bytes> signerSuperbloc(base::ByteView signedBytes)
      VELMORFS_REQUIRES(e_.writeLock());
  base::Error ecrireJournal(const base::Context& ctx, formatter& f, commit::Journal& j)
      VELMORFS_REQUIRES(e_.writeLock());
  // The stored journal equals the in-memory one: every change is durable.
  void marquerJournalAJour() VELMORFS_REQUIRES(e_.writeLock());
  base::Error flushVerrouille(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  base::Result<uint64_t> allouerNodeID(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // For a rebase inside a publication: never reserves
  // (ErrRebaseBatchExhausted when the batch is used up).
  base::Result<uint64_t> prendreNodeIDReserve() VELMORFS_REQUIRES(e_.writeLock());
  base::Error reserverLot(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // The publication's pruning hook: sets aside every queued structure
  // block that the tree at `root` does not reach; gives up (nothing set
  // aside) on anything it cannot read or understand.
  void elaguerFile(const base::Context& ctx, formatter& f, base::ByteView root)
      VELMORFS_REQUIRES(e_.writeLock());

  // The state it drives, for the engine's mutation steps, the work with
  // other devices and the tests (the fields below say what each holds).
  base::Bytes& racineSeqConnue() VELMORFS_REQUIRES(e_.writeLock()) { return racineSeqConnue_; }
  uint64_t& seqConnue() VELMORFS_REQUIRES(e_.writeLock()) { return seqConnue_; }
  traceCounters& traces() VELMORFS_REQUIRES(e_.writeLock()) { return traces_; }
  commit::Journal& journal() VELMORFS_REQUIRES(e_.writeLock()) { return journal_; }
  uint64_t& journalSeq() VELMORFS_REQUIRES(e_.writeLock()) { return journalSeq_; }
  base::TimePoint& dernierCommit() VELMORFS_REQUIRES(e_.writeLock()) { return dernierCommit_; }
  base::Bytes& racineEnAttente() VELMORFS_REQUIRES(e_.writeLock()) { return racineEnAttente_; }
  const base::Bytes& racineEnAttente() const VELMORFS_REQUIRES(e_.writeLock()) {
    return racineEnAttente_;
  }
  using pageMap = std::map<uint64_t, std::shared_ptr<const inode::Page>>;
  pageMap& waitingPages() VELMORFS_REQUIRES(e_.writeLock()) { return waitingPages_; }
  const pageMap& waitingPages() const VELMORFS_REQUIRES(e_.writeLock()) { return waitingPages_; }
  uint64_t& lastWaitingPage() VELMORFS_REQUIRES(e_.writeLock()) { return lastWaitingPage_; }
  bool& journalAJour() VELMORFS_REQUIRES(e_.writeLock()) { return journalAJour_; }
  std::set<uint64_t>& nonDurables() VELMORFS_REQUIRES(e_.writeLock()) { return nonDurables_; }
  base::TimePoint& derniereEcriture() VELMORFS_REQUIRES(e_.writeLock()) {
    return derniereEcriture_;
  }
  bool& walNonPublie() VELMORFS_REQUIRES(e_.writeLock()) { return walNonPublie_; }
  std::map<std::string, int64_t>& avisAdoptes() VELMORFS_REQUIRES(e_.writeLock()) {
    return avisAdoptes_;
  }
  std::atomic<int32_t>& nombreARendre() { return nombreARendre_; }
  uint64_t& lotProchain() VELMORFS_REQUIRES(e_.writeLock()) { return lotProchain_; }
  uint64_t& lotFin() VELMORFS_REQUIRES(e_.writeLock()) { return lotFin_; }

 private:
  struct outcomeTentative {
    base::Result<commit::Result> res;
    std::unique_ptr<sessionRebasage> session;  // null when none was made
  };
  outcomeTentative commiterUneFois(const base::Context& ctx, formatter& f)
      VELMORFS_REQUIRES(e_.writeLock());
  void adopter(sessionRebasage& s, const formatter& f) VELMORFS_REQUIRES(e_.writeLock());
  // After a publication attempt that succeeded (r): its traces, and the
  // analysis of what others published before it, queued.
  void notePublished(const base::Context& ctx, const commit::Result& r, const base::Bytes& previous)
      VELMORFS_REQUIRES(e_.writeLock());
  // Installs what r published as the current state: nothing pending stays,
  // the notices of the session s are given, the reload hook (after a
  // rebase, from the root `old`) and the other devices are told.
  void installPublished(const base::Context& ctx, const commit::Result& r, sessionRebasage& s,
                        base::ByteView old) VELMORFS_REQUIRES(e_.writeLock());
  // The publication context over writer f (which must outlive it).
  commit::Context contexteCommit(const base::Context& ctx, formatter& f, commit::Journal* j)
      VELMORFS_REQUIRES(e_.writeLock());
  std::optional<commit::Superblock> superblocConnu() const VELMORFS_REQUIRES(e_.writeLock());
  base::Error poserJournal(const base::Context& ctx, formatter& f, base::ByteView serialised)
      VELMORFS_REQUIRES(e_.writeLock());
  void resynchroniserJournal(base::ByteView adresse) VELMORFS_REQUIRES(e_.writeLock());
  void regarnirLot(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // Address (as text) -> class of every queued block a walk may reach, and
  // the ones it reached.
  using candidateQueue = std::unordered_map<std::string, uint8_t>;
  using reachedQueue = std::unordered_set<std::string>;
  // Marks what the inode at `adresse` reaches; false: give up.
  bool atteindreSousInode(const base::Context& ctx, const candidateQueue& candidats,
                          reachedQueue& reached, base::ByteView adresse, uint64_t generation)
      VELMORFS_REQUIRES(e_.writeLock());
  bool atteindreIndirect(const base::Context& ctx, const candidateQueue& candidats,
                         reachedQueue& reached, base::ByteView adresse, int niveau,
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

  // The root-reference value whose store sequence is known, and that
  // sequence; empty: unknown.
  base::Bytes racineSeqConnue_ VELMORFS_GUARDED_BY(e_.writeLock());
  uint64_t seqConnue_ VELMORFS_GUARDED_BY(e_.writeLock()) = 0;
  traceCounters traces_ VELMORFS_GUARDED_BY(e_.writeLock());
  // The in-memory intent journal, the sequence of this device's journal
  // reference (0: none) and the last publication.
  commit::Journal journal_ VELMORFS_GUARDED_BY(e_.writeLock());
  uint64_t journalSeq_ VELMORFS_GUARDED_BY(e_.writeLock()) = 0;
  base::TimePoint dernierCommit_ VELMORFS_GUARDED_BY(e_.writeLock()){};
  // The root with every pending change (empty: none).
  base::Bytes racineEnAttente_ VELMORFS_GUARDED_BY(e_.writeLock());
  // The inode-table pages written since the pending root was last sealed,
  // by number (the engine's sealWaitingPages), and the last number given.
  pageMap waitingPages_ VELMORFS_GUARDED_BY(e_.writeLock());
  uint64_t lastWaitingPage_ VELMORFS_GUARDED_BY(e_.writeLock()) = 0;
  // Whether the stored journal block equals the in-memory journal, the
  // NodeIDs changed since the last durable point, the last recorded change
  // (only with a journal reference), whether a journal block was stored
  // since the last publication, and the conflict counts of proposals
  // adopted after failed publications.
  bool journalAJour_ VELMORFS_GUARDED_BY(e_.writeLock()) = false;
  std::set<uint64_t> nonDurables_ VELMORFS_GUARDED_BY(e_.writeLock());
  base::TimePoint derniereEcriture_ VELMORFS_GUARDED_BY(e_.writeLock()){};
  bool walNonPublie_ VELMORFS_GUARDED_BY(e_.writeLock()) = false;
  std::map<std::string, int64_t> avisAdoptes_ VELMORFS_GUARDED_BY(e_.writeLock());
  // Takes waiting for a publication before they are handed back (atomic:
  // the leases read it without the write lock).
  std::atomic<int32_t> nombreARendre_{0};
  // The reserved NodeID batch [lotProchain, lotFin); lotFin 0: none since
  // mount.
  uint64_t lotProchain_ VELMORFS_GUARDED_BY(e_.writeLock()) = 0;
  uint64_t lotFin_ VELMORFS_GUARDED_BY(e_.writeLock()) = 0;
};

}  // namespace velmorfs::volume
