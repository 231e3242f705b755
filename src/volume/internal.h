#pragma once

// The volume's engine: the state behind `Volume` (volume.h) and the helpers
// its operations run on. Only the volume package's own files and its tests
// include this header; packages above reach the volume through volume.h,
// PublishedTrees and RestoreAccess.
//
// Locks, in order (a lock is taken only while holding locks above it):
//   1. muWrite: every mutation, flush, durability point, publication,
//      reload, NodeID reservation and journal replay, for its whole length.
//      Reads of the tree never take it. It guards the state the publisher
//      (publisher.h) and deviceSync (device_sync.h) own.
//   2. The history cache's lock (superblockReader's histoMu), held across
//      its store read; its holder then takes muState through etat.
//   3. muState (readers-writer), inside etat and poserEtat only (poserEtat
//      takes the allocator's lock inside it); or the write queue's lock.
//      muBaux (the leases') and muTemoins (the witnesses') come after
//      muWrite, never one inside the other.
//   4. Leaves: each cache's lock, the queue's, muAvis (noticeBoard),
//      orphelinsMu and tachesMu (backgroundWork), distantMu (the remote
//      analysis), the directories' index keys', the quota tracker's,
//      muEcartes (the epochs'), the write turns', the writes waiting their
//      turn (sealingAhead), the block workers' and the read-ahead's.
//      Nothing is taken
//      and nothing is called while a leaf is held, and no store call is
//      made under the queue's lock.
//
// The write queue's batch tasks (write_queue.h) call the store, then take
// the queue's lock and, outside it, the quota tracker's; they never take
// muWrite, since a writer holding muWrite waits for them at the queue's
// threshold, and every send, durability point, abandonment and Close
// waits for them to end.
//
// Background work runs on tasks the volume owns: Close stops and joins
// them, and they capture the volume by plain pointer (never by shared_ptr),
// so that the last owner never drops it from one of its own tasks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/combiner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "commit/journal.h"
#include "commit/superblock.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "namespace/directory.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "store/store.h"
#include "volume/background_work.h"
#include "volume/bail.h"
#include "volume/block_workers.h"
#include "volume/cache.h"
#include "volume/config.h"
#include "volume/deferred_directories.h"
#include "volume/deferred_inodes.h"
#include "volume/device_sync.h"
#include "volume/directory_index_keys.h"
#include "volume/directory_merge.h"
#include "volume/file_contents.h"
#include "volume/formatter.h"
#include "volume/namespace_ops.h"
#include "volume/notice_board.h"
#include "volume/observer.h"
#include "volume/parsed_blocks.h"
#include "volume/publisher.h"
#include "volume/quota.h"
#include "volume/read_ahead.h"
#include "volume/rebase_session.h"
#include "volume/replay_chain.h"
#include "volume/sealing_ahead.h"
#include "volume/superblock_reader.h"
#include "volume/trace.h"
#include "volume/tree_reader.h"
#include "volume/volume.h"
#include "volume/witnesses.h"
#include "volume/write_epochs.h"
#include "volume/write_queue.h"

namespace velmorfs::volume {

class remoteAnalysis;

class engine {
 public:
  // An engine over `cfg` with empty caches and queue and no current
  // superblock; the mount reads the root into it.
  engine(Config cfg, const Options& options);
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;
  ~engine();

  // --- The services `Volume` forwards here (volume.h says what each does)
  uint64_t Generation() const;

  base::Error Close(const base::Context& ctx);

  void TracerCache();

  void SurRechargement(OnReloadFunc hook);

  // The other lease, take and witness services go straight to baux and
  // temoins; these two add to what the collaborator does.
  void RendreApresPublication(const base::Context& ctx, uint64_t nodeID);
  base::Result<bool> SaisirTemoinExistant(const base::Context& ctx, uint64_t parent,
                                          std::string_view nom);

  base::Error RafraichirQuota(const base::Context& ctx);
  void EntretenirQuota(const base::Context& ctx);

  // --- Test hooks ---
  // Runs fn(*this) with the write lock held and gives what it gives.
  template <class F>
  decltype(auto) withWriteLock(F&& fn) {
    std::scoped_lock lock(muWrite);
    return std::forward<F>(fn)(*this);
  }

  // The publication-driving state at one instant, read under the write lock.
  using publicationSnapshot = volume::publicationSnapshot;
  publicationSnapshot publicationState();

