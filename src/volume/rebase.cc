// The rebase hook of a publication attempt and its three-way planner.

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "base/log.h"
#include "namespace/names.h"
#include "volume/conflict_names.h"
#include "volume/internal.h"
#include "volume/rebase_planner.h"

namespace velmorfs::volume {
// Plans how pending node versions can be published over a root that another device has changed, by
// comparing each node's base version, ours and the other's. The hook tries the three-way planner
// and, on a merge refusal or fallback request, starts a second planner that runs just the general
// fallback; other errors go back to the caller. The planning passes share one workingSets and run
// in a fixed order: classification, directory changes, refusals, copies, merges, publication, then
// checks on the finished plan. Throughout, an empty address means that the node does not exist,
// and withoutMarker maps an all-zero tombstone to that form so the two compare equal.
base::Bytes withoutMarker(base::ByteView addr) {
  if (std::ranges::all_of(addr, [](uint8_t b) { return b == 0; })) return {};
  return base::Bytes(addr.begin(), addr.end());
}

// The motif is carried twice: in the message, and in an errRepli payload that rebaser looks for to
// tell a plan that must fall back from an error that must be returned.
base::Error fallbackRequest(std::string_view motif) {
  return base::MakeTypedError(fmt::format("volume: repli general: {}", motif),
                              errRepli{std::string(motif)});
}

void tracerRepli(std::string_view motif) {
  base::Log(
      "[velmorfs] rebasage : repli general ({}) \u2014 copies de conflit dans un dossier "
      "\u00ab Conflits \u00bb a la racine",
      motif);
}

// --- The session's hook ------------------------------------------------------------

commit::Rebaser sessionRebasage::bracket() {
  // The hook captures this, so the session has to outlive the rebaser it hands out.
  return [this](const commit::Rebasage& r) { return rebaser(r); };
}

// Picks between the three-way plan and the general fallback. A motif left by the replay, or a base
// root that is absent, goes straight to the fallback; otherwise the fallback runs when planifier
// fails with errFusion or errRepli.
base::Result<commit::Writes> sessionRebasage::rebaser(const commit::Rebasage& r) {
  // Only the first rebase of the attempt sees the replay's state.
  const std::optional<etatReprise> etat = std::exchange(reprise, std::nullopt);
  std::map<uint64_t, base::Bytes> bases;
  if (r.Publiees.has_value()) bases = *r.Publiees;
  std::string motif;
  if (etat.has_value()) {
    // try_emplace lets the published addresses win: if Publiees maps node 7 to A and the replay
    // maps it to B, node 7 keeps A, and the replay just fills the gaps.
    for (const auto& [n, a] : etat->bases) bases.try_emplace(n, a);
    motif = etat->repli;
  }
  // Without a base root, a change of ours cannot be told from one of theirs, so three-way planning
  // is not attempted.
  const bool withoutBase = !r.Base.has_value() || withoutMarker(*r.Base).empty();
  if (withoutBase && motif.empty()) {
    tracerRepli(kReasonUnreadableBaseJournal);
    motif = kReasonFallback;
  }
  if (motif.empty()) {
    planificateur p(*this, r, std::move(bases));
    base::Result<planRebase> plan = p.planifier();
    if (plan) {
      // Counts and set-aside nodes are kept from the planner whose plan is returned. Those of a
      // planner that gave up are dropped with it, so the fallback does not count the same
      // conflicts twice.
      retenir(p.avis, p.ecartes);
      return std::move(*plan);
    }
    if (const errFusion* refus = base::As<errFusion>(plan.error())) {
      tracerRepli(refus->motif);
    } else if (const errRepli* repli = base::As<errRepli>(plan.error())) {
      tracerRepli(repli->motif);
    } else {
      // Any other failure says nothing about whether the versions can be merged, so it is returned
      // rather than hidden behind a fallback.
      return base::Fail(plan.error());
    }
    motif = kReasonFallback;
  }
  // A fresh planner is needed: the first may have left entries in its plan and counters before it
  // failed, and the bases map was moved into it.
  planificateur p(*this, r, std::nullopt);
  VELMORFS_ASSIGN_OR_RETURN(planRebase plan, p.replier(motif));
  retenir(p.avis, p.ecartes);
  return plan;
}

// Adds to what the session already holds, so several rebases accumulate: 2 for a case followed by
// 1 gives 3, while a node set aside twice stays a single member of the set.
void sessionRebasage::retenir(const std::map<std::string, int64_t>& comptes,
                              const std::set<uint64_t>& setAside) {
  for (const auto& [caseWord, n] : comptes) avis[caseWord] += n;
  ecartes.insert(setAside.begin(), setAside.end());
}

// --- Lookups -------------------------------------------------------------------------

planificateur::planificateur(sessionRebasage& s, const commit::Rebasage& r,
                             std::optional<std::map<uint64_t, base::Bytes>> bases)
    : s_(s), r_(r), bases_(std::move(bases)), gen_(s.f.generation) {
  // A tombstone root leaves base_ unset, so adresseBase has a single condition to test.
  if (r.Base.has_value() && !withoutMarker(*r.Base).empty()) base_ = *r.Base;
}

planificateur::~planificateur() = default;

// Looks in the known bases first, then in the tree under the base root. An entry holding a
// tombstone is an answer too: the node did not exist at the base, and the tree is not consulted.
// Failures become fallback requests, unlike in adresseAutre, which passes its errors on unchanged.
base::Result<base::Bytes> planificateur::adresseBase(uint64_t n) {
  if (bases_.has_value()) {
    if (auto it = bases_->find(n); it != bases_->end()) return withoutMarker(it->second);
  }
  if (!base_.has_value()) return base::Fail(fallbackRequest(kReasonUnreadableBase));
  auto a = s_.v.tree().adresseDansArbre(s_.ctx, *base_, gen_, n);
  if (!a) return base::Fail(fallbackRequest(kReasonUnreadableBase));
  return withoutMarker(*a);
}

base::Result<base::Bytes> planificateur::adresseAutre(uint64_t n) {
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes a,
                            s_.v.tree().adresseDansArbre(s_.ctx, r_.Autre.InodeRoot, gen_, n));
  return withoutMarker(a);
}

