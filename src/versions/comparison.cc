// Comparison of a version with the current published tree: both trees
// walked side by side, one directory at a time, by sorted names. Files are
// compared by their inode-block addresses only, since an inode is never
// rewritten in place: no content and no unchanged inode is read.

#include <algorithm>
#include <map>
#include <string>

#include "base/context.h"
#include "inode/table.h"
#include "versions/catalog.h"
#include "volume/errors.h"

namespace velmorfs::versions {

namespace {

// One side of the comparison: a published tree.
struct side {
  base::ByteView root;
  uint64_t generation = 0;
};

// The state of one comparison.
class comparateur {
 public:
  comparateur(volume::PublishedTrees trees, const Limits& limits, side version, side current)
      : trees_(trees), limits_(limits), version_(version), current_(current) {}

  Comparaison& resultat() { return res_; }

  // One directory, present on one side (the other's NodeID is 0) or both.
  base::Error dossierA(const base::Context& ctx, const std::string& chemin, uint64_t nodeVersion,
                       uint64_t currentNode, int depth) {
    if (res_.Tronque) return {};
    if (depth > limits_.ComparisonDepth) {
      return base::Errorf("volume: arborescence trop profonde sous {}", base::Quote(chemin));
    }
    VELMORFS_TRY(ctx.Err());
    // The entry blocks as they are, without the view's presence filter.
    std::map<std::string, namespace_::Entry> avant, after;
    VELMORFS_TRY(lister(ctx, version_, nodeVersion, avant));
    VELMORFS_TRY(lister(ctx, current_, currentNode, after));
    std::vector<std::string> names;
    names.reserve(avant.size() + after.size());
    for (const auto& [nom, e] : avant) names.push_back(nom);
    for (const auto& [nom, e] : after) names.push_back(nom);
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());

    for (const std::string& nom : names) {
      if (res_.Tronque) break;
      if (++examinedNames_ > limits_.ComparisonNames) {
        res_.Tronque = true;
        break;
      }
      const std::string child = chemin + "/" + nom;
      auto a = avant.find(nom);
      auto b = after.find(nom);
      const bool inVersion = a != avant.end();
      const bool inCurrent = b != after.end();
      if (inVersion && inCurrent && isFolder(a->second) && isFolder(b->second)) {
        VELMORFS_TRY(dossierA(ctx, child, a->second.NodeID, b->second.NodeID, depth + 1));
      } else if (inVersion && inCurrent && !isFolder(a->second) && !isFolder(b->second)) {
        VELMORFS_TRY(fichierDesDeuxCotes(ctx, child, a->second, b->second));
      } else {
        // A name that changed kind gives a deletion, then a creation.
        if (inVersion) VELMORFS_TRY(unSeulCote(ctx, child, a->second, NatureRemoved, depth));
        if (inCurrent) VELMORFS_TRY(unSeulCote(ctx, child, b->second, NatureCreated, depth));
      }
    }
    return {};
  }

 private:
  static bool isFolder(const namespace_::Entry& e) { return e.Type == namespace_::kTypeDir; }

  base::Error lister(const base::Context& ctx, const side& c, uint64_t dir,
                     std::map<std::string, namespace_::Entry>& out) {
    if (dir == 0) return {};
    VELMORFS_ASSIGN_OR_RETURN(std::vector<namespace_::Entry> entrees,
                              trees_.readdirFige(ctx, c.root, c.generation, dir));
    // The first entry of a name wins, as a lookup by name finds it.
    for (namespace_::Entry& e : entrees) out.try_emplace(e.Name, std::move(e));
    return {};
  }

  // The size and modification time of a file on one side; zeros when its
  // inode cannot be read.
  std::pair<uint64_t, int64_t> sizeAndDate(const base::Context& ctx, const side& c,
                                           uint64_t nodeID) {
    base::Result<inode::Inode> ino = trees_.inodeDansArbre(ctx, c.root, c.generation, nodeID);
    if (!ino) return {0, 0};
    return {ino->RealSize, ino->Modified.Seconds};
  }

  base::Error fichierDesDeuxCotes(const base::Context& ctx, const std::string& chemin,
                                  const namespace_::Entry& avant, const namespace_::Entry& after) {
    if (avant.NodeID == after.NodeID) {
      VELMORFS_ASSIGN_OR_RETURN(
          const base::Bytes a,
          trees_.adresseDansArbre(ctx, version_.root, version_.generation, avant.NodeID));
      VELMORFS_ASSIGN_OR_RETURN(
          const base::Bytes b,
          trees_.adresseDansArbre(ctx, current_.root, current_.generation, after.NodeID));
      if (!a.empty() && a == b) return {};
    }
    ChangementChemin c{.Chemin = chemin, .Nature = NatureModified};
    std::tie(c.TailleAvant, c.DateAvant) = sizeAndDate(ctx, version_, avant.NodeID);
    std::tie(c.TailleApres, c.DateApres) = sizeAndDate(ctx, current_, after.NodeID);
    ++res_.Modifies;
    noter(std::move(c));
    return {};
  }

  base::Error unSeulCote(const base::Context& ctx, const std::string& chemin,
                         const namespace_::Entry& e, Nature nature, int depth) {
    const bool removed = nature == NatureRemoved;
    const side& own = removed ? version_ : current_;
    ChangementChemin c{.Chemin = chemin, .Nature = nature, .EstRepertoire = isFolder(e)};
    if (!c.EstRepertoire) {
      auto [taille, date] = sizeAndDate(ctx, own, e.NodeID);
      (removed ? c.TailleAvant : c.TailleApres) = taille;
      (removed ? c.DateAvant : c.DateApres) = date;
    }
    ++(removed ? res_.Supprimes : res_.Crees);
    noter(std::move(c));
    if (!isFolder(e)) return {};
    // Every path below is reported with the same nature, after the
    // directory itself.
    return removed ? dossierA(ctx, chemin, e.NodeID, 0, depth + 1)
                   : dossierA(ctx, chemin, 0, e.NodeID, depth + 1);
  }

  // Counters are raised before this: the change that finds the list full is
  // counted, not kept, and the walk stops.
  void noter(ChangementChemin c) {
    if (res_.Changements.size() < static_cast<size_t>(limits_.ComparisonChanges)) {
      res_.Changements.push_back(std::move(c));
    } else {
      res_.Tronque = true;
    }
  }

  volume::PublishedTrees trees_;
  const Limits& limits_;
  const side version_;
  const side current_;
  Comparaison res_;
  int examinedNames_ = 0;
};

}  // namespace

base::Result<Comparaison> Catalog::Comparer(const base::Context& ctx, base::ByteView adresse,
                                            base::Duration retention) const {
  const base::TimePoint debut = trees_.horloge().Now();
  VELMORFS_ASSIGN_OR_RETURN(const VueVersion view, OuvrirVersion(ctx, adresse, retention));
  // The published tree only: changes not yet published are not compared.
  const auto [sb, tete] = trees_.etat();
  if (sb == nullptr) return base::Fail(volume::ErrNotMounted);
  comparateur c(trees_, limits_, side{view.InodeRoot(), view.TreeGeneration()},
                side{sb->InodeRoot, sb->TreeGeneration});
  VELMORFS_TRY(c.dossierA(ctx, "", inode::kRootNodeID, inode::kRootNodeID, 0));
  c.resultat().Duree = trees_.horloge().Now() - debut;
  return std::move(c.resultat());
}

}  // namespace velmorfs::versions