  // --- Collaborators (each locks itself; the fields below say where) ---
  const Config& cfg() const { return cfg_; }
  base::Clock& horloge() const { return horloge_; }
  // The write lock, for the package's classes that work under it.
  std::mutex& writeLock() { return muWrite; }
  superblockReader& superblockReads() { return superblockReads_; }
  treeReader& tree() { return tree_; }
  namespaceOps& names() { return names_; }
  fileContents& files() { return files_; }
  deviceSync& sync() { return sync_; }
  publisher& pub() { return pub_; }
  // Runs the writes that wait for the write lock, a turn at a time.
  base::Combiner& writeTurns() { return writeTurns_; }
  cacheStructure& structure() const { return *structure_; }
  cacheInodes& enAttente() const { return *enAttente_; }
  parsedBlocks& parsedCache() { return parsedCache_; }
  directoryIndexKeys& dirIndexKeys() { return dirIndexKeys_; }
  deferredDirectories& deferred() const { return *deferred_; }
  deferredInodes& keptInodes() { return keptInodes_; }
  fileEcriture& fileBlocs() const { return *fileBlocs_; }
  blockWorkers& workers() { return workers_; }
  // The writes waiting for the write lock whose blocks a writer seals with
  // its own.
  sealingAhead& sealAhead() { return sealAhead_; }
  readAhead& readAheadWindow() { return readAheadWindow_; }
  espaceQuota& espace() { return espace_; }
  const espaceQuota& espace() const { return espace_; }
  nodeLeases& baux() { return baux_; }
  lockWitnesses& temoins() { return temoins_; }
  epochTables& ecartes() { return ecartes_; }
  const epochTables& ecartes() const { return ecartes_; }
  remoteAnalysis& remote() { return *remote_; }
  noticeBoard& notices() { return notices_; }
  const noticeBoard& notices() const { return notices_; }
  backgroundWork& background() { return background_; }
  // The NodeID allocator (null: not mounted); muWrite held.
  inode::Allocator* allocator() const VELMORFS_REQUIRES(muWrite) { return allocator_.get(); }

  // --- Current state (muState) ---
  // The current superblock (null: not mounted) and its address.
  std::pair<std::shared_ptr<const commit::Superblock>, base::Bytes> etat() const;
  // Whether another state was installed since `sb` was taken.
  bool replacedState(const std::shared_ptr<const commit::Superblock>& sb) const;
  // Installs a new current state and raises the allocator to its
  // NextNodeID (the mount's first state makes the allocator); called with
  // muWrite held, but for the mount's first.
  void poserEtat(std::shared_ptr<const commit::Superblock> sb, base::ByteView addr);

  // The block writer of the current tree over the write queue.
  base::Result<formatter> currentFormatter();

  // Removes a deleted block from every cache.
  void oublierCaches(base::ByteView adresse);

  // --- The common steps of every mutation (creation.cc). A mutation, with
  // muWrite held, calls startMutation first, reads the nodes it changes
  // from m.root with m.generation (inodeOf), writes its new blocks through
  // a formatter of m.generation (currentFormatter), and ends with
  // commitFrom. ---
  using mutationState = volume::mutationState;
  // Settles a space refusal recorded by the write queue (its result
  // ignored), then refuses while read-only (ErrReadOnly).
  base::Error preambleMutation(const base::Context& ctx);
  // The state a mutation works on; ErrNotMounted when not mounted.
  base::Result<mutationState> readMutationState() const;
  // preambleMutation, then readMutationState.
  base::Result<mutationState> startMutation(const base::Context& ctx);
  // The pending inode-table root, else the current superblock's; empty
  // when not mounted. muWrite held.
  base::Bytes racineCourante() const VELMORFS_REQUIRES(muWrite);
  // The recording step every mutation ends with (muWrite held): the
  // changes (NodeID -> new inode address, RemovedMarker() for a removal)
  // become one journal record, `root` (the table with the changes in it)
  // becomes the pending root, the addresses go into the pending-inode cache
  // with f's generation, and a publication runs when a threshold is due (at
  // once without a journal reference). A failed publication is returned
  // although the change stays recorded.
  base::Error commitFrom(const base::Context& ctx, formatter& f, base::ByteView root,
                         const commit::Writes& changes) VELMORFS_REQUIRES(muWrite);
  // commitFrom in its two halves: the record (journal, pending root,
  // pending-inode cache), then the publication when a threshold is due.
  base::Error recordChanges(formatter& f, base::ByteView root, const commit::Writes& changes)
      VELMORFS_REQUIRES(muWrite);
  base::Error publishIfDue(const base::Context& ctx, formatter& f) VELMORFS_REQUIRES(muWrite);

