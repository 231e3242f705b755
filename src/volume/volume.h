#pragma once

// The mounted volume: one per daemon, owned by the daemon through a
// shared_ptr and shared with every front end.
//
// Locks, in order (a lock is taken only while holding locks above it):
//   1. muWrite: every mutation, flush, durability point, publication,
//      reload, NodeID reservation and journal replay, for its whole length.
//      Reads of the tree never take it.
//   2. The history cache's lock (histo.mu), held across its store read;
//      its holder then takes muState through etat.
//   3. muState (readers-writer), inside etat and poserEtat only (poserEtat
//      takes the allocator's lock inside it); or the write queue's lock.
//   4. Leaves: each cache's lock, the queue's, muAvis, orphelinsMu. Nothing
//      is taken and nothing is called while a leaf is held, and no store
//      call is made under the queue's lock.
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
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "commit/journal.h"
#include "commit/superblock.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "namespace/directory.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "store/store.h"
#include "volume/cache.h"
#include "volume/config.h"
#include "volume/file.h"
#include "volume/formatter.h"
#include "volume/observateur.h"
#include "volume/rebasage.h"
#include "volume/trace.h"

namespace velmorfs::volume {

// The deleted marker: 48 zero bytes, the inode address of a removed NodeID.
const base::Bytes& MarqueurSupprime();

// Called with the previous and the new inode-table roots whenever the tree
// changes under the front ends. It must not call a mutating operation.
using SurRechargementFunc = std::function<void(base::ByteView ancienne, base::ByteView nouvelle)>;

// State of a NodeID in one inode table.
enum EtatInode : uint8_t {
  EtatAbsent = 1,    // not in the table
  EtatSupprime = 2,  // its entry holds the deleted marker
  EtatPresent = 3,
};
// "absent de la table", "marque supprime", "present", else "etat inconnu".
std::string_view String(EtatInode e);

class Volume;

// Writes the first version of an empty container: an empty root directory,
// a one-page inode table and the genesis superblock, then claims the root
// reference from sequence 0. Refuses a container that already has a root
// (ErrPasVierge over the reference's refusal).
base::Error Format(const base::Context& ctx, Config cfg);

// Mounts the container's current version. `ctx` bounds the mount's store
// calls; the daemon passes its stop context.
base::Result<std::shared_ptr<Volume>> Mount(const base::Context& ctx, Config cfg,
                                            Options options = {});

class Volume {
 public:
  // A volume over `cfg` with empty caches and queue and no current
  // superblock; the mount reads the root into it. `cfg` is taken as it is.
  static std::shared_ptr<Volume> construire(Config cfg, Options options = {});

  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume();

  // Key generation of the current tree; 0 when not mounted.
  uint64_t Generation() const;

  // Closes the volume's background side: orphan work stopped, subscription
  // closed, leases released, every task joined. Safe to call twice.
  base::Error Close(const base::Context& ctx);

  // Logs the structure cache's figures when tracing and when they changed
  // since the last call (the daemon's tick).
  void TracerCache();

  // The reload hook (the daemon installs it once after mounting).
  void SurRechargement(SurRechargementFunc hook);

  // --- The served tree: the current version overlaid with the changes not
  // yet published. None of these takes the write lock. ---
  // The inode of a NodeID; ErrNoeudAbsent (wrapped with the NodeID) when the
  // NodeID is absent, deleted, or deleted by a pending change.
  base::Result<inode::Inode> InodeOf(const base::Context& ctx, uint64_t nodeID);
  // The NodeID of the live entry of that name (compared normalised and
  // case-folded); namespace::ErrNomIntrouvable when none.
  base::Result<uint64_t> Lookup(const base::Context& ctx, uint64_t dir, std::string_view nom);
  // Every live entry in slot order, without "." and "..".
  base::Result<std::vector<namespace_::Entry>> Readdir(const base::Context& ctx, uint64_t dir);