// For a pending node, returns what classify stored in infos_ and so avoids a second tree lookup;
// other nodes, such as one moved without being modified, are looked up.
base::Result<base::Bytes> planificateur::adresseBaseConnue(uint64_t n) {
  if (auto it = infos_.find(n); it != infos_.end()) return it->second.base;
  return adresseBase(n);
}

base::Result<base::Bytes> planificateur::adresseAutreConnue(uint64_t n) {
  if (auto it = infos_.find(n); it != infos_.end()) return it->second.autre;
  return adresseAutre(n);
}

base::Result<inode::Inode> planificateur::lire(base::ByteView adresse) {
  return s_.v.sync().lireInodeToutesGenerations(s_.ctx, adresse, gen_);
}

// An absent node and a non-directory both yield an empty list instead of an error, so callers may
// pass any node's address without checking its type first.
base::Result<std::vector<namespace_::Entry>> planificateur::entreesDe(base::ByteView adresse) {
  const base::Bytes a = withoutMarker(adresse);
  if (a.empty()) return std::vector<namespace_::Entry>{};
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode ino, lire(a));
  if (ino.Type != inode::Type::Directory) return std::vector<namespace_::Entry>{};
  return s_.v.tree().entreesDe(s_.ctx, ino);
}

// Tells whether our removal of e from directory d still matches what the other device has there.
// The directory must be in infos_, since at() throws otherwise; the callers take d from the
// deltas, which are built from pending nodes.
base::Result<bool> planificateur::retraitApplicable(uint64_t d, const namespace_::Entry& e) {
  const infoInode& info = infos_.at(d);
  if (info.autre == info.base) return true;  // the other device left the directory alone
  if (info.autre.empty()) return false;      // it is gone there
  auto it = entreesAutre_.find(d);
  // The other side's entries are read once per directory and kept as pairs of folded name and
  // NodeID, because many removals can come from one directory.
  if (it == entreesAutre_.end()) {
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees, entreesDe(info.autre));
    std::set<paire> pairs;
    for (const namespace_::Entry& x : entrees) {
      VELMORFS_ASSIGN_OR_RETURN(std::string pli, namespace_::Fold(x.Name));
      pairs.insert(paire{std::move(pli), x.NodeID});
    }
    it = entreesAutre_.emplace(d, std::move(pairs)).first;
  }
  VELMORFS_ASSIGN_OR_RETURN(std::string pli, namespace_::Fold(e.Name));
  // Name and node must both match. If we removed "a" naming node 5 and the other device renamed it
  // to "b", the pair (a, 5) is gone and the removal is refused; the same happens if "a" now names
  // node 8.
  return it->second.contains(paire{std::move(pli), e.NodeID});
}

