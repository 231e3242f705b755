#pragma once

// The mounted volume: one per daemon, owned by the daemon through a
// shared_ptr and shared with every front end. `Volume` is what the front
// ends, the daemon and the versions call; its state, its locks and the
// helpers its operations run on live behind it, in the volume's engine
// (volume/internal.h), which only this package and its tests see.
//
// Background work runs on tasks the volume owns: Close stops and joins
// them, and dropping the last owner does too.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "namespace/entries.h"
#include "store/store.h"
#include "volume/config.h"
#include "volume/observer.h"
#include "volume/quota.h"
#include "volume/write_epochs.h"

namespace velmorfs::volume {

// The deleted marker: 48 zero bytes, the inode address of a removed NodeID.
const base::Bytes& RemovedMarker();

// Called with the previous and the new inode-table roots whenever the tree
// changes under the front ends. It must not call a mutating operation.
using OnReloadFunc = std::function<void(base::ByteView old, base::ByteView fresh)>;

// State of a NodeID in one inode table.
enum EtatInode : uint8_t {
  EtatAbsent = 1,    // not in the table
  EtatSupprime = 2,  // its entry holds the deleted marker
  EtatPresent = 3,
};
// "absent de la table", "marque supprime", "present", else "etat inconnu".
std::string_view String(EtatInode e);

// What a read or a write moved: N bytes, and the error that ended it (empty
// on success). N is meaningful with an error too.
struct IoCount {
  size_t N = 0;
  base::Error Err;
};

// The changes of one Setattr, applied in the order of the fields; each
// applies only when its flag is set.
struct ChangementsAttributs {
  bool AvecTaille = false;
  uint64_t Taille = 0;
  bool AvecMode = false;
  uint32_t Mode = 0;
  bool AvecAttributs = false;
  uint32_t Attributs = 0;
  bool AvecModification = false;
  inode::Timestamp Modification;
  bool AvecAcces = false;
  inode::Timestamp Acces;
  bool AvecCreation = false;
  inode::Timestamp Creation;
};

// What is left unpublished, as the shut-down reports it after a failed
// final publication.
struct Unpublished {
  size_t Nodes = 0;            // nodes with a change not published
  bool StoredJournal = false;  // an intent journal is stored, for the next mount to replay
  bool AllAtJournal = false;   // and it holds every one of those changes
};

class Volume;
class engine;

// Writes the first version of an empty container: an empty root directory,
// a one-page inode table and the genesis superblock, then claims the root
// reference from sequence 0. Refuses a container that already has a root
// (ErrNotBlank over the reference's refusal).
base::Error Format(const base::Context& ctx, Config cfg);

// Mounts the container's current version. `ctx` bounds the mount's store
// calls; the daemon passes its stop context.
base::Result<std::shared_ptr<Volume>> Mount(const base::Context& ctx, Config cfg,
                                            Options options = {});

class Volume {
 public:
  // A volume over `cfg` with empty caches and queue and no current
  // superblock; the mount reads the root into it. `cfg` is taken as it is.
  static std::shared_ptr<Volume> build(Config cfg, Options options = {});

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
  void SurRechargement(OnReloadFunc hook);

  // --- The served tree: the current version overlaid with the changes not
  // yet published. None of these takes the write lock. ---
  // The inode of a NodeID; ErrNodeAbsent (wrapped with the NodeID) when the
  // NodeID is absent, deleted, or deleted by a pending change.
  base::Result<inode::Inode> InodeOf(const base::Context& ctx, uint64_t nodeID);
  // The NodeID of the live entry of that name (compared normalised and
  // case-folded); namespace::ErrNameNotFound when none.
  base::Result<uint64_t> Lookup(const base::Context& ctx, uint64_t dir, std::string_view nom);
  // Every live entry in slot order, without "." and "..".
  base::Result<std::vector<namespace_::Entry>> Readdir(const base::Context& ctx, uint64_t dir);

  // The state of a NodeID in the inode table at `root` (read with
  // `generation`), pending changes ignored.
  base::Result<EtatInode> EtatDansArbre(const base::Context& ctx, base::ByteView root,
                                        uint64_t generation, uint64_t nodeID);

  // --- Read-only mode and the observer ---
  // Whether the volume went read-only, and why (empty when not).
  std::pair<bool, std::string> LectureSeule() const;
  // Installs the observer (null removes it) and hands it the notices held
  // while none could take them.
  void Observer(std::shared_ptr<Observateur> o);

  // --- Leases between devices and takes (bail.h), lock-file witnesses
  // (witnesses.h). ---
  base::Error AcquerirBail(const base::Context& ctx, uint64_t nodeID);
  bool BailDetenu(uint64_t nodeID);
  base::Error RelacherBail(const base::Context& ctx, uint64_t nodeID);
  base::Error Prendre(const base::Context& ctx, uint64_t nodeID);
  // Whether the node was taken.
  base::Result<bool> OuvrirEnEcriture(const base::Context& ctx, uint64_t nodeID);
  void Rendre(const base::Context& ctx, uint64_t nodeID, bool immediate);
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

