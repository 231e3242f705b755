#pragma once

// Restores of a retained version: the whole volume (one new superblock over
// the head whose tree is the version's, so the state before stays in the
// chain and can itself be restored), or one path brought back into the
// current tree without overwriting anything (put back in place, re-inserted
// under its NodeID, or copied under a new one; a name held by another file
// gives a restored name). Both may ask the store to bring blocks back from
// its quarantine.
//
// A restore runs under the volume's restore mark: its changes are not
// reported to the observer and every publication meanwhile carries the
// restoration flag. The public operations take the volume's write lock
// through the volume's own calls; never call them with it held.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "inode/inode.h"
#include "namespace/entries.h"
#include "versions/catalog.h"
#include "versions/limits.h"
#include "versions/view.h"
#include "volume/published_trees.h"
#include "volume/restore_access.h"
#include "volume/volume.h"

namespace velmorfs::versions {

// The result of both restores. A whole-volume restore sets only Adresse,
// the bring-back fields and Duree.
struct ResultatRestauration {
  base::Bytes Adresse;         // the superblock that published the restore
  int64_t Restaures = 0;       // files put back in their place
  int64_t Revenus = 0;         // files re-inserted under their NodeID
  int64_t Copies = 0;          // files copied under a new NodeID
  int64_t Renommes = 0;        // entries restored under another name
  int64_t Inchanges = 0;       // entries found identical and left alone
  int64_t DossiersCrees = 0;   // directories created
  int64_t Echecs = 0;          // entries that could not be restored
  bool Tronque = false;        // the path restore stopped at its limit
  int64_t Ramenes = 0;         // blocks brought back from quarantine
  bool RamenerRefuse = false;  // the store refused the bring-back to this device
  bool RamenerEchoue = false;  // the bring-back failed otherwise
  base::Duration Duree{};

  // Entries a path restore handled (Renommes are counted elsewhere too).
  int64_t traitees() const {
    return Restaures + Revenus + Copies + Inchanges + DossiersCrees + Echecs;
  }
};

class Restoration {
 public:
  explicit Restoration(volume::Volume& vol, Limits limits = {});

  // Puts the whole volume back to the retained version at `adresse`.
  base::Result<ResultatRestauration> RestaurerVolume(const base::Context& ctx,
                                                     base::ByteView adresse,
                                                     base::Duration retention, bool ramener);
  // Brings the file or directory at `chemin` in the version (everything
  // under its root for "" or "/") back into the current tree, and
  // publishes.
  base::Result<ResultatRestauration> RestaurerChemin(const base::Context& ctx,
                                                     base::ByteView adresse,
                                                     std::string_view chemin,
                                                     base::Duration retention, bool ramener);
  // Asks the store's history to bring back the blocks set aside since
  // `depuis`; gives how many came back.
  base::Result<int64_t> RamenerDepuis(const base::Context& ctx, base::TimePoint depuis);

 private:
  // --- The frame of both restores, and the bring-back (restore_volume.cc) ---
  // What a restore does once its version is open, under the marked context.
  using Body = std::function<base::Error(const base::Context& marked, const VueVersion& view,
                                         ResultatRestauration& r)>;
  // The read-only refusal before anything, the restore mark held on every
  // way out, the version opened, the body, the bring-back when asked, and
  // the time taken.
  base::Result<ResultatRestauration> restaurer(const base::Context& ctx, base::ByteView adresse,
                                               base::Duration retention, bool ramener,
                                               const Body& body);
  void ramenerPour(const base::Context& ctx, const VueVersion& view, ResultatRestauration& r);

  // --- Path restore (restore_path.cc) ---
  // The body of RestaurerChemin: the entries restored, then published.
  base::Error restorePathOf(const base::Context& ctx, const VueVersion& view,
                            std::string_view chemin, ResultatRestauration& r);
  // The directories of the current tree the components name, made when
  // missing; gives the last.
  base::Result<uint64_t> assurerDossiers(const base::Context& ctx,
                                         const std::vector<std::string>& parents,
                                         ResultatRestauration& r);
  // `ancetres`: the version's directories being restored above this entry.
  void restaurerEntree(const base::Context& ctx, const VueVersion& view, uint64_t dossier,
                       const namespace_::Entry& e, std::vector<uint64_t>& ancetres,
                       ResultatRestauration& r);
  void restaurerDossier(const base::Context& ctx, const VueVersion& view, uint64_t dossier,
                        const namespace_::Entry& e, std::vector<uint64_t>& ancetres,
                        ResultatRestauration& r);
  base::Error restaurerFichier(const base::Context& ctx, const VueVersion& view, uint64_t dossier,
                               const namespace_::Entry& e, ResultatRestauration& r);
  // Copies the version's file n under `target` in the directory through a
  // temporary name; true when it had to take a restored name instead.
  base::Result<bool> recopier(const base::Context& ctx, const VueVersion& view, uint64_t dossier,
                              std::string_view target, uint64_t n);
  void retirerProvisoire(const base::Context& ctx, uint64_t dossier, std::string_view nom);
  base::Error remplirCopie(const base::Context& ctx, const inode::Inode& version, uint64_t copy);
  // The first directory among the restored name and its variants.
  std::optional<uint64_t> dossierDejaRestaure(const base::Context& ctx, uint64_t dossier,
                                              std::string_view nomRestaure);
  // Whether the version's file n is already at N or under one of its
  // restored names.
  base::Result<bool> dejaRestaure(const base::Context& ctx, const VueVersion& view,
                                  uint64_t dossier, uint64_t n, std::string_view nom,
                                  uint64_t current);
  base::Result<bool> contenuIdentique(const base::Context& ctx, const inode::Inode& version,
                                      uint64_t current);

  volume::Volume& vol_;
  volume::PublishedTrees trees_;
  volume::RestoreAccess acces_;
  Catalog catalogue_;
  Limits limits_;
};

}  // namespace velmorfs::versions