base::Result<bool> planificateur::dossierDansResultat(uint64_t d,
                                                      const std::set<uint64_t>& nonAppliques) {
  if (auto it = infos_.find(d); it != infos_.end()) {
    const infoInode& info = it->second;
    // Our version decides when it exists, differs from the base and is not set aside. Otherwise
    // the directory's fate is the other device's: one unchanged here but deleted there gives
    // false, and a copy meant for it needs another place.
    if (!info.notre.empty() && !nonAppliques.contains(d) && !info.rien) return true;
  }
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutre(d));
  return !autre.empty();
}

// Searches breadth-first from m for d, and counts m as below itself. Each directory is read in its
// planned version if it has one, else in the other device's, so the search follows the tree as it
// would be published.
base::Result<bool> planificateur::descendDe(uint64_t m, uint64_t d) {
  if (d == m) return true;
  // Remembering visited nodes keeps the walk finite even when the tree already contains a cycle
  // that does not pass through d.
  std::set<uint64_t> vus{m};
  std::deque<uint64_t> file{m};
  while (!file.empty()) {
    if (vus.size() > kMaxVisitedFolders) return true;  // as good as a loop
    const uint64_t x = file.front();
    file.pop_front();
    base::Bytes adresse;
    if (auto it = plan_.find(x); it != plan_.end()) {
      adresse = it->second;
    } else {
      VELMORFS_ASSIGN_OR_RETURN(adresse, adresseAutre(x));
    }
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees, entreesDe(adresse));
    for (const namespace_::Entry& e : entrees) {
      if (e.Type != namespace_::kTypeDir || vus.contains(e.NodeID)) continue;
      if (e.NodeID == d) return true;
      vus.insert(e.NodeID);
      file.push_back(e.NodeID);
    }
  }
  return false;
}

base::Result<uint64_t> planificateur::take() { return s_.v.pub().prendreNodeIDReserve(); }

// Records the copy in the plan under its new NodeID at once. The caller must then add a directory
// entry naming that node, or planDefaults reports it as new and under no name.
base::Result<uint64_t> planificateur::copyTo(const inode::Inode& notre) {
  VELMORFS_ASSIGN_OR_RETURN(auto copy, s_.v.sync().copier(s_.ctx, s_.f, notre));
  plan_[copy.first] = std::move(copy.second);
  return copy.first;
}

// --- The planner ---------------------------------------------------------------------

base::Result<planRebase> planificateur::planifier() {
  // The order matters. Moves are settled before removals, which skip them; refusals must be
  // complete before directories are kept or copies placed; placeCopies fills the additions that
  // mergeDirectories consumes; publishOurVersions skips nodes already merged; and checkLoops reads
  // the resulting plan.
  workingSets w;
  for (const auto& [n, a] : r_.Inodes) w.ids.push_back(n);
  VELMORFS_TRY(classify(w));
  VELMORFS_TRY(directoryDeltas(w));
  VELMORFS_TRY(settleBothSides(w));
  VELMORFS_TRY(settleMoves(w));
  VELMORFS_TRY(settleRemovals(w));
  VELMORFS_TRY(keepRefusedReachable(w));
  VELMORFS_TRY(placeCopies(w));
  VELMORFS_TRY(mergeDirectories(w));
  publishOurVersions(w);
  VELMORFS_TRY(checkLoops(w));
  // A plan that would not hold together is never published.
  VELMORFS_ASSIGN_OR_RETURN(const std::vector<std::string> defaults, planDefaults(plan_));
  if (!defaults.empty()) return base::Fail(fallbackRequest(kReasonIncoherentTree));
  // Moves the plan out, so the planner is spent after a success.
  return std::move(plan_);
}

