#pragma once

// The write queue (`fileEcriture`): every sealed block a mutation writes
// under the tree key, and every file content block, waits here until the
// queue's thresholds, a publication or the intent journal send it to the
// store. While it waits, reads find it by address, and so they do for
// blocks that the pruning of a publication set aside or recently dropped
// (the graveyard).
//
// The data blocks sent at the queue's threshold go in batches on tasks of
// the queue's own, so that the writer goes on sealing while the store
// checks and writes them: the blocks stay queued (and readable) until
// their batch is stored. A writer waits only at the threshold, while the
// most batches allowed are under way. A batch that failed leaves its
// blocks queued; from then on the writer at the threshold sends in its own
// task again, waiting for the store as before, until a send succeeds, so
// that a failing store still fails writes and bounds what waits. Every
// other send, and whatever hands over or drops queued blocks, first waits
// for the batches under way.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/kept_threads.h"
#include "base/shared_bytes.h"
#include "base/thread_annotations.h"
#include "store/store.h"
#include "volume/address_keys.h"
#include "volume/cache.h"

namespace velmorfs::volume {

// Classes of queued blocks: the low byte of a block's genre.
inline constexpr uint8_t kNoClass = 0;         // superblocks, rebase blocks, data
inline constexpr uint8_t kClassPage = 1;       // inode-table pages
inline constexpr uint8_t kClassInode = 2;      // inodes
inline constexpr uint8_t kClassIndirect = 3;   // indirect blocks
inline constexpr uint8_t kDirectoryClass = 4;  // directory entry blocks and index pages
// Genre of a file content block: class 0 with the data mark.
inline constexpr uint16_t kDataKind = 0x100;

// Thresholds applied after each queued block.
inline constexpr size_t kDataThreshold = 32;   // data blocks waiting: send them
inline constexpr size_t kStructureCap = 1024;  // structure blocks waiting: send all
// Structure blocks counted in the pending-bytes estimate.
inline constexpr size_t kEstimatedStructure = 16;
// Batches of data blocks uploaded at once while writers go on.
inline constexpr size_t kBatchesInProgress = 4;
// Unused sealed-block buffers kept for the next blocks sealed: about what a
// steady write holds between sealing and upload (a run being sealed, the
// blocks waiting for the threshold, the batches under way).
inline constexpr size_t kKeptBuffers = 192;

// Capacities, defaulting to the volume's.
struct capabilityQueue {
  size_t recents = kRecentCapacity;  // recent-block plaintexts
  size_t cimetiere = 1024;           // blocks per graveyard generation
  size_t envoyes = 100'000;          // uploaded data blocks remembered
  // Batches sent at the data threshold that may be under way at once; 0
  // sends them in the writer, which then waits for each.
  size_t batchesInProgress = kBatchesInProgress;
};

// A sealed block as the queue holds it; the bytes are shared, never changed.
struct blockQueue {
  store::Address addr;
  base::SharedBytes raw;
};

// A snapshot of queued blocks, in queue order, and their total size.
struct batchFile {
  std::vector<blockQueue> blocs;
  int64_t octets = 0;
};

// Told of every upload attempt: its error (empty on success) and the bytes
// stored (0 after a failure).
using UploadHook = std::function<void(const base::Error& err, int64_t octets)>;

class fileEcriture {
 public:
  // `structure` is the volume's structure cache (may be null); the queue
  // builds its own recent-block cache.
  fileEcriture(cacheStructure* structure, UploadHook surEnvoi, capabilityQueue capabilities = {});
  // Waits for the batches under way: the store they were given must
  // outlive the queue.
  ~fileEcriture();
  fileEcriture(const fileEcriture&) = delete;
  fileEcriture& operator=(const fileEcriture&) = delete;

  cacheStructure* structure() const { return structure_; }
  // A buffer for one sealed block, to be filled whole before it is shared;
  // it comes back for reuse when its block is dropped everywhere. Any task.
  std::pair<base::SharedBytes, std::span<uint8_t>> sealedBuffer() { return buffers_.Take(); }
  cacheStructure& recents() { return recents_; }

  // --- Queueing and snapshots ---
  void ajouterClasse(store::Block bloc, uint8_t infoClass);
  void marquerDonnee(base::ByteView adresse);
  batchFile lot() const;
  batchFile lotDonnees() const;
  // The blocks `accepted` takes; it runs under the queue's lock and must only
  // look at data of its own.
  batchFile lotSelectif(const std::function<bool(base::ByteView adresse)>& accepted) const;
  // Removes the first min(n, length) blocks.
  void retirer(size_t n);
  // Removes the blocks with these addresses; the others keep their order.
  void retirerBlocs(std::span<const blockQueue> blocs);

  // --- Queries ---
  // The sealed block: queued, set aside, or in the graveyard; none if
  // neither.
  std::optional<base::SharedBytes> chercher(base::ByteView adresse) const;
  // Queued data bytes plus a full block for each of at most 16 queued
  // structure blocks.
  int64_t octetsEnAttente() const;
  size_t nombreDonnees() const;
  size_t structureEnFile() const;
  bool vide() const;

  // --- Upload accounting ---
  // Keeps a space refusal for later settling, then tells surEnvoi.
  void noterEnvoi(const base::Error& err, int64_t octets);
  // Hands over the recorded refusal and clears the slot.
  base::Error prendreRefus();
  void noterDonneesEnvoyees(std::span<const blockQueue> blocs, std::span<const base::Error> errors);
  void oublierEnvoyes();
  // The data blocks uploaded since the last publication, and whether more
  // were uploaded than could be remembered; both are cleared. Waits for
  // the batches under way first.
  std::pair<std::vector<store::Address>, bool> prendreEnvoyes();
  // Drops everything waiting; keeps the graveyard, the uploaded set and the
  // plaintext caches. Waits for the batches under way first.
  void abandonner();