  // The state of a NodeID in the inode table at `racine` (read with
  // `generation`), pending changes ignored.
  base::Result<EtatInode> EtatDansArbre(const base::Context& ctx, base::ByteView racine,
                                        uint64_t generation, uint64_t nodeID);

  // --- Read-only mode and the observer ---
  // Whether the volume went read-only, and why (empty when not).
  std::pair<bool, std::string> LectureSeule() const;
  // Installs the observer (null removes it) and hands it the notices held
  // while none could take them.
  void Observer(std::shared_ptr<Observateur> o);

  // --- Leases between devices, takes and lock-file witnesses. This volume
  // has no lease manager: nothing is held, so nothing excludes another
  // device and every write is allowed. ---
  base::Error AcquerirBail(const base::Context& ctx, uint64_t nodeID);
  bool BailDetenu(uint64_t nodeID);
  base::Error RelacherBail(const base::Context& ctx, uint64_t nodeID);
  base::Error Prendre(const base::Context& ctx, uint64_t nodeID);
  // Whether the node was taken.
  base::Result<bool> OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID);
  void Rendre(const base::Context& ctx, uint64_t nodeID, bool immediat);
  void RendreApresPublication(const base::Context& ctx, uint64_t nodeID);
  base::Error VerifierLibre(const base::Context& ctx, uint64_t nodeID);
  bool PriseValide(uint64_t nodeID);
  // Whether documents were seized for the witness.
  base::Result<bool> SaisirTemoin(const base::Context& ctx, uint64_t parent, std::string_view nom);
  base::Result<bool> SaisirTemoinExistant(const base::Context& ctx, uint64_t parent,
                                          std::string_view nom);
  void ConfirmerTemoin(uint64_t parent, std::string_view nom);
  void LacherTemoin(const base::Context& ctx, uint64_t parent, std::string_view nom);
  void RattacherAuxTemoins(const base::Context& ctx, uint64_t parent, std::string_view nom,
                           uint64_t nodeID);
  void RetirerDesTemoins(const base::Context& ctx, uint64_t nodeID);

 private:
  friend struct accesVolume;  // tests
  friend base::Result<std::shared_ptr<Volume>> Mount(const base::Context&, Config, Options);

  Volume(Config cfg, const Options& options);

  // --- Current state (muState) ---
  // The current superblock (null: not mounted) and its address.
  std::pair<std::shared_ptr<const commit::Superblock>, base::Bytes> etat() const;
  // Installs a new current state and raises the allocator to its
  // NextNodeID; called with muWrite held.
  void poserEtat(std::shared_ptr<const commit::Superblock> sb, base::ByteView addr);

  // --- Superblocks ---
  struct superblocOuvert {
    commit::Superblock sb;
    uint64_t generation = 0;  // the one whose tree key opened it
    base::Bytes plaintext;
  };
  // Reads and opens a superblock through the superblock cache. One served
  // from the cache has an empty signature.
  base::Result<commit::Superblock> readSuperblock(const base::Context& ctx, base::ByteView addr);
  // Opens with the newest key generation that opens the block; a plaintext
  // that does not parse is an error, not a reason to try older ones.
  base::Result<superblocOuvert> ouvrirSuperblocClair(base::ByteView sealed);
  // Fetches the superblocks of the store's history not yet cached.
  void prechargerSuperblocs(const base::Context& ctx);
  // The store's history of published roots (48-byte roots only, at most
  // 10,000, newest first), reused for 30 s while the head is unchanged.
  base::Result<std::vector<store::RacineConsignee>> racinesConsignees(const base::Context& ctx);

