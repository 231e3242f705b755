/*
 * Holds the engine behind a mounted volume: how it is built and torn down, its current superblock,
 * and thin calls that join the caches, leases, witnesses and remote analysis. The superblock and
 * its address form one state under muState, replaced by poserEtat and copied out by etat.
 * Publication figures are read under muWrite instead. Teardown runs from the destructor or from
 * Close, and both stop the sources of background work before joining it.
 */
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/published_trees.h"
#include "volume/remote_analysis.h"
#include "wake/subscription.h"

namespace velmorfs::volume {

const base::Bytes& RemovedMarker() {
  static const base::Bytes marker(48, 0);
  return marker;
}

// Collaborators get callbacks capturing this rather than values, so the superblock address, the
// worker pool and the observer's presence are looked up at each call. The captured engine must
// therefore stay at one address and outlive them.
engine::engine(Config c, const Options& options)
    : cfg_(std::move(c)),
      horloge_(options.ClockSource != nullptr ? *options.ClockSource : base::SystemClock()),
      structure_(std::make_unique<cacheStructure>(options.StructureCapacity)),
      superblockReads_(cfg_, horloge_, options.SuperblockCapacity,
                       [this] { return etat().second; }),
      enAttente_(std::make_unique<cacheInodes>()),
      parsedCache_(options.ParsedCapacity),
      deferred_(std::make_unique<deferredDirectories>()),
      fileBlocs_(std::make_unique<fileEcriture>(
          structure_.get(),
          [this](const base::Error& err, int64_t octets) { espace_.noterEnvoi(err, octets); },
          options.File)),
      readAheadWindow_(
          [this](const base::Context& ctx, base::ByteView adresse, std::span<uint8_t> sealed) {
            return superblockReads_.readStoredBlockInto(ctx, adresse, sealed);
          },
          [this](size_t n, std::function<void(size_t)> fn) {
            return workers_.post(n, std::move(fn));
          },
          options.ReadAheadBlocks, options.ReadAheadCap),
      remote_(std::make_unique<remoteAnalysis>(PublishedTrees(*this),
                                               [this] { return notices_.observateurPose(); })),
      notices_(horloge_),
      background_(horloge_) {}

// Unlike Close, this has no context and cannot return an error, so it neither calls the lease
// shutdown nor waits here for block sends. The join comes in the body, before the members that
// background tasks may use are destroyed.
engine::~engine() {
  readAheadWindow().close();
  // Dropped without Close: the subscription and the analysis stop too.
  sync().fermerReveil();
  background_.arreterOrphelins();
  background_.fermer();
  remote().arreter();
  background_.join();
}

// --- Current state ----------------------------------------------------------

std::pair<std::shared_ptr<const commit::Superblock>, base::Bytes> engine::etat() const {
  // Both values are copied under one lock, so a caller never pairs one superblock with another's
  // address. The shared_ptr keeps that superblock alive after a later poserEtat.
  std::shared_lock lock(muState);
  return {superblock_, superblockAddr_};
}

// Compares pointers, not contents: pass the pointer obtained from etat(), since an equal
// superblock held in another object counts as replaced.
bool engine::replacedState(const std::shared_ptr<const commit::Superblock>& sb) const {
  std::shared_lock lock(muState);
  return superblock_ != sb;
}

void engine::poserEtat(std::shared_ptr<const commit::Superblock> sb, base::ByteView addr) {
  std::unique_lock lock(muState);
  superblock_ = std::move(sb);
  superblockAddr_.assign(addr.begin(), addr.end());
  // Node numbering only moves forward here. With the allocator at 50, a superblock whose
  // NextNodeID is 40 leaves it alone, while one at 60 replaces it with an allocator starting at
  // 60.
  if (superblock_ != nullptr &&
      (allocator_ == nullptr || allocator_->Peek() < superblock_->NextNodeID)) {
    allocator_ = inode::NewAllocatorFrom(superblock_->NextNodeID);
  }
}

engine::publicationSnapshot engine::publicationState() {
  // Held for the whole copy, so the figures belong together; a caller must not already hold
  // muWrite.
  std::scoped_lock lock(muWrite);
  publicationSnapshot s;
  s.records = pub_.journal().Entries.size();
  s.baseJournal = pub_.journal().BaseRoot;
  s.journalSeq = pub_.journalSeq();
  s.journalAJour = pub_.journalAJour();
  s.walNonPublie = pub_.walNonPublie();
  s.racineEnAttente = pub_.racineEnAttente();
  s.nonDurables = pub_.nonDurables();
  s.racineSeqConnue = pub_.racineSeqConnue();
  s.seqConnue = pub_.seqConnue();
  s.dernierCommit = pub_.dernierCommit();
  s.lotProchain = pub_.lotProchain();
  s.lotFin = pub_.lotFin();
  // The allocator is read with the write lock held.
  s.nextNodeID = allocator_ != nullptr ? allocator_->Peek() : 0;
  s.subscriber = sync_.subscriber();
  return s;
}

uint64_t engine::Generation() const {
  auto [sb, addr] = etat();
  return sb != nullptr ? sb->TreeGeneration : 0;
}

void engine::oublierCaches(base::ByteView adresse) {
  superblockReads().cache().retirer(adresse);
  structure().retirer(adresse);
  fileBlocs().recents().retirer(adresse);
}

// The lease error is kept until after the join, so a failed release still leaves the background
// tasks joined.
base::Error engine::Close(const base::Context& ctx) {
  readAheadWindow().close();
  background_.arreterOrphelins();
  sync().fermerReveil();
  background_.fermer();
  remote().arreter();
  // The batches under way end before the store may be closed.
  fileBlocs().waitSends();
  base::Error err = baux().fermer(ctx);
  background_.join();
  return err;
}

// --- Traces -----------------------------------------------------------------

void engine::TracerCache() {
  if (!ActivePerf()) return;
  const cacheStructure::Stats s = structure().stats();
  const uint64_t total = s.succes + s.manques;
  if (total == 0) return;
  // Hits plus misses serve as the change mark: an unchanged total means no lookup happened since
  // the last trace.
  if (!structure().noteTrace(total)) return;
  traceCacheStructure(s.succes, s.manques, s.entrees);
}

// --- Cross-device coordination ----------------------------------------------

void deviceSync::planifierAnalyse(base::ByteView depuis, base::ByteView jusqua) {
  if (e_.background().ferme()) return;
  e_.remote().planifierAnalyse(depuis, jusqua);
}

void deviceSync::noterMaPublication(base::ByteView adresse) {
  e_.remote().noterMaPublication(adresse);
}

std::unique_ptr<sessionRebasage> deviceSync::nouvelleSession(const base::Context& ctx,
                                                             formatter& f) {
  return std::make_unique<sessionRebasage>(e_, ctx, f, e_.horloge().Now(), reprise_);
}

void deviceSync::rendrePrisesPubliees() { e_.baux().rendrePrisesPubliees(); }

void deviceSync::verifierTemoins() {
  if (e_.background().ferme()) return;
  // Runs on a background context with its own time limit, so no caller's cancellation cuts the
  // check short; cancel then releases the timer.
  auto [ctx, cancel] = base::WithTimeout(base::Background(e_.horloge()), lockWitnesses::kLimit);
  e_.temoins().verifierTemoins(ctx);
  cancel();
}

void engine::RendreApresPublication(const base::Context&, uint64_t nodeID) {
  if (!baux().present()) return;
  // EnAttente takes the write lock and lets it go before muBaux is taken.
  baux().RendreApresPublication(nodeID, pub().EnAttente({nodeID}));
}

base::Result<bool> engine::SaisirTemoinExistant(const base::Context& ctx, uint64_t parent,
                                                std::string_view nom) {
  // Confirmation follows any successful call, even one returning false because no document was
  // seized; only an error skips it.
  base::Result<bool> seized = temoins().SaisirTemoin(ctx, parent, nom);
  if (seized) temoins().ConfirmerTemoin(parent, nom);
  return seized;
}

}  // namespace velmorfs::volume