// Each pending NodeID's three versions, and whether ours changes anything
// and meets a different change there.
base::Error planificateur::classify(workingSets& w) {
  for (const uint64_t n : w.ids) {
    infoInode info;
    info.notre = withoutMarker(r_.Inodes.at(n));
    VELMORFS_ASSIGN_OR_RETURN(info.base, adresseBase(n));
    VELMORFS_ASSIGN_OR_RETURN(info.autre, adresseAutre(n));
    if (!info.notre.empty()) {
      // The inode is read just for nodes that exist on our side, so info.in has a value exactly
      // when info.notre is not empty. Later passes dereference it on that basis.
      VELMORFS_ASSIGN_OR_RETURN(info.in, lire(info.notre));
    }
    info.rien = info.notre == info.base;
    // With base A and ours B, theirs C is a double change; theirs A means that we alone changed
    // the node, and theirs B that both sides reached the same version, which needs no settling.
    if (!info.rien) info.dbl = info.autre != info.base && info.autre != info.notre;
    infos_.emplace(n, std::move(info));
  }
  return {};
}

// Where our side added and removed entries. A directory deleted here
// removed every entry of its base version: those removals are recorded too
// where the other device changed the directory, so that a node it moved or
// renamed out of it meanwhile is not deleted from its new place.
base::Error planificateur::directoryDeltas(workingSets& w) {
  for (const uint64_t n : w.ids) {
    infoInode& info = infos_.at(n);
    if (info.rien) continue;
    // Covers a directory we deleted while the other device changed it without deleting it. If it
    // is unchanged there, our deletion applies whole; if it is gone there too, nothing is left to
    // decide.
    const bool deletedHere =
        info.notre.empty() && !info.base.empty() && !info.autre.empty() && info.autre != info.base;
    const bool ourDirectory = info.in.has_value() && info.in->Type == inode::Type::Directory;
    if (!deletedHere && !ourDirectory) continue;
    auto baseEntries = entreesDe(info.base);
    if (!baseEntries) return fallbackRequest(kReasonUnreadableBase);
    if (ourDirectory) {
      VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> ourEntries,
                                s_.v.tree().entreesDe(s_.ctx, *info.in));
      VELMORFS_ASSIGN_OR_RETURN(info.delta, calculerDelta(*baseEntries, ourEntries));
    } else {
      // Only the entries whose node still lives there: a node both sides
      // deleted needs no decision.
      info.delta = deltaDossier{};
      for (const namespace_::Entry& e : *baseEntries) {
        VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutreConnue(e.NodeID));
        if (!autre.empty()) info.delta->retraits.push_back(e);
      }
    }
    // Indexing both lists by node makes a move recognisable: taking node 9 from directory 4 to
    // directory 6 leaves 9 with a removal placed in 4 and an addition placed in 6.
    for (const namespace_::Entry& e : info.delta->ajouts) {
      w.ajoutsParNoeud[e.NodeID].push_back(emplacement{n, e});
    }
    for (const namespace_::Entry& e : info.delta->retraits) {
      w.retraitsParNoeud[e.NodeID].push_back(emplacement{n, e});
    }
  }
  return {};
}

