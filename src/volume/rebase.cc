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
base::Bytes sansMarqueur(base::ByteView addr) {
  if (std::ranges::all_of(addr, [](uint8_t b) { return b == 0; })) return {};
  return base::Bytes(addr.begin(), addr.end());
}

base::Error demandeRepli(std::string_view motif) {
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

commit::Rebaser sessionRebasage::crochet() {
  return [this](const commit::Rebasage& r) { return rebaser(r); };
}

base::Result<commit::Writes> sessionRebasage::rebaser(const commit::Rebasage& r) {
  // Only the first rebase of the attempt sees the replay's state.
  const std::optional<etatReprise> etat = std::exchange(reprise, std::nullopt);
  std::map<uint64_t, base::Bytes> bases;
  if (r.Publiees.has_value()) bases = *r.Publiees;
  std::string motif;
  if (etat.has_value()) {
    for (const auto& [n, a] : etat->bases) bases.try_emplace(n, a);
    motif = etat->repli;
  }
  const bool sansBase = !r.Base.has_value() || sansMarqueur(*r.Base).empty();
  if (sansBase && motif.empty()) {
    tracerRepli(kMotifBaseJournalIllisible);
    motif = kRepliMotif;
  }
  if (motif.empty()) {
    planificateur p(*this, r, std::move(bases));
    base::Result<planRebasage> plan = p.planifier();
    if (plan) {
      retenir(p.avis, p.ecartes);
      return std::move(*plan);
    }
    if (const errFusion* refus = base::As<errFusion>(plan.error())) {
      tracerRepli(refus->motif);
    } else if (const errRepli* repli = base::As<errRepli>(plan.error())) {
      tracerRepli(repli->motif);
    } else {
      return base::Fail(plan.error());
    }
    motif = kRepliMotif;
  }
  planificateur p(*this, r, std::nullopt);
  VELMORFS_ASSIGN_OR_RETURN(planRebasage plan, p.replier(motif));
  retenir(p.avis, p.ecartes);
  return plan;
}

void sessionRebasage::retenir(const std::map<std::string, int64_t>& comptes,
                              const std::set<uint64_t>& misDeCote) {
  for (const auto& [cas, n] : comptes) avis[cas] += n;
  ecartes.insert(misDeCote.begin(), misDeCote.end());
}

// --- Lookups -------------------------------------------------------------------------

planificateur::planificateur(sessionRebasage& s, const commit::Rebasage& r,
                             std::optional<std::map<uint64_t, base::Bytes>> bases)
    : s_(s), r_(r), bases_(std::move(bases)), gen_(s.f.generation) {
  if (r.Base.has_value() && !sansMarqueur(*r.Base).empty()) base_ = *r.Base;
}

planificateur::~planificateur() = default;

base::Result<base::Bytes> planificateur::adresseBase(uint64_t n) {
  if (bases_.has_value()) {
    if (auto it = bases_->find(n); it != bases_->end()) return sansMarqueur(it->second);
  }
  if (!base_.has_value()) return base::Fail(demandeRepli(kMotifBaseIllisible));
  auto a = s_.v.tree().adresseDansArbre(s_.ctx, *base_, gen_, n);
  if (!a) return base::Fail(demandeRepli(kMotifBaseIllisible));
  return sansMarqueur(*a);
}

base::Result<base::Bytes> planificateur::adresseAutre(uint64_t n) {
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes a,
                            s_.v.tree().adresseDansArbre(s_.ctx, r_.Autre.InodeRoot, gen_, n));
  return sansMarqueur(a);
}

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

base::Result<std::vector<namespace_::Entry>> planificateur::entreesDe(base::ByteView adresse) {
  const base::Bytes a = sansMarqueur(adresse);
  if (a.empty()) return std::vector<namespace_::Entry>{};
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode ino, lire(a));
  if (ino.Type != inode::Type::Directory) return std::vector<namespace_::Entry>{};
  return s_.v.tree().entreesDe(s_.ctx, ino);
}