  // --- Blocks and the tree ---
  // The sealed block at an address from the store, checked against that
  // address.
  base::Result<base::Bytes> lireBlocMagasin(const base::Context& ctx, base::ByteView addr);
  // One structure block through the caches and the write queue; `garder`
  // keeps its plaintext in the structure cache.
  base::Result<Plaintext> lireNoeud(const base::Context& ctx, base::ByteView addr,
                                    uint64_t generation, bool garder);
  base::Result<Plaintext> readNode(const base::Context& ctx, base::ByteView addr,
                                   uint64_t generation);
  base::Result<inode::Page> readPage(const base::Context& ctx, base::ByteView addr,
                                     uint64_t generation);
  // The pending inode of the NodeID when one is recorded, else the one in
  // the table.
  base::Result<inode::Inode> inodeOf(const base::Context& ctx, base::ByteView racine,
                                     uint64_t generation, uint64_t nodeID);
  // The inode in that table only.
  base::Result<inode::Inode> inodeDansArbre(const base::Context& ctx, base::ByteView racine,
                                            uint64_t generation, uint64_t nodeID);
  // The inode block's address in that table; empty when absent or deleted.
  base::Result<base::Bytes> adresseDansArbre(const base::Context& ctx, base::ByteView racine,
                                             uint64_t generation, uint64_t nodeID);
  base::Result<uint64_t> lookup(const base::Context& ctx, base::ByteView racine,
                                uint64_t generation, uint64_t dir, std::string_view nom);
  // The directory's entry block with the index leaf that can hold `nom`.
  base::Result<namespace_::Directory> loadDirectoryFor(const base::Context& ctx,
                                                       base::ByteView racine, uint64_t generation,
                                                       uint64_t dir, std::string_view nom);
  base::Result<namespace_::IndexPage> leafFor(const base::Context& ctx,
                                              const std::optional<inode::DirIndexRoot>& index,
                                              uint64_t generation, const namespace_::IndexKey& cle);
  base::Result<std::vector<namespace_::Entry>> readdir(const base::Context& ctx,
                                                       base::ByteView racine, uint64_t generation,
                                                       uint64_t dir);
  // Listings of a published tree, pending changes ignored.
  base::Result<std::vector<namespace_::Entry>> readdirFige(const base::Context& ctx,
                                                           base::ByteView racine,
                                                           uint64_t generation, uint64_t dir);
  base::Result<std::vector<namespace_::Entry>> readdirDansArbre(const base::Context& ctx,
                                                                base::ByteView racine,
                                                                uint64_t generation, uint64_t dir);
  // The live entries of a directory inode's entry block.
  base::Result<std::vector<namespace_::Entry>> entreesDe(const base::Context& ctx,
                                                         const inode::Inode& dir);

  // The block writer of the current tree over the write queue.
  base::Result<formatter> formatterCourant();

  // --- Read-only mode and the observer ---
  void passerEnLectureSeule(std::string_view motif, const base::Error& cause);
  // The read-only refusal, or none.
  base::Error verifierEcriture() const;
  std::shared_ptr<Observateur> observateurPose() const;
  // The observer for file events: none under a restore's context.
  std::shared_ptr<Observateur> obs(const base::Context& ctx) const;
  // Counts one restore under way and marks the context; the function
  // returned ends it.
  std::pair<base::Context, std::function<void()>> debutRestauration(const base::Context& ctx);
  // Emits the conflict notices of one publication, in the cases' fixed
  // order, holding them while no observer takes them.
  void emettreAvis(const std::map<std::string, int64_t>& comptes, base::TimePoint le);
  void remettreAvis(const std::shared_ptr<Observateur>& o);

  // --- Background work ---
  // Starts fn as a task of the volume unless it is closed; false if not
  // started.
  bool lancerTache(std::function<void(std::stop_token)> fn);
  // Starts a deletion of abandoned blocks under the orphan context unless
  // that work was stopped; false if not started.
  bool lancerOrphelin(std::function<void(const base::Context&)> fn);
  // Marks the orphan work closed, cancels it and waits for its tasks.
  void arreterOrphelins();
  // Removes a deleted block from every cache.
  void oublierCaches(base::ByteView adresse);