// Nodes changed on both sides, differently.
base::Error planificateur::settleBothSides(workingSets& w) {
  for (const uint64_t n : w.ids) {
    const infoInode& info = infos_.at(n);
    if (!info.dbl) continue;
    // We deleted what the other device modified: its version wins. Putting the node in both sets
    // keeps our tombstone out of the plan and the entry in its directory.
    if (info.notre.empty()) {
      w.retraitsRefuses.insert(n);
      w.nonAppliques.insert(n);
      count(kCaseSuppressionNotApplied);
    } else if (info.in->Type != inode::Type::Directory) {
      // The node itself keeps the other device's state, deletion included, and our content goes to
      // a copy. Our additions and removals of its name are refused as well, so a rename made here
      // does not move their version.
      w.aCopier.push_back(n);
      w.nonAppliques.insert(n);
      w.ajoutsRefuses.insert(n);
      w.retraitsRefuses.insert(n);
      count(info.autre.empty() ? kCaseRemovedElsewhere : kContentCase);
    } else if (info.autre.empty()) {
      // Entries we added would have no directory to live in, so the whole plan falls back. With no
      // additions, dropping our version loses no new entry. A directory alive on both sides is
      // left for mergeDirectories.
      if (!info.delta->ajouts.empty()) return fallbackRequest(kReasonCreationInRemoved);
      w.nonAppliques.insert(n);  // the directory stays deleted
    }
  }
  return {};
}

// Our moves and renames, refused where a removal they make no longer
// applies or the node is gone there.
base::Error planificateur::settleMoves(workingSets& w) {
  for (const auto& [m, places] : w.ajoutsParNoeud) {
    if (w.ajoutsRefuses.contains(m)) continue;
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes b, adresseBaseConnue(m));
    if (b.empty()) continue;  // a creation always applies
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutreConnue(m));
    // A move needs the node to exist there and all of its removals to apply still. Refusing both
    // halves together matters: keeping just the addition would give the node two names, keeping
    // just the removal would leave it with none.
    bool applicable = !autre.empty();
    if (auto it = w.retraitsParNoeud.find(m); it != w.retraitsParNoeud.end()) {
      for (const emplacement& p : it->second) {
        if (!applicable) break;
        VELMORFS_ASSIGN_OR_RETURN(applicable, retraitApplicable(p.dir, p.e));
      }
    }
    if (applicable) continue;
    w.ajoutsRefuses.insert(m);
    w.retraitsRefuses.insert(m);
    count(kCaseRenameNotApplied);
    if (auto it = infos_.find(m); it != infos_.end()) {
      const infoInode& info = it->second;
      // The nonAppliques test also stops a file from entering aCopier twice. A file that was moved
      // but not modified has nothing to save and gets no copy.
      if (!info.notre.empty() && !info.rien && !w.nonAppliques.contains(m) &&
          info.in->Type == inode::Type::File) {
        // Our content survives as a conflict copy.
        w.aCopier.push_back(m);
        w.nonAppliques.insert(m);
      }
    }
  }
  return {};
}

// Our removals, refused where the other device changed the entry.
base::Error planificateur::settleRemovals(workingSets& w) {
  for (const auto& [m, places] : w.retraitsParNoeud) {
    if (auto it = w.ajoutsParNoeud.find(m); it != w.ajoutsParNoeud.end() && !it->second.empty()) {
      continue;  // a move, settled above
    }
    if (w.retraitsRefuses.contains(m)) continue;
    for (const emplacement& p : places) {
      VELMORFS_ASSIGN_OR_RETURN(const bool applicable, retraitApplicable(p.dir, p.e));
      if (applicable) continue;
      w.retraitsRefuses.insert(m);
      // When the node was deleted here, not merely unlinked, its tombstone must be withheld too;
      // otherwise the kept entry would name a deleted node.
      if (auto it = infos_.find(m); it != infos_.end() && it->second.notre.empty()) {
        w.nonAppliques.insert(m);
      }
      count(kCaseSuppressionNotApplied);
      // One refused place is enough, and stopping here counts the node once however many entries
      // it had.
      break;
    }
  }
  return {};
}