base::Result<bool> planificateur::retraitApplicable(uint64_t d, const namespace_::Entry& e) {
  const infoInode& info = infos_.at(d);
  if (info.autre == info.base) return true;  // the other device left the directory alone
  if (info.autre.empty()) return false;      // it is gone there
  auto it = entreesAutre_.find(d);
  if (it == entreesAutre_.end()) {
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees, entreesDe(info.autre));
    std::set<paire> paires;
    for (const namespace_::Entry& x : entrees) {
      VELMORFS_ASSIGN_OR_RETURN(std::string pli, namespace_::Fold(x.Name));
      paires.insert(paire{std::move(pli), x.NodeID});
    }
    it = entreesAutre_.emplace(d, std::move(paires)).first;
  }
  VELMORFS_ASSIGN_OR_RETURN(std::string pli, namespace_::Fold(e.Name));
  return it->second.contains(paire{std::move(pli), e.NodeID});
}

base::Result<bool> planificateur::dossierDansResultat(uint64_t d,
                                                      const std::set<uint64_t>& nonAppliques) {
  if (auto it = infos_.find(d); it != infos_.end()) {
    const infoInode& info = it->second;
    if (!info.notre.empty() && !nonAppliques.contains(d) && !info.rien) return true;
  }
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutre(d));
  return !autre.empty();
}

