// The general fallback of a rebase: the other device's tree as it is, plus
// one new root folder holding a copy of every regular file this device
// changed, in sub-folders that repeat the files' paths. Also the search of
// those paths in this device's view of the tree.

#include <fmt/format.h>

#include <deque>
#include <utility>

#include "volume/internal.h"
#include "volume/rebase_planner.h"

namespace velmorfs::volume {

base::Result<std::map<uint64_t, chemin>> planificateur::chemins(const std::set<uint64_t>& wanted,
                                                                bool withBases) {
  std::map<uint64_t, chemin> found;
  // This device's view of directory x: our pending write, else the known
  // base, else the base tree (the other device's on a failed descent),
  // else the other device's.
  const auto addressOf = [&](uint64_t x) -> base::Result<base::Bytes> {
    if (auto it = r_.Inodes.find(x); it != r_.Inodes.end()) return it->second;
    if (withBases && bases_.has_value()) {
      if (auto it = bases_->find(x); it != bases_->end()) return it->second;
    }
    if (base_.has_value()) {
      if (auto a = s_.v.tree().adresseDansArbre(s_.ctx, *base_, gen_, x)) return std::move(*a);
    }
    return adresseAutre(x);
  };
  std::set<uint64_t> vus{inode::kRootNodeID};
  std::deque<std::pair<uint64_t, chemin>> file;
  file.emplace_back(inode::kRootNodeID, chemin{});
  while (!file.empty() && found.size() < wanted.size() && vus.size() <= kMaxVisitedFolders) {
    auto [x, to] = std::move(file.front());
    file.pop_front();
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes adresse, addressOf(x));
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees, entreesDe(adresse));
    for (const namespace_::Entry& e : entrees) {
      chemin suite = to;
      suite.push_back(etape{x, e.Name});
      if (wanted.contains(e.NodeID) && !found.contains(e.NodeID)) found[e.NodeID] = suite;
      if (e.Type == namespace_::kTypeDir && !vus.contains(e.NodeID)) {
        vus.insert(e.NodeID);
        file.emplace_back(e.NodeID, std::move(suite));
      }
    }
  }
  return found;
}

base::Result<planRebase> planificateur::replier(std::string_view caseWord) {
  // The fallback is always reported, with 0 when nothing is copied.
  avis.try_emplace(std::string(caseWord), 0);

  // Changed regular files, in ascending NodeID order.
  std::map<uint64_t, inode::Inode> kept;
  for (const auto& [n, ecrit] : r_.Inodes) {
    const base::Bytes notre = withoutMarker(ecrit);
    if (notre.empty()) continue;
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutre(n));
    if (notre == autre) continue;
    if (base_.has_value()) {
      auto b = s_.v.tree().adresseDansArbre(s_.ctx, *base_, gen_, n);
      if (b && *b == notre) continue;
    }
    VELMORFS_ASSIGN_OR_RETURN(inode::Inode in, lire(notre));
    if (in.Type == inode::Type::File) kept.emplace(n, std::move(in));
  }
  if (kept.empty()) return planRebase{};

  std::set<uint64_t> wanted;
  for (const auto& [n, in] : kept) wanted.insert(n);
  VELMORFS_ASSIGN_OR_RETURN(const auto perPath, chemins(wanted, false));
  for (const auto& [n, in] : kept) {
    std::vector<std::string> dossiers;
    std::string nom;
    if (auto it = perPath.find(n); it != perPath.end() && !it->second.empty()) {
      for (size_t i = 0; i + 1 < it->second.size(); ++i) dossiers.push_back(it->second[i].nom);
      nom = it->second.back().nom;
    } else {
      nom = fmt::format("sans-nom-{}", n);
    }
    VELMORFS_ASSIGN_OR_RETURN(const uint64_t c, copyTo(in));
    ajouterAuxConflits(conflits_, dossiers, nom, c);
    count(caseWord);
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutre(n));
    if (!autre.empty()) ecartes.insert(n);
  }

  VELMORFS_ASSIGN_OR_RETURN(entreeAjoutee dossier,
                            ecrireConflits(
                                s_.ctx, s_.f, [this] { return take(); }, *conflits_, s_.le, plan_));
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes root, adresseAutre(inode::kRootNodeID));
  demandeFusion request;
  request.directory = inode::kRootNodeID;
  request.base = root;
  request.ours = root;
  request.theirs = root;
  request.added.push_back(std::move(dossier));
  request.le = s_.le;
  VELMORFS_ASSIGN_OR_RETURN(const issueFusion outcome,
                            s_.v.sync().fusionnerDossier(s_.ctx, s_.f, request));
  plan_[inode::kRootNodeID] = outcome.addr;
  return std::move(plan_);
}

}  // namespace velmorfs::volume
