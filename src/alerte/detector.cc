/*
 * Turns file changes into alert episodes, with a separate window for each of two origins. The
 * entry points drop what is no signal, such as housekeeping names and nodes that are still new,
 * and date the rest with instant. signalerVerrou then records the node, and evaluer prunes the
 * window, compares the counts with the thresholds and opens, updates or ends the episode through
 * publier. Creations raise no signal themselves; they feed the memory of new nodes and names that
 * later changes are checked against. An episode ends by the passing of time, so Tick must be
 * called regularly.
 */
#include "alerte/detector.h"

#include <fmt/format.h>

#include <algorithm>

#include "alerte/signals.h"

namespace velmorfs::alerte {

std::string_view String(Origine o) { return o == Origine::OtherDevice ? "autre-poste" : "poste"; }

std::string_view String(Niveau n) { return n == Niveau::Fort ? "fort" : "simple"; }

std::string Evenement::Ligne() const {
  if (Nature == kEnd) {
    return fmt::format("velmorfsd: alerte fin origine={} depuis={}", String(Origine),
                       base::UnixSeconds(Depuis));
  }
  return fmt::format(
      "velmorfsd: alerte {} niveau={} origine={} depuis={} reecrits={} supprimes={} renommes={} "
      "extensions={} "
      "illisibles={}",
      Nature, String(Niveau), String(Origine), base::UnixSeconds(Depuis), Reecrits, Supprimes,
      Renommes, Extensions, Illisibles);
}

// The clock is held by reference, so one passed in must outlive the detector.
Detecteur::Detecteur(Seuils s, base::Clock* h, EmitFunc e)
    : seuils(s), horloge(h != nullptr ? *h : base::SystemClock()), emettre(std::move(e)) {}

std::unique_ptr<Detecteur> Nouveau(Seuils seuils, base::Clock* horloge, EmitFunc emettre) {
  return std::make_unique<Detecteur>(seuils, horloge, std::move(emettre));
}

// Null for a value outside the array. Callers test this before calling instant, which would take
// an unknown origin for this device and could move its last instant.
Detecteur::fenetre* Detecteur::windowOf(Origine o) {
  const auto i = static_cast<size_t>(o);
  return i < origines.size() ? &origines[i] : nullptr;
}

base::TimePoint Detecteur::instant(Origine o, base::TimePoint gives) {
  const base::TimePoint maintenant = horloge.Now();
  if (o == Origine::OtherDevice) {
    if (gives != kWithoutInstant) {
      // Another device's clock is never ahead of ours, and its publications
      // never move backwards.
      base::TimePoint t = std::min(gives, maintenant);
      if (dernierePublication && t < *dernierePublication) t = *dernierePublication;
      dernierePublication = t;
      // Ties the publication's time to our clock, so that later ticks can carry it forward.
      recueLe = maintenant;
      return t;
    }
    // Publication time plus what has passed here since: a publication dated 0 and received at
    // 1,000 s gives 5 s at a tick at 1,005 s. Without this, another device's slow clock would make
    // its signals leave the window too early.
    if (dernierePublication) return *dernierePublication + (maintenant - recueLe);
    return maintenant;
  }
  base::TimePoint t = gives != kWithoutInstant ? gives : maintenant;
  t = std::max(t, dernierInstant);
  dernierInstant = t;
  return t;
}

bool Detecteur::recent(uint64_t id, base::TimePoint t) const {
  const auto created = crees.time(id);
  // The bound is inclusive: with a 120 s window, a node is still new exactly 120 s after its
  // creation.
  return created && *created >= t - seuils.Fenetre;
}

// A program that writes an encrypted copy under a new extension and then
// deletes the file it copied: the deleted name matches a recent creation
// whose content was unreadable.
bool Detecteur::remplacant(std::string_view nom, base::TimePoint t) const {
  const base::TimePoint limit = t - seuils.Fenetre;
  // Creations are indexed without their last extension, so two keys are tried for a deleted
  // "budget.xlsx": the full name finds the copy "budget.xlsx.k8x", and "budget" finds
  // "budget.k8x".
  for (const std::string& cle : {lowerCase(nom), lowerCase(sansExtension(nom))}) {
    auto it = nomsCrees.find(cle);
    if (it == nomsCrees.end()) continue;
    const nomCree& c = it->second;
    if (c.t < limit || !ExtensionSuspecte(nom, c.nom)) continue;
    const auto unreadable = illisiblesRecents.time(c.nodeID);
    if (unreadable && *unreadable >= limit) return true;
  }
  return false;
}

void Detecteur::Cree(uint64_t nodeID, std::string_view nom) {
  std::scoped_lock lock(mu);
  const base::TimePoint t = instant(Origine::ThisDevice, kWithoutInstant);
  crees.elaguer(t - seuils.Fenetre);
  crees.noter(nodeID, t);
  // The node is already noted as new at this point, so its later changes are ignored even when its
  // name is not indexed.
  if (nom.empty() || FichierSysteme(nom)) return;
  // Memory is bounded by dropping the whole index. Deletions matching a forgotten name then still
  // count as deletions, but no longer as replacements.
  if (nomsCrees.size() >= kMaxCreatedNames) nomsCrees.clear();
  nomsCrees[lowerCase(sansExtension(nom))] = nomCree{std::string(nom), nodeID, t};
}

void Detecteur::ReecritLe(Origine origin, base::TimePoint le, uint64_t nodeID,
                          base::TimePoint createdAt, base::ByteView sample) {
  // Judged before the lock is taken, so that examining the bytes holds up no other caller.
  const bool unreadable = Illisible(sample);
  std::scoped_lock lock(mu);
  fenetre* f = windowOf(origin);
  if (f == nullptr) return;
  const base::TimePoint t = instant(origin, le);
  const base::TimePoint limit = t - seuils.Fenetre;
  // A node new within the window: writing it is what creating it means.
  if ((createdAt != kWithoutInstant && createdAt >= limit) ||
      (origin == Origine::ThisDevice && recent(nodeID, t))) {
    // No signal, but the unreadable content is remembered: remplacant needs it if the original is
    // deleted next.
    if (unreadable && origin == Origine::ThisDevice) {
      illisiblesRecents.elaguer(limit);
      illisiblesRecents.noter(nodeID, t);
    }
    return;
  }
  signalerVerrou(*f, t, nodeID, kRewritten);
  if (unreadable) signalerVerrou(*f, t, nodeID, kUnreadable);
  evaluer(origin, *f, t);
}

void Detecteur::SupprimeLe(Origine origin, base::TimePoint le, uint64_t nodeID,
                           std::string_view nom) {
  if (!nom.empty() && FichierSysteme(nom)) return;
  std::scoped_lock lock(mu);
  fenetre* f = windowOf(origin);
  if (f == nullptr) return;
  const base::TimePoint t = instant(origin, le);
  if (origin == Origine::ThisDevice && recent(nodeID, t)) return;
  signalerVerrou(*f, t, nodeID, kRemoved);
  // The same node then counts as both an ordinary and a strong signal, so ten such deletions reach
  // "fort" with the daemon's thresholds.
  if (origin == Origine::ThisDevice && !nom.empty() && remplacant(nom, t))
    signalerVerrou(*f, t, nodeID, kExtension);
  evaluer(origin, *f, t);
}

void Detecteur::RenommeLe(Origine origin, base::TimePoint le, uint64_t nodeID, std::string_view old,
                          std::string_view fresh) {
  if (FichierSysteme(old) || FichierSysteme(fresh)) return;
  // A move to another folder under the same name.
  if (lastElement(old) == lastElement(fresh)) return;
  const bool suspect = ExtensionSuspecte(old, fresh);
  std::scoped_lock lock(mu);
  fenetre* f = windowOf(origin);
  if (f == nullptr) return;
  const base::TimePoint t = instant(origin, le);
  if (origin == Origine::ThisDevice && recent(nodeID, t)) return;
  signalerVerrou(*f, t, nodeID, kRenamed);
  if (suspect) signalerVerrou(*f, t, nodeID, kExtension);
  evaluer(origin, *f, t);
}

void Detecteur::Massif(Origine origin, base::TimePoint le) {
  std::scoped_lock lock(mu);
  fenetre* f = windowOf(origin);
  if (f == nullptr) return;
  const base::TimePoint t = instant(origin, le);
  // A single instant, not a count: it alone meets the "simple" condition for one window, and the
  // event's counts stay unchanged.
  f->massif = t;
  evaluer(origin, *f, t);
}

void Detecteur::Tick() {
  std::scoped_lock lock(mu);
  for (Origine o : {Origine::ThisDevice, Origine::OtherDevice}) {
    evaluer(o, *windowOf(o), instant(o, kWithoutInstant));
  }
}

void Detecteur::signalerVerrou(fenetre& f, base::TimePoint t, uint64_t id, Genre g) {
  f.signaux[g].noter(id, t);
  if (g == kExtension || g == kUnreadable) {
    f.forts.noter(id, t);
  } else {
    f.fichiers.noter(id, t);
  }
  // These tallies belong to the episode and are not pruned by evaluer, so they keep nodes that
  // have left the window.
  if (f.ep && f.ep->compte[g].noter(id, t)) f.ep->change = true;
}

void Detecteur::evaluer(Origine o, fenetre& f, base::TimePoint t) {
  const base::TimePoint limit = t - seuils.Fenetre;
  for (suivi& s : f.signaux) s.elaguer(limit);
  f.fichiers.elaguer(limit);
  f.forts.elaguer(limit);

  // fichiers is shared by the three ordinary kinds, so a node both rewritten and renamed counts
  // once here.
  const bool simple = static_cast<int64_t>(f.fichiers.compte()) >= seuils.Fichiers ||
                      (f.massif && *f.massif >= limit);
  Niveau niveau = Niveau::No;
  if (static_cast<int64_t>(f.forts.compte()) >= seuils.Forts) {
    niveau = Niveau::Fort;
  } else if (simple) {
    niveau = Niveau::Simple;
  }

  if (f.ep) {
    episode& ep = *f.ep;
    // Any level renews the quiet period, even "simple" during a "fort" episode. With the daemon's
    // thresholds, a lone mass report at 0 s holds until 120 s and the episode ends at 420 s.
    if (niveau > Niveau::No) ep.dernier = t;
    if (niveau > ep.niveau) {
      // A stronger level is reported at once.
      ep.niveau = niveau;
    } else if (t - ep.dernier >= seuils.FinEpisode) {
      // Taken out of the window before the event is sent, so the next signals can open a new
      // episode.
      const episode fini = std::move(ep);
      f.ep.reset();
      publier(o, kEnd, fini);
      return;
    } else if (!ep.change || t - ep.derniereMaj < seuils.IntervalleMaj) {
      // change stays set when it is only too soon, so the growth goes out with a later evaluation:
      // a node added 1 s after the opening is reported 30 s after it.
      return;
    }
    ep.derniereMaj = t;
    ep.change = false;
    publier(o, kMaj, ep);
    return;
  }
  if (niveau == Niveau::No) return;

  episode ep;
  ep.niveau = niveau;
  ep.depuis = ep.dernier = ep.derniereMaj = t;
  // Starts from the window's signals, so the changes that led up to the threshold are counted too.
  ep.compte = f.signaux;
  // The episode began with the oldest change still in the window.
  for (suivi& s : f.signaux) {
    // Fifty rewrites, one a second from 0 s, open the episode at 49 s but date it from 0 s.
    if (const auto plus = s.plusAncien(); plus && *plus < ep.depuis) ep.depuis = *plus;
  }
  f.ep = std::move(ep);
  publier(o, kOpen, *f.ep);
}

void Detecteur::publier(Origine o, std::string_view nature, const episode& ep) {
  if (!emettre) return;
  Evenement e;
  e.Nature = std::string(nature);
  e.Niveau = ep.niveau;
  e.Origine = o;
  e.Depuis = ep.depuis;
  e.Reecrits = static_cast<int64_t>(ep.compte[kRewritten].compte());
  e.Supprimes = static_cast<int64_t>(ep.compte[kRemoved].compte());
  e.Renommes = static_cast<int64_t>(ep.compte[kRenamed].compte());
  e.Extensions = static_cast<int64_t>(ep.compte[kExtension].compte());
  e.Illisibles = static_cast<int64_t>(ep.compte[kUnreadable].compte());
  emettre(e);
}

}  // namespace velmorfs::alerte
