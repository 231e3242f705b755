#pragma once

// The folder a rebase files conflict copies into when no place beside the
// file survives (and the general fallback always): "Conflits <date>" at the
// root, with sub-folders that repeat the copies' paths. The tree is built
// in memory as copies are filed, then written once, each folder as a new
// one-page directory. Runs on the publishing task, under the volume's
// write lock; nothing here locks or starts a task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "namespace/entries.h"
#include "store/store.h"
#include "volume/directory_merge.h"
#include "volume/formatter.h"

namespace velmorfs::volume {

// One folder of the tree bound for the conflict folder; the root is the
// conflict folder itself.
struct noeudConflits {
  std::string nom;  // as first given
  // Folded name (the name itself when it cannot be folded) -> sub-folder.
  std::map<std::string, std::unique_ptr<noeudConflits>> enfants;
  std::vector<std::string> ordre;           // keys of enfants, first met first
  std::vector<namespace_::Entry> fichiers;  // copies filed here, in filing order
};

// Files the copy `copy` as `nom` under the sub-folders `dossiers` (from the
// top) of the tree at `root`, created on first use. Names are made
// unique only when the folders are written.
void ajouterAuxConflits(std::unique_ptr<noeudConflits>& root,
                        const std::vector<std::string>& dossiers, std::string_view nom,
                        uint64_t copy);

// The next NodeID of the reserved batch (never a reservation of its own).
using nodeIDReserve = std::function<base::Result<uint64_t>()>;
// NodeID -> inode address: what a rebase publishes.
using planRebase = std::map<uint64_t, base::Bytes>;

// Writes the whole tree: every folder goes into `plan`, each folder's
// NodeID taken before its sub-folders'. Gives the entry the root directory
// receives, under the first free name among "Conflits <le>", "... 2", ...
base::Result<entreeAjoutee> ecrireConflits(const base::Context& ctx, formatter& f,
                                           const nodeIDReserve& take, const noeudConflits& root,
                                           base::TimePoint le, planRebase& plan);

// A new directory `n` holding `entrees` in order, written in one piece: an
// entry block and a one-page index of the writer's generation and an inode
// dated now. A name already used in the folder (by its folded form), or
// that cannot be folded, gets " 2", " 3", ... after it; more than one
// page of names is refused as "index du dossier plein". Gives the inode's
// address.
base::Result<store::Address> ecrireDossierNeuf(const base::Context& ctx, formatter& f, uint64_t n,
                                               const std::vector<namespace_::Entry>& entrees);

}  // namespace velmorfs::volume