  // --- Pruning of a publication ---
  // Puts set-aside blocks back, then gives address -> class of every
  // queued block with a recorded class.
  std::unordered_map<std::string, uint8_t> candidats();
  // Sets aside every queued block with a recorded class that `kept`
  // refuses (called under the queue's lock, as in lotSelectif); gives their
  // count and total size.
  std::pair<size_t, int64_t> mettreDeCote(const std::function<bool(base::ByteView adresse)>& kept);
  // Puts the set-aside blocks back at the tail of the queue.
  void remettre();
  // Drops the set-aside blocks into a new graveyard generation.
  void oublierRetenus();

  // --- Uploads (no lock of the queue is held while the store is called;
  // callers hold the volume's write lock) ---
  // Both wait for the batches under way, then send what they send in the
  // caller's task; that covers every block a batch failed to store.
  base::Error envoyerFile(const base::Context& ctx, store::Store& st);
  base::Error envoyerDonnees(const base::Context& ctx, store::Store& st);
  // Sends one batch in the caller's task (callers wait for the batches
  // under way before they take their snapshot).
  base::Error envoyerLot(const base::Context& ctx, store::Store& st, const batchFile& l);
  // After a block was queued: sends everything once 1,024 structure blocks
  // wait, else, once 32 data blocks wait that no batch holds, starts a
  // batch of them on a task of its own, after waiting while the most
  // batches allowed are under way. After a batch failed, it sends the data
  // blocks itself instead (envoyerDonnees) until that succeeds.
  base::Error applyThresholds(const base::Context& ctx, store::Store& st);
  // A file's close, in two steps. Under the volume's write lock: takes
  // every queued data block that no batch holds as a batch of the
  // caller's own; none when the caller must send them under the lock
  // instead (a batch failed since the last send that stored every data
  // block). Then, without it: sends that batch and waits for the batches
  // started before it; false when a batch failed meanwhile (its blocks are
  // still queued).
  struct numberedBatch {
    uint64_t number = 0;
    batchFile lot;
  };
  struct closingBatch {
    std::optional<numberedBatch> lot;
    uint64_t dernier = 0;   // the last batch started
    uint64_t failures = 0;  // batches failed until then
  };
  std::optional<closingBatch> takeData();
  bool sendClosing(const base::Context& ctx, store::Store& st, const closingBatch& f);
  // Waits until no batch is under way.
  void waitSends();
  // Batches under way.
  size_t batchesInProgress() const;

 private:
  void indexerLocked(const blockQueue& b) VELMORFS_REQUIRES(mu_);
  void desindexerLocked(const blockQueue& b) VELMORFS_REQUIRES(mu_);
  void remettreLocked() VELMORFS_REQUIRES(mu_);
  // Starts a batch of the data blocks that no batch holds.
  base::Error launchData(const base::Context& ctx, store::Store& st);
  // The data blocks that no batch holds, as a new batch under way.
  numberedBatch takeLocked() VELMORFS_REQUIRES(mu_);
  // What a batch does once the store answered.
  void finishBatch(const numberedBatch& l, const base::Error& err);
  void waitLocked(std::unique_lock<std::mutex>& lock) VELMORFS_REQUIRES(mu_);
  // A send stored every data block queued before it.
  void storedData();

  cacheStructure* const structure_;
  cacheStructure recents_;
  const UploadHook surEnvoi_;
  const capabilityQueue capabilities_;
  base::BufferPool buffers_;  // locks itself

  mutable std::mutex mu_;  // guards every field below; leaf, no store call under it
  std::list<blockQueue> blocs_ VELMORFS_GUARDED_BY(mu_);  // oldest first
  int64_t octets_ VELMORFS_GUARDED_BY(mu_) = 0;
  // Queued or set aside, class not 0.
  AddressMap<uint8_t> classes_ VELMORFS_GUARDED_BY(mu_);
  AddressMap<base::SharedBytes> parAdresse_ VELMORFS_GUARDED_BY(mu_);
  // 0 newest.
  AddressMap<base::SharedBytes> cimetiere_[2] VELMORFS_GUARDED_BY(mu_);
  // Set aside by the publication under way.
  std::vector<blockQueue> retenus_ VELMORFS_GUARDED_BY(mu_);
  // The last space refusal, waiting to be settled.
  base::Error refus_ VELMORFS_GUARDED_BY(mu_);
  AddressSet donnees_ VELMORFS_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> envoyes_ VELMORFS_GUARDED_BY(mu_);
  bool envoyesDeborde_ VELMORFS_GUARDED_BY(mu_) = false;
  // Queued data blocks held by a batch under way (a subset of donnees_),
  // the batches under way, and whether one failed since the last send
  // that stored every data block.
  AddressSet enCours_ VELMORFS_GUARDED_BY(mu_);
  size_t batchesInProgress_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool failedBatch_ VELMORFS_GUARDED_BY(mu_) = false;
  // The batches started so far, the numbers of those under way, and the
  // batches that failed, for the closes waiting on them.
  uint64_t launchedBatches_ VELMORFS_GUARDED_BY(mu_) = 0;
  std::set<uint64_t> numbersInProgress_ VELMORFS_GUARDED_BY(mu_);
  uint64_t failedBatches_ VELMORFS_GUARDED_BY(mu_) = 0;
  std::condition_variable finishedBatch_;  // a batch under way ended

  // The batches' tasks, on threads kept between batches; last member,
  // joined first.
  base::KeptThreads sends_;
};

}  // namespace velmorfs::volume