// A node whose removal is refused stays where the other device has it. When
// that is a directory deleted here, the deletion would leave the node under
// no directory: it is refused too, and so on up. Each directory deleted
// here and kept is then merged with no entries of ours, so that our other
// removals in it still apply and no entry names a node deleted here.
base::Error planificateur::keepRefusedReachable(workingSets& w) {
  if (w.retraitsRefuses.empty()) return {};
  std::map<uint64_t, uint64_t> holders;  // node -> directory deleted here holding it there
  for (const uint64_t n : w.ids) {
    const infoInode& info = infos_.at(n);
    if (!info.notre.empty() || info.rien || info.autre.empty()) continue;
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees, entreesDe(info.autre));
    for (const namespace_::Entry& e : entrees) holders[e.NodeID] = n;
  }
  // Climbs from each refused node to its holder. If 12 is refused and sits there in 8, itself in
  // 3, both deleted here, then 8 and 3 are refused in turn. The climb stops at a directory not
  // deleted here, or at one already refused, which has its own turn in pending.
  std::set<uint64_t> pending = w.retraitsRefuses;
  while (!pending.empty()) {
    const uint64_t k = pending.extract(pending.begin()).value();
    const auto h = holders.find(k);
    if (h == holders.end() || !w.retraitsRefuses.insert(h->second).second) continue;
    w.nonAppliques.insert(h->second);
    count(kCaseSuppressionNotApplied);
    pending.insert(h->second);
  }
  for (const uint64_t n : w.ids) {
    const infoInode& info = infos_.at(n);
    if (!info.notre.empty() || info.rien || info.autre.empty() || !w.nonAppliques.contains(n)) {
      continue;
    }
    // The type has to come from the other device's version, because ours is deleted and has no
    // inode to look at.
    VELMORFS_ASSIGN_OR_RETURN(const inode::Inode theirs, lire(info.autre));
    if (theirs.Type == inode::Type::Directory) w.keptDeleted.insert(n);
  }
  return {};
}

// Each conflict copy goes beside its file where that directory survives,
// else into the conflict folder at the root.
base::Error planificateur::placeCopies(workingSets& w) {
  // Copies whose node we added somewhere take directory and name from that addition. The others
  // need a path lookup, done in one call for all of them.
  std::set<uint64_t> withoutPlace;
  for (const uint64_t m : w.aCopier) {
    if (!w.ajoutsParNoeud.contains(m)) withoutPlace.insert(m);
  }
  std::map<uint64_t, chemin> perPath;
  if (!withoutPlace.empty()) {
    VELMORFS_ASSIGN_OR_RETURN(perPath, chemins(withoutPlace, true));
  }
  const base::TimePoint le = s_.le;
  for (const uint64_t m : w.aCopier) {
    std::optional<uint64_t> dossier;
    std::string nom;
    if (auto it = w.ajoutsParNoeud.find(m); it != w.ajoutsParNoeud.end() && !it->second.empty()) {
      dossier = it->second.front().dir;
      nom = it->second.front().e.Name;
    } else if (auto c = perPath.find(m); c != perPath.end() && !c->second.empty()) {
      dossier = c->second.back().dir;
      nom = c->second.back().nom;
    } else {
      // A node with no known place still needs a name: node 42 becomes "sans-nom-42" and, having
      // no directory, goes to the conflict folder.
      nom = fmt::format("sans-nom-{}", m);
    }
    bool inFolder = false;
    if (dossier.has_value()) {
      VELMORFS_ASSIGN_OR_RETURN(inFolder, dossierDansResultat(*dossier, w.nonAppliques));
    }
    // Dereferencing in is valid here because both passes that fill aCopier require our version to
    // exist.
    VELMORFS_ASSIGN_OR_RETURN(const uint64_t c, copyTo(*infos_.at(m).in));
    ecartes.insert(m);
    if (inFolder) {
      w.ajoutsParDossier[*dossier].push_back(
          entreeAjoutee{namespace_::Entry{c, namespace_::kTypeFile, nom},
                        [nom, le](int rang) { return nomConflit(nom, le, rang); }});
    } else {
      ajouterAuxConflits(conflits_, {}, nom, c);
    }
  }
  // The folder is written after the loop, once its contents are complete. Its entry is then queued
  // on the root directory, which makes mergeDirectories merge the root as well.
  if (conflits_ != nullptr) {
    VELMORFS_ASSIGN_OR_RETURN(entreeAjoutee dossier,
                              ecrireConflits(
                                  s_.ctx, s_.f, [this] { return take(); }, *conflits_, le, plan_));
    w.ajoutsParDossier[inode::kRootNodeID].push_back(std::move(dossier));
  }
  return {};
}

