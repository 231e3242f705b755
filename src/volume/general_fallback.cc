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

base::Result<std::map<uint64_t, chemin>> planificateur::chemins(const std::set<uint64_t>& voulus,
                                                                bool avecBases) {
  std::map<uint64_t, chemin> trouves;
  // This device's view of directory x: our pending write, else the known
  // base, else the base tree (the other device's on a failed descent),
  // else the other device's.
  const auto adresseDe = [&](uint64_t x) -> base::Result<base::Bytes> {
    if (auto it = r_.Inodes.find(x); it != r_.Inodes.end()) return it->second;
    if (avecBases && bases_.has_value()) {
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
  while (!file.empty() && trouves.size() < voulus.size() && vus.size() <= kDossiersVisitesMax) {
    auto [x, vers] = std::move(file.front());
    file.pop_front();
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes adresse, adresseDe(x));
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees, entreesDe(adresse));
    for (const namespace_::Entry& e : entrees) {
      chemin suite = vers;
      suite.push_back(etape{x, e.Name});
      if (voulus.contains(e.NodeID) && !trouves.contains(e.NodeID)) trouves[e.NodeID] = suite;
      if (e.Type == namespace_::kTypeDir && !vus.contains(e.NodeID)) {
        vus.insert(e.NodeID);
        file.emplace_back(e.NodeID, std::move(suite));
      }
    }
  }
  return trouves;
}

base::Result<planRebasage> planificateur::replier(std::string_view cas) {
  // The fallback is always reported, with 0 when nothing is copied.
  avis.try_emplace(std::string(cas), 0);

  // Changed regular files, in ascending NodeID order.
  std::map<uint64_t, inode::Inode> gardes;
  for (const auto& [n, ecrit] : r_.Inodes) {
    const base::Bytes notre = sansMarqueur(ecrit);
    if (notre.empty()) continue;
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutre(n));
    if (notre == autre) continue;
    if (base_.has_value()) {
      auto b = s_.v.tree().adresseDansArbre(s_.ctx, *base_, gen_, n);
      if (b && *b == notre) continue;
    }
    VELMORFS_ASSIGN_OR_RETURN(inode::Inode in, lire(notre));
    if (in.Type == inode::Type::File) gardes.emplace(n, std::move(in));
  }
  if (gardes.empty()) return planRebasage{};

  std::set<uint64_t> voulus;
  for (const auto& [n, in] : gardes) voulus.insert(n);
  VELMORFS_ASSIGN_OR_RETURN(const auto parChemin, chemins(voulus, false));
  for (const auto& [n, in] : gardes) {
    std::vector<std::string> dossiers;
    std::string nom;
    if (auto it = parChemin.find(n); it != parChemin.end() && !it->second.empty()) {
      for (size_t i = 0; i + 1 < it->second.size(); ++i) dossiers.push_back(it->second[i].nom);
      nom = it->second.back().nom;
    } else {
      nom = fmt::format("sans-nom-{}", n);
    }
    VELMORFS_ASSIGN_OR_RETURN(const uint64_t c, copierVers(in));
    ajouterAuxConflits(conflits_, dossiers, nom, c);
    compter(cas);
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutre(n));
    if (!autre.empty()) ecartes.insert(n);
  }

  VELMORFS_ASSIGN_OR_RETURN(entreeAjoutee dossier, ecrireConflits(
                                                       s_.ctx, s_.f, [this] { return prendre(); },
                                                       *conflits_, s_.le, plan_));
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes racine, adresseAutre(inode::kRootNodeID));
  demandeFusion demande;
  demande.directory = inode::kRootNodeID;
  demande.base = racine;
  demande.ours = racine;
  demande.theirs = racine;
  demande.added.push_back(std::move(dossier));
  demande.le = s_.le;
  VELMORFS_ASSIGN_OR_RETURN(const issueFusion issue,
                            s_.v.sync().fusionnerDossier(s_.ctx, s_.f, demande));
  plan_[inode::kRootNodeID] = issue.addr;
  return std::move(plan_);
}

}  // namespace velmorfs::volume