  // --- Directories sealed later (deferred_sealing.cc); muWrite held ---
  // A new name for a parent that waits in memory (deferred_directories.h),
  // checked before anything is recorded.
  struct deferredInsert {
    std::unique_ptr<deferredDirectories::directory> fresh;  // null: the parent waits already
    namespace_::IndexKey key{};
    size_t slotSize = 0;  // the new slot's size on store
  };
  // The parent's change when it can wait; nullopt when the directory must
  // be written at once instead (a block that would overflow or is full,
  // another key generation, a directory that cannot be read): the eager
  // path then gives the same result and errors as before.
  base::Result<std::optional<deferredInsert>> prepareDeferredInsert(const base::Context& ctx,
                                                                    formatter& f,
                                                                    const inode::Inode& dir,
                                                                    std::string_view nom)
      VELMORFS_REQUIRES(muWrite);
  // Adds the name to the waiting parent and points the pending-inode cache
  // at its provisional inode; cannot fail.
  void applyDeferredInsert(formatter& f, const inode::Inode& dir, uint64_t nodeID,
                           std::string_view nom, inode::Type type, deferredInsert plan)
      VELMORFS_REQUIRES(muWrite);
  // Seals the waiting directory's three blocks, records its inode in the
  // journal and the pending-inode cache. Nothing when it does not wait.
  base::Error sealDeferredDirectory(const base::Context& ctx, uint64_t dir)
      VELMORFS_REQUIRES(muWrite);
  // Seals every waiting directory, in NodeID order: before the journal
  // leaves memory (a publication, a durability point, a journal write) and
  // before any change other than a creation reads a directory.
  base::Error sealDeferred(const base::Context& ctx) VELMORFS_REQUIRES(muWrite);
  // Gives every provisional address of a kept inode that the journal holds
  // a real one: the kept inodes still recorded are sealed together, a
  // removal recorded since stands as it is (deferred_inodes.h). Part of
  // sealDeferred.
  base::Error sealKeptInodes(const base::Context& ctx) VELMORFS_REQUIRES(muWrite);
  // Seals the indirect blocks the kept inode of nodeID names in memory,
  // children first, and points the kept inode at the sealed trees; nothing
  // when it names none. Before the inode is sealed, and before a change
  // other than a write copies it.
  base::Error sealKeptIndirect(const base::Context& ctx, uint64_t nodeID)
      VELMORFS_REQUIRES(muWrite);
  // A file's new inode, kept in memory instead of sealed until something
  // needs it sealed (deferred_inodes.h); gives its provisional address. It
  // is readable once recordChanges has recorded that address.
  store::Address keepFileInode(const formatter& f, inode::Inode ino) VELMORFS_REQUIRES(muWrite);
  // The pages a creation's insertion writes into the inode table are kept
  // in memory under provisional addresses (waitingPages) and sealed once,
  // by the publication that needs the pending root: each page then
  // becomes one sealed block however many creations changed it.
  base::Result<std::shared_ptr<const inode::Page>> waitingPage(uint64_t n) const
      VELMORFS_REQUIRES(muWrite);
  // Drops the kept pages the pending root no longer reaches.
  void dropUnreachablePages() VELMORFS_REQUIRES(muWrite);
  // Seals the kept pages the pending root reaches, children first, and
  // points the pending root at the sealed tree.
  base::Error sealWaitingPages(const base::Context& ctx) VELMORFS_REQUIRES(muWrite);

  // --- Space refusals and abandonment (space.cc); muWrite held ---
  // The soft check before writing `longueur` bytes at `offset`: refuses
  // with ErrSoftLimit when the quota estimate says they cannot fit.
  base::Error verifierPlace(uint64_t offset, int64_t longueur) VELMORFS_REQUIRES(muWrite);
  // Settles a space refusal recorded by the write queue: with changes
  // pending, abandons them and fails with ErrAbandonNoSpace over the
  // refusal; otherwise succeeds.
  base::Error solderRefus(const base::Context& ctx) VELMORFS_REQUIRES(muWrite);
  // Abandons the pending changes for `refus`, goes read-only when a stored
  // journal would be lost, and notifies.
  void traiterRefus(const base::Context& ctx, const base::Error& refus) VELMORFS_REQUIRES(muWrite);
  // Returns to the published version; gives the number of regular files
  // whose changes were dropped. Never fails.
  int64_t abandonnerEnAttente(const base::Context& ctx, const base::Error& cause)
      VELMORFS_REQUIRES(muWrite);
  // For a mutation that met a store space refusal: settles it and, when
  // that abandoned pending changes, runs `reessai` once on the emptied
  // state.
  base::Error reessayerApresRefus(const base::Context& ctx, const base::Error& err,
                                  const std::function<base::Error()>& reessai)
      VELMORFS_REQUIRES(muWrite);
  // Logs a quota notice and hands it to the observer (never held).
  void emettreAvisQuota(const AvisQuota& avis) VELMORFS_REQUIRES(muWrite);