  // --- File contents, attributes and extended attributes. Writes and
  // changes take the write lock; reads take none. ---
  // Reads a regular file from `offset` into the start of `buf`: N is less
  // than buf's size only when the file ends first. A read at or past the
  // end gives N = 0 with ErrEndOfFile; a hole reads as zeros.
  [[nodiscard]] IoCount ReadAt(const base::Context& ctx, uint64_t nodeID, std::span<uint8_t> buf,
                               uint64_t offset);
  // Writes `data` at `offset` of a regular file. N is data's size once
  // every block is queued, even when recording then fails.
  [[nodiscard]] IoCount WriteAt(const base::Context& ctx, uint64_t nodeID, base::ByteView data,
                                uint64_t offset);
  base::Error Setattr(const base::Context& ctx, uint64_t nodeID, ChangementsAttributs changes);
  // Shrinks (the tail of the last block zeroed, later blocks dropped) or
  // extends (a hole) a regular file.
  base::Error Truncate(const base::Context& ctx, uint64_t nodeID, uint64_t taille);
  // Extended attributes: names compared byte for byte, kept in the order
  // they were first set.
  base::Result<base::Bytes> Getxattr(const base::Context& ctx, uint64_t nodeID,
                                     std::string_view nom);
  base::Result<std::vector<std::string>> Listxattr(const base::Context& ctx, uint64_t nodeID);
  base::Error Setxattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom,
                       base::ByteView valeur);
  base::Error Removexattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom);

  // --- Creating files and directories (each takes the write lock) ---
  // A regular file named `nom` in directory `parent`; gives its NodeID.
  // Refuses a name already present (case-insensitively) with
  // namespace::ErrNameAlreadyPresent.
  base::Result<uint64_t> Create(const base::Context& ctx, uint64_t parent, std::string_view nom);
  base::Result<uint64_t> Mkdir(const base::Context& ctx, uint64_t parent, std::string_view nom);

  // --- Removing and renaming (each takes the write lock). Names are found
  // case-insensitively. ---
  // Removes the name of a file (a directory's is refused with
  // ErrIsDirectory); the NodeID becomes deleted.
  base::Error Unlink(const base::Context& ctx, uint64_t parent, std::string_view nom);
  // Removes the name of an empty directory (ErrDirectoryNotEmpty when it
  // holds names, ErrNotDirectory for a file's name).
  base::Error Rmdir(const base::Context& ctx, uint64_t parent, std::string_view nom);
  // Gives a node a new name, in the same directory or another. Never
  // replaces a name (namespace::ErrNameAlreadyPresent); the same name, or one
  // that differs only by case, in the same directory changes nothing; a
  // directory cannot move into its own subtree (ErrOwnDescendant).
  base::Error Rename(const base::Context& ctx, uint64_t oldParent, std::string_view oldName,
                     uint64_t newParent, std::string_view newName);
  // Rename that replaces a name already present, as POSIX rename does: a
  // file replaces a file, a directory an empty directory (a directory and a
  // file never replace each other: namespace::ErrNameAlreadyPresent; a
  // directory that is not empty: ErrDirectoryNotEmpty). Every refusal of
  // the move comes before the target is removed, under the same hold of the
  // write lock; the replaced node is deleted as by Unlink or Rmdir.
  base::Error RenameReplacing(const base::Context& ctx, uint64_t oldParent,
                              std::string_view oldName, uint64_t newParent,
                              std::string_view newName);

  // --- Durability points (each takes the write lock) ---
  // After success every recorded change is published or held by the
  // intent journal block that this device's journal reference names.
  base::Error RendreDurable(const base::Context& ctx);
  // Whether one of these NodeIDs changed since the last durability point
  // and is still pending.
  bool NonDurable(const std::vector<uint64_t>& nodeIDs);

  // --- Publication (each takes the write lock) ---
  // Publishes whatever is pending (shut-down, restore of a path).
  base::Error Flush(const base::Context& ctx);
  // The daemon's maintenance tick, every 500 ms: publishes when a threshold
  // falls due before the next tick, and always without a journal reference.
  base::Error FlushPeriodique(const base::Context& ctx);
  // Closing a written file: uploads its queued data blocks, publishes
  // nothing.
  base::Error Fermer(const base::Context& ctx);
  // Whether one of these NodeIDs has a change not yet published.
  bool EnAttente(const std::vector<uint64_t>& nodeIDs);
  // What is pending and what of it the stored intent journal holds.
  Unpublished UnpublishedState();

  // --- Quota (none takes the write lock) ---
  // The last quota reading and when it ended (zero: never read).
  std::pair<store::Quota, base::TimePoint> Quota() const;
  // The file system's size for the front ends, from the last reading.
  Capacity Espace() const;
  // Reads the quota now in the caller's task; success without reading when
  // there is no container identifier or a read is already running.
  base::Error RafraichirQuota(const base::Context& ctx);
  // The maintenance tick: starts a background reading when one is due.
  void EntretenirQuota(const base::Context& ctx);

  // --- Write epochs of descriptors (take only the epochs' lock) ---
  // The node's current epoch, which a descriptor records when it opens.
  Epoque EpoqueEcriture(uint64_t nodeID) const;
  // Whether a descriptor opened at `e` was set aside as a conflict copy.
  bool EpoquePassee(uint64_t nodeID, Epoque e) const;
  // Reports writes abandoned for lack of space to the descriptor carried
  // by the context (AvecEpoque).
  base::Error VerifierDescripteur(const base::Context& ctx) const;

 private:
  // The package's files and tests reach the engine through internals().
  friend engine& internals(Volume& v);

  explicit Volume(std::unique_ptr<engine> e);

  std::unique_ptr<engine> e_;
};

}  // namespace velmorfs::volume