  // --- Cross-device coordination, absent from this volume ---
  // Keeps the container's mailbox; no subscription is made, so nothing
  // reloads this volume and it posts no wake-up.
  base::Error initReveil(const base::Context& ctx);
  void fermerReveil();
  void signalerCommit(const base::Context& ctx);
  // This device's journal left by an earlier run. One that is missing,
  // empty or already in the published tree is settled; one that still
  // holds changes cannot be published by this volume, so the volume goes
  // read-only and keeps it, reference included, for a later mount.
  base::Error reprendreJournal(const base::Context& ctx);
  struct journalLu {
    commit::Journal journal;
    base::Error err;
    bool illisible = false;  // missing, substituted, opened by no generation, or unparsable
  };
  journalLu lireJournalPersiste(const base::Context& ctx, base::ByteView addr);
  // Whether every node of the journal already has its journal address in
  // the head's table (a deletion matching an absent node).
  base::Result<bool> journalIntegre(const base::Context& ctx, const commit::Journal& j);
  // No analysis of other devices' publications runs: nothing is queued or
  // remembered.
  void planifierAnalyse(base::ByteView depuis, base::ByteView jusqua);
  void noterMaPublication(base::ByteView adresse);
  // The rebase state of one publication attempt (its hooks point into it,
  // so it stays where it was made).
  std::unique_ptr<sessionRebasage> nouvelleSession(const base::Context& ctx);
  // No take waits for a publication.
  void rendrePrisesPubliees();
  // No witness is seized.
  void verifierTemoins();

  // --- Fields, in acquisition order ---
  const Config cfg;
  base::Clock& horloge;

  std::mutex muWrite;  // 1: the outer lock
  // 3: guards superblock, superblockAddr and allocator.
  mutable std::shared_mutex muState;
  std::shared_ptr<const commit::Superblock> superblock;  // null: not mounted
  base::Bytes superblockAddr;
  // Next free NodeID; replaced under muState (with muWrite held), read
  // with muWrite held.
  std::unique_ptr<inode::Allocator> allocator;

  // The root-reference value whose store sequence is known, and that
  // sequence; empty: unknown. Under muWrite.
  base::Bytes racineSeqConnue;
  uint64_t seqConnue = 0;

  // Caches (each locks itself) and the write queue, which uses the
  // structure cache.
  std::unique_ptr<cacheStructure> structure;
  std::unique_ptr<cacheSuperblocs> superblocs;
  std::unique_ptr<cacheInodes> enAttente;
  std::unique_ptr<fileEcriture> fileBlocs;

  // Trace counters; under muWrite.
  compteursTrace traces;

  // The in-memory intent journal, the sequence of this device's journal
  // reference (0: none) and the last publication; under muWrite.
  commit::Journal journal;
  uint64_t journalSeq = 0;
  base::TimePoint dernierCommit{};

  // The history cache.
  struct cacheHistorique {
    std::mutex mu;                       // 2: guards the fields below, held across the store read
    std::optional<base::TimePoint> lue;  // last successful read
    std::vector<store::RacineConsignee> racines;
    base::Bytes tete;  // the head address at that read
  };
  cacheHistorique histo;

  // Read-only mode: the motive is written (under muAvis) before the flag.
  std::atomic<bool> lectureSeule{false};
  // The installed observer, null when none.
  std::atomic<std::shared_ptr<Observateur>> observateur;
  std::atomic<int32_t> restaurations{0};
  mutable std::mutex muAvis;  // leaf: guards the three fields below
  std::string motifLectureSeule;
  std::vector<AvisConflit> avisGardes;                 // at most kAvisGardesMax
  std::optional<AvisLectureSeule> lectureSeuleGardee;  // only the last

  // The container's wake-up mailbox; under muWrite.
  base::Bytes boite;
  // The reload hook; under muWrite.
  SurRechargementFunc surRechargement;

  // Background deletion of abandoned blocks.
  base::Context orphelinsCtx;
  base::CancelFunc orphelinsStop;
  std::mutex orphelinsMu;  // leaf: guards orphelinsFerme and starting tasks
  bool orphelinsFerme = false;
  base::TaskGroup orphelins;

  std::atomic<bool> ferme{false};  // Close was called
  // Last: joined before anything else is destroyed.
  std::mutex tachesMu;  // leaf: orders starting tasks with Close
  base::TaskGroup taches;
};

}  // namespace velmorfs::volume