  // --- Deletion of abandoned uploads (abandoned_uploads.cc) ---
  // With muWrite held, before the queue and the journal are reset: starts
  // the background deletion of the data blocks uploaded since the last
  // publication, when nothing else can name them.
  void apresAbandon() VELMORFS_REQUIRES(muWrite);
  void supprimerAbandonnes(const base::Context& ctx, const std::vector<store::Address>& blocs);
  // Whether this device manages the container: its last quota reading
  // carried the account's figures.
  bool estGestionnaireConnu() const;
  // Space was freed: re-read the quota at the next upkeep.
  void apresLiberation();

 private:
  // --- Fields, in acquisition order ---
  const Config cfg_;
  base::Clock& horloge_;

  std::mutex muWrite;  // 1: the outer lock
  // Runs the writes that wait for muWrite on the thread that holds it, a
  // turn at a time (its own lock, a leaf).
  base::Combiner writeTurns_;
  // 3: guards superblock_, superblockAddr_ and allocator_.
  mutable std::shared_mutex muState;
  // null: not mounted
  std::shared_ptr<const commit::Superblock> superblock_ VELMORFS_GUARDED_BY(muState);
  base::Bytes superblockAddr_ VELMORFS_GUARDED_BY(muState);
  // Next free NodeID; replaced under muState (with muWrite held), read
  // with muWrite held.
  std::unique_ptr<inode::Allocator> allocator_;

  // The quota tracker, told of every upload by the write queue.
  espaceQuota espace_{[this] { return horloge_.Now(); }};

  // Caches (each locks itself) and the write queue, which uses the
  // structure cache.
  std::unique_ptr<cacheStructure> structure_;
  // Superblocks and the store's history (its history lock is 2 in the
  // order above, the superblock cache's a leaf).
  superblockReader superblockReads_;
  std::unique_ptr<cacheInodes> enAttente_;
  // Parsed table pages and directory blocks, each given only for the
  // plaintext it was parsed from (its own lock, a leaf).
  parsedBlocks parsedCache_;
  // Directories' index keys, by key generation and NodeID (its own lock, a
  // leaf).
  directoryIndexKeys dirIndexKeys_;
  // Directories changed by creations and not sealed yet (its own lock, a
  // leaf); read through their provisional addresses like queued blocks.
  std::unique_ptr<deferredDirectories> deferred_;
  // Files' inodes changed and not sealed yet (its own lock, a leaf); read
  // through their provisional addresses like the waiting directories.
  deferredInodes keptInodes_;
  std::unique_ptr<fileEcriture> fileBlocs_;
  // Workers that seal and address the blocks of one write, or fetch and
  // open those of one read, side by side (its own lock, a leaf).
  blockWorkers workers_;
  // Writes waiting their turn, for the writer at work to seal their blocks
  // with its own (its own lock, a leaf).
  sealingAhead sealAhead_;
  // What a sequential reader will want next, fetched on those workers (its
  // own lock, a leaf).
  readAhead readAheadWindow_;

  // Reads of the tree, the namespace operations and file contents, over
  // the state above (no state of their own).
  treeReader tree_{*this};
  namespaceOps names_{*this};
  fileContents files_{*this};
  // The work with other devices (the wake-up subscription, the journal
  // replay's state, the reload hook) and publication driving (the journal,
  // the pending root, the NodeID batch): their state under muWrite.
  deviceSync sync_{*this};
  publisher pub_{*this};

  // Leases between devices on the nodes (muBaux inside, after muWrite).
  nodeLeases baux_{horloge_, pub_.nombreARendre()};
  // Lock-file witnesses (muTemoins inside, never with muBaux).
  lockWitnesses temoins_{
      baux_, [this](const base::Context& ctx, uint64_t dir) { return tree_.Readdir(ctx, dir); },
      [this](const base::Context& ctx, uint64_t dir, std::string_view nom) {
        return tree_.Lookup(ctx, dir, nom);
      }};
  // Write epochs of descriptors (muEcartes inside).
  epochTables ecartes_;
  // The analysis of other devices' publications (distantMu inside, a leaf).
  std::unique_ptr<remoteAnalysis> remote_;
  // Read-only mode, the observer and the notices held (muAvis inside, a
  // leaf).
  noticeBoard notices_;
  // Last: its tasks are joined before anything else is destroyed.
  backgroundWork background_;
};

// The engine of a volume, for the package's files and tests.
engine& internals(Volume& v);

}  // namespace velmorfs::volume
