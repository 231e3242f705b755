#pragma once

// The versions of one mounted volume: the chain walk, the version list
// merged with the store's history, the lookup of one version, views and
// reads of a version, comparison with the current tree, and statistics.
//
// A catalogue holds no state of its own: the history cache, the superblock
// cache and the structure cache belong to the volume. It takes no volume
// lock beyond the brief read of the current state, so any number of callers
// may use one catalogue, beside writers. The volume must outlive it.
//
// Retention: every operation takes the period from its caller. A version is
// retained when it is the head or when its superblock's timestamp is
// strictly less than the period old, on the volume's clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/store.h"
#include "versions/chain.h"
#include "versions/comparison.h"
#include "versions/limits.h"
#include "versions/stats.h"
#include "versions/view.h"
#include "volume/published_trees.h"
#include "volume/volume.h"

namespace velmorfs::versions {

// Called once per superblock of a walk, head first; an error ends the walk.
using Visitor = std::function<base::Error(const RacineDatee&)>;

class Catalog {
 public:
  explicit Catalog(volume::Volume& vol, Limits limits = {});

  // --- The chain (chain.cc) ---
  // Follows PrevBlock from the head. An unreadable superblock ends the walk
  // without error and leaves the chain incomplete; a missing one
  // (store::ErrBlockNotFound) ends it complete. ErrNotMounted without a head.
  base::Result<ParcoursChaine> parcourirChaine(const base::Context& ctx, base::Duration retention,
                                               const Visitor& visitor = nullptr) const;
  // The version list, head first, merged with the store's history. Reading
  // it never brings blocks back from the store's quarantine.
  base::Result<VersionList> Versions(const base::Context& ctx, base::Duration retention) const;
  // The retained version at that address, from the chain or else from the
  // history: ErrUnknownVersion when neither holds it, ErrVersionExpired
  // when it is not retained.
  base::Result<RacineDatee> resoudreVersion(const base::Context& ctx, base::ByteView adresse,
                                            base::Duration retention) const;

  // --- Views (view.cc) ---
  base::Result<VueVersion> OuvrirVersion(const base::Context& ctx, base::ByteView adresse,
                                         base::Duration retention) const;
  // At most `longueur` bytes (0 or more than kMaxReadVersion:
  // kMaxReadVersion) of the file at `chemin` in the version, from
  // `offset`; no bytes at or past the end. Path errors wrap
  // ErrPathMissingInVersion.
  base::Result<VersionRead> LireVersion(const base::Context& ctx, base::ByteView adresse,
                                        std::string_view chemin, uint64_t offset, uint32_t longueur,
                                        base::Duration retention) const;

  // --- Comparison (comparison.cc) ---
  // What changed between the version and the current published tree;
  // changes not yet published are not seen.
  base::Result<Comparaison> Comparer(const base::Context& ctx, base::ByteView adresse,
                                     base::Duration retention) const;

  // --- Statistics (stats.cc) ---
  base::Result<versions::Stats> Stats(const base::Context& ctx) const;

 private:
  // --- The store's history (history.cc) ---
  // The record of a root known only from the history: not ok when its
  // superblock cannot be read (logged).
  std::optional<RacineDatee> racineConsignee(const base::Context& ctx, base::TimePoint limit,
                                             const store::RacineConsignee& r) const;
  // The publications newer than the head whose chain comes down to it, or
  // none.
  std::optional<std::set<base::Bytes>> relieesALaTete(
      const base::Context& ctx, const std::vector<store::RacineConsignee>& history,
      uint64_t headSequence, base::ByteView tete) const;
  std::vector<RacineDatee> fusionnerHistorique(const base::Context& ctx,
                                               std::vector<RacineDatee> chaine,
                                               base::Duration retention) const;
  std::optional<RacineDatee> chercherDansHistorique(const base::Context& ctx,
                                                    base::ByteView adresse,
                                                    base::Duration retention) const;

  // --- Statistics (stats.cc) ---
  void compterChaine(const base::Context& ctx, base::ByteView tete, versions::Stats& s) const;
  base::Error compterInodes(const base::Context& ctx, base::ByteView root, uint64_t generation,
                            versions::Stats& s) const;

  volume::PublishedTrees trees_;
  Limits limits_;
};

}  // namespace velmorfs::versions