// The directories changed on both sides, those our refusals touch, those
// that receive copies or the conflict folder, and those deleted here but
// kept, each merged into the plan.
base::Error planificateur::mergeDirectories(workingSets& w) {
  std::set<uint64_t> aFusionner = w.keptDeleted;
  for (const auto& [n, info] : infos_) {
    if (w.nonAppliques.contains(n) || info.rien || !info.in.has_value() ||
        info.in->Type != inode::Type::Directory) {
      continue;
    }
    // A directory changed on our side alone could be published as it is, unless it contains one of
    // our refused additions or removals. Then it has to be merged so that the refusal takes effect
    // in its entries.
    const auto touche = [&] {
      return std::ranges::any_of(
                 info.delta->ajouts,
                 [&](const auto& e) { return w.ajoutsRefuses.contains(e.NodeID); }) ||
             std::ranges::any_of(info.delta->retraits, [&](const auto& e) {
               return w.retraitsRefuses.contains(e.NodeID);
             });
    };
    if (info.dbl || touche()) aFusionner.insert(n);
  }
  for (const auto& [d, ajouts] : w.ajoutsParDossier) aFusionner.insert(d);

  for (const uint64_t d : aFusionner) {
    demandeFusion request;
    request.directory = d;
    request.ajoutsRefuses = w.ajoutsRefuses;
    request.retraitsRefuses = w.retraitsRefuses;
    if (auto it = w.ajoutsParDossier.find(d); it != w.ajoutsParDossier.end()) {
      request.added = it->second;
    }
    request.le = s_.le;
    const auto it = infos_.find(d);
    // Ours is set to the other device's version, so the request brings in no entries of our own,
    // while oursDeleted and the real base tell the merge that the directory was deleted here.
    if (w.keptDeleted.contains(d)) {
      request.base = it->second.base;
      request.ours = it->second.autre;
      request.theirs = it->second.autre;
      request.oursDeleted = true;
    } else if (it != infos_.end() && !it->second.notre.empty() && !w.nonAppliques.contains(d) &&
               !it->second.rien) {
      request.base = it->second.base;
      request.ours = it->second.notre;
      request.theirs = it->second.autre;
    } else {
      // Only the added entries change the other device's version.
      VELMORFS_ASSIGN_OR_RETURN(request.theirs, adresseAutre(d));
      // With three equal versions there is no difference to merge, which leaves the queued
      // additions as the sole change.
      request.base = request.theirs;
      request.ours = request.theirs;
    }
    VELMORFS_ASSIGN_OR_RETURN(const issueFusion outcome,
                              s_.v.sync().fusionnerDossier(s_.ctx, s_.f, request));
    plan_[d] = outcome.addr;
    if (outcome.renommes > 0) count(kCaseSameName, outcome.renommes);
  }
  return {};
}

// Our versions that apply as they are; a tombstone publishes the deletion.
void planificateur::publishOurVersions(const workingSets& w) {
  for (const uint64_t n : w.ids) {
    const infoInode& info = infos_.at(n);
    // A merged directory is already in the plan, and overwriting it here would discard the other
    // device's entries.
    if (w.nonAppliques.contains(n) || info.rien || plan_.contains(n)) continue;
    // Takes the raw address instead of info.notre, in which a tombstone has been reduced to an
    // empty value.
    plan_[n] = r_.Inodes.at(n);
  }
}