base::Result<bool> planificateur::descendDe(uint64_t m, uint64_t d) {
  if (d == m) return true;
  std::set<uint64_t> vus{m};
  std::deque<uint64_t> file{m};
  while (!file.empty()) {
    if (vus.size() > kDossiersVisitesMax) return true;  // as good as a loop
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

base::Result<uint64_t> planificateur::prendre() { return s_.v.pub().prendreNodeIDReserve(); }

base::Result<uint64_t> planificateur::copierVers(const inode::Inode& notre) {
  VELMORFS_ASSIGN_OR_RETURN(auto copie, s_.v.sync().copier(s_.ctx, s_.f, notre));
  plan_[copie.first] = std::move(copie.second);
  return copie.first;
}

// --- The planner ---------------------------------------------------------------------

base::Result<planRebasage> planificateur::planifier() {
  // 1. Classification.
  std::vector<uint64_t> ids;
  for (const auto& [n, a] : r_.Inodes) ids.push_back(n);
  for (const uint64_t n : ids) {
    infoInode info;
    info.notre = sansMarqueur(r_.Inodes.at(n));
    VELMORFS_ASSIGN_OR_RETURN(info.base, adresseBase(n));
    VELMORFS_ASSIGN_OR_RETURN(info.autre, adresseAutre(n));
    if (!info.notre.empty()) {
      VELMORFS_ASSIGN_OR_RETURN(info.in, lire(info.notre));
    }
    info.rien = info.notre == info.base;
    if (!info.rien) info.dbl = info.autre != info.base && info.autre != info.notre;
    infos_.emplace(n, std::move(info));
  }

  // 2. Directory deltas.
  std::map<uint64_t, std::vector<emplacement>> ajoutsParNoeud;
  std::map<uint64_t, std::vector<emplacement>> retraitsParNoeud;
  for (const uint64_t n : ids) {
    infoInode& info = infos_.at(n);
    if (info.rien || !info.in.has_value() || info.in->Type != inode::Type::Directory) continue;
    auto baseEntrees = entreesDe(info.base);
    if (!baseEntrees) return base::Fail(demandeRepli(kMotifBaseIllisible));
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> notres,
                              s_.v.tree().entreesDe(s_.ctx, *info.in));
    VELMORFS_ASSIGN_OR_RETURN(info.delta, calculerDelta(*baseEntrees, notres));
    for (const namespace_::Entry& e : info.delta->ajouts) {
      ajoutsParNoeud[e.NodeID].push_back(emplacement{n, e});
    }
    for (const namespace_::Entry& e : info.delta->retraits) {
      retraitsParNoeud[e.NodeID].push_back(emplacement{n, e});
    }
  }

  // 3. Changes on both sides.
  std::set<uint64_t> ajoutsRefuses, retraitsRefuses, nonAppliques;
  std::vector<uint64_t> aCopier;
  for (const uint64_t n : ids) {
    const infoInode& info = infos_.at(n);
    if (!info.dbl) continue;
    if (info.notre.empty()) {
      retraitsRefuses.insert(n);
      nonAppliques.insert(n);
      compter(kCasSuppressionNonAppliquee);
    } else if (info.in->Type != inode::Type::Directory) {
      aCopier.push_back(n);
      nonAppliques.insert(n);
      ajoutsRefuses.insert(n);
      retraitsRefuses.insert(n);
      compter(info.autre.empty() ? kCasSupprimeAilleurs : kCasContenu);
    } else if (info.autre.empty()) {
      if (!info.delta->ajouts.empty()) return base::Fail(demandeRepli(kMotifCreationDansSupprime));
      nonAppliques.insert(n);  // the directory stays deleted
    }
  }

  // 4. Moves and renames.
  for (const auto& [m, places] : ajoutsParNoeud) {
    if (ajoutsRefuses.contains(m)) continue;
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes b, adresseBaseConnue(m));
    if (b.empty()) continue;  // a creation always applies
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes autre, adresseAutreConnue(m));
    bool applicable = !autre.empty();
    if (auto it = retraitsParNoeud.find(m); it != retraitsParNoeud.end()) {
      for (const emplacement& p : it->second) {
        if (!applicable) break;
        VELMORFS_ASSIGN_OR_RETURN(applicable, retraitApplicable(p.dir, p.e));
      }
    }
    if (applicable) continue;
    ajoutsRefuses.insert(m);
    retraitsRefuses.insert(m);
    compter(kCasRenommageNonApplique);
    if (auto it = infos_.find(m); it != infos_.end()) {
      const infoInode& info = it->second;
      if (!info.notre.empty() && !info.rien && !nonAppliques.contains(m) &&
          info.in->Type == inode::Type::File) {
        // Our content survives as a conflict copy.
        aCopier.push_back(m);
        nonAppliques.insert(m);
      }
    }
  }

  // 5. Removals.
  for (const auto& [m, places] : retraitsParNoeud) {
    if (auto it = ajoutsParNoeud.find(m); it != ajoutsParNoeud.end() && !it->second.empty()) {
      continue;  // a move, settled above
    }
    if (retraitsRefuses.contains(m)) continue;
    for (const emplacement& p : places) {
      VELMORFS_ASSIGN_OR_RETURN(const bool applicable, retraitApplicable(p.dir, p.e));
      if (applicable) continue;
      retraitsRefuses.insert(m);
      if (auto it = infos_.find(m); it != infos_.end() && it->second.notre.empty()) {
        nonAppliques.insert(m);
      }
      compter(kCasSuppressionNonAppliquee);
      break;
    }
  }

  // 6. Placing the copies.
  std::map<uint64_t, std::vector<entreeAjoutee>> ajoutsParDossier;
  std::set<uint64_t> sansPlace;
  for (const uint64_t m : aCopier) {
    if (!ajoutsParNoeud.contains(m)) sansPlace.insert(m);
  }
  std::map<uint64_t, chemin> parChemin;
  if (!sansPlace.empty()) {
    VELMORFS_ASSIGN_OR_RETURN(parChemin, chemins(sansPlace, true));
  }
  const base::TimePoint le = s_.le;
  for (const uint64_t m : aCopier) {
    std::optional<uint64_t> dossier;
    std::string nom;
    if (auto it = ajoutsParNoeud.find(m); it != ajoutsParNoeud.end() && !it->second.empty()) {
      dossier = it->second.front().dir;
      nom = it->second.front().e.Name;
    } else if (auto c = parChemin.find(m); c != parChemin.end() && !c->second.empty()) {
      dossier = c->second.back().dir;
      nom = c->second.back().nom;
    } else {
      nom = fmt::format("sans-nom-{}", m);
    }
    bool dansDossier = false;
    if (dossier.has_value()) {
      VELMORFS_ASSIGN_OR_RETURN(dansDossier, dossierDansResultat(*dossier, nonAppliques));
    }
    VELMORFS_ASSIGN_OR_RETURN(const uint64_t c, copierVers(*infos_.at(m).in));
    ecartes.insert(m);
    if (dansDossier) {
      ajoutsParDossier[*dossier].push_back(
          entreeAjoutee{namespace_::Entry{c, namespace_::kTypeFile, nom},
                        [nom, le](int rang) { return nomConflit(nom, le, rang); }});
    } else {
      ajouterAuxConflits(conflits_, {}, nom, c);
    }
  }

  // 7. The conflict folder.
  if (conflits_ != nullptr) {
    VELMORFS_ASSIGN_OR_RETURN(entreeAjoutee dossier, ecrireConflits(
                                                         s_.ctx, s_.f, [this] { return prendre(); },
                                                         *conflits_, le, plan_));
    ajoutsParDossier[inode::kRootNodeID].push_back(std::move(dossier));
  }

  // 8. Directories to merge.
  std::set<uint64_t> aFusionner;
  for (const auto& [n, info] : infos_) {
    if (nonAppliques.contains(n) || info.rien || !info.in.has_value() ||
        info.in->Type != inode::Type::Directory) {
      continue;
    }
    const auto touche = [&] {
      return std::ranges::any_of(info.delta->ajouts,
                                 [&](const auto& e) { return ajoutsRefuses.contains(e.NodeID); }) ||
             std::ranges::any_of(info.delta->retraits,
                                 [&](const auto& e) { return retraitsRefuses.contains(e.NodeID); });
    };
    if (info.dbl || touche()) aFusionner.insert(n);
  }
  for (const auto& [d, ajouts] : ajoutsParDossier) aFusionner.insert(d);

  // 9. Merges.
  for (const uint64_t d : aFusionner) {
    demandeFusion demande;
    demande.directory = d;
    demande.ajoutsRefuses = ajoutsRefuses;
    demande.retraitsRefuses = retraitsRefuses;
    if (auto it = ajoutsParDossier.find(d); it != ajoutsParDossier.end()) {
      demande.added = it->second;
    }
    demande.le = le;
    const auto it = infos_.find(d);
    if (it != infos_.end() && !it->second.notre.empty() && !nonAppliques.contains(d) &&
        !it->second.rien) {
      demande.base = it->second.base;
      demande.ours = it->second.notre;
      demande.theirs = it->second.autre;
    } else {
      // Only the added entries change the other device's version.
      VELMORFS_ASSIGN_OR_RETURN(demande.theirs, adresseAutre(d));
      demande.base = demande.theirs;
      demande.ours = demande.theirs;
    }
    VELMORFS_ASSIGN_OR_RETURN(const issueFusion issue,
                              s_.v.sync().fusionnerDossier(s_.ctx, s_.f, demande));
    plan_[d] = issue.addr;
    if (issue.renommes > 0) compter(kCasMemeNom, issue.renommes);
  }

  // 10. Our own versions.
  for (const uint64_t n : ids) {
    const infoInode& info = infos_.at(n);
    if (nonAppliques.contains(n) || info.rien || plan_.contains(n)) continue;
    plan_[n] = r_.Inodes.at(n);  // a tombstone publishes the deletion
  }

  // 11. Loop check.
  for (const auto& [m, places] : ajoutsParNoeud) {
    if (ajoutsRefuses.contains(m)) continue;
    for (const emplacement& p : places) {
      if (p.e.Type != namespace_::kTypeDir) continue;
      VELMORFS_ASSIGN_OR_RETURN(const base::Bytes b, adresseBaseConnue(m));
      if (b.empty()) continue;
      VELMORFS_ASSIGN_OR_RETURN(const bool boucle, descendDe(m, p.dir));
      if (boucle) return base::Fail(demandeRepli(kMotifBoucle));
    }
  }
  return std::move(plan_);
}

}  // namespace velmorfs::volume