// A directory we moved must not end up below itself.
base::Error planificateur::checkLoops(const workingSets& w) {
  for (const auto& [m, places] : w.ajoutsParNoeud) {
    if (w.ajoutsRefuses.contains(m)) continue;
    for (const emplacement& p : places) {
      if (p.e.Type != namespace_::kTypeDir) continue;
      VELMORFS_ASSIGN_OR_RETURN(const base::Bytes b, adresseBaseConnue(m));
      // A directory absent from the base is a creation of ours, not a move, and is skipped.
      if (b.empty()) continue;
      // Example: we move 4 into 9 while the other device moves 9 into 4. Each move is valid alone,
      // but the walk from 4 finds 9 beneath it, and the plan falls back.
      VELMORFS_ASSIGN_OR_RETURN(const bool loop, descendDe(m, p.dir));
      if (loop) return fallbackRequest(kLoopReason);
    }
  }
  return {};
}

// Checks the plan against the other device's tree and returns a line for each inconsistency, so an
// empty list means none was found. Just the planned nodes are compared, as the rest of the tree
// stays as that device left it.
base::Result<std::vector<std::string>> planificateur::planDefaults(const planRebase& plan) {
  const auto otherOf = [this](uint64_t n) { return adresseAutreConnue(n); };
  const auto live = [&](uint64_t n) -> base::Result<bool> {
    if (auto it = plan.find(n); it != plan.end()) return !withoutMarker(it->second).empty();
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, otherOf(n));
    return !autre.empty();
  };
  // A multiset keeps repeats, so a node newly named twice within one directory is counted as two
  // additions.
  const auto idsOf = [this](base::ByteView adresse) -> base::Result<std::multiset<uint64_t>> {
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees, entreesDe(adresse));
    std::multiset<uint64_t> ids;
    for (const namespace_::Entry& e : entrees) ids.insert(e.NodeID);
    return ids;
  };
  std::set<uint64_t> losesName, gainsName, retires;
  std::map<uint64_t, int> addedCounts;
  for (const auto& [n, adresse] : plan) {
    const base::Bytes notre = withoutMarker(adresse);
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, otherOf(n));
    if (notre == autre) continue;
    if (notre.empty()) losesName.insert(n);
    if (autre.empty()) gainsName.insert(n);
    VELMORFS_ASSIGN_OR_RETURN(const std::multiset<uint64_t> after, idsOf(notre));
    VELMORFS_ASSIGN_OR_RETURN(const std::multiset<uint64_t> avant, idsOf(autre));
    // Names lost and gained are collected over all planned directories before judging. Moving 9
    // from 4 to 6 puts 9 in retires through 4 and counts one addition through 6, which together
    // are consistent.
    for (const uint64_t id : avant) {
      if (!after.contains(id)) retires.insert(id);
    }
    for (const uint64_t id : after) {
      if (!avant.contains(id)) ++addedCounts[id];
    }
  }
  std::vector<std::string> defaults;
  for (const uint64_t n : losesName) {
    if (!retires.contains(n)) defaults.push_back(fmt::format("{}: deleted, still named", n));
  }
  for (const uint64_t n : retires) {
    VELMORFS_ASSIGN_OR_RETURN(const bool lives, live(n));
    // A live node may lose an entry if it gains another one; otherwise it could no longer be
    // reached from any directory.
    if (lives && !addedCounts.contains(n))
      defaults.push_back(fmt::format("{}: live, under no name", n));
  }
  for (const uint64_t n : gainsName) {
    if (!addedCounts.contains(n)) defaults.push_back(fmt::format("{}: new, under no name", n));
  }
  for (const auto& [n, times] : addedCounts) {
    VELMORFS_ASSIGN_OR_RETURN(const bool lives, live(n));
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, otherOf(n));
    if (!lives) {
      defaults.push_back(fmt::format("{}: deleted, named", n));
    } else if (times > 1 || (!autre.empty() && !retires.contains(n))) {
      defaults.push_back(fmt::format("{}: under two names", n));
    }
  }
  return defaults;
}

}  // namespace velmorfs::volume
