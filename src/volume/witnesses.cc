/*
 * Holds documents against other devices while a lock file that names them is seized. A seizure
 * lists the directory, takes each designated file and records the node ids under the directory and
 * folded lock name; documents that arrive later are attached, and unlinked ones are dropped. Each
 * recorded id stands for one take in the node leases, so the path that removes it from the map
 * must give back exactly that take. Leases, listings and lookups run with the mutex released, so
 * state read before them is checked again once it is locked anew.
 */
#include "volume/witnesses.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "namespace/errors.h"
#include "namespace/names.h"
#include "volume/errors.h"

namespace velmorfs::volume {

lockWitnesses::lockWitnesses(nodeLeases& leases, listing readdir, lookup find)
    : baux_(leases), readdir_(std::move(readdir)), find_(std::move(find)) {}

std::optional<lockWitnesses::cleTemoin> lockWitnesses::cleDe(uint64_t parent,
                                                             std::string_view nom) {
  // Folding makes "~$port.docx" and "~$PORT.docx" one key. A name that doesn't fold has no key,
  // and callers treat that as nothing to do, not as an error.
  base::Result<std::string> f = namespace_::Fold(nom);
  if (!f) return std::nullopt;
  return cleTemoin{parent, std::move(*f)};
}

bool lockWitnesses::contient(const std::vector<uint64_t>& documents, uint64_t nodeID) {
  return std::ranges::find(documents, nodeID) != documents.end();
}

void lockWitnesses::tracerTemoin(std::string_view action, std::string_view nom, size_t documents) {
  // The name itself never reaches the log.
  base::Log("[volume] temoin {} ({} caracteres) : {} document(s)", action, temoin::CodePoints(nom),
            documents);
}

// --- Seizure ------------------------------------------------------------------------

base::Result<bool> lockWitnesses::SaisirTemoin(const base::Context& ctx, uint64_t parent,
                                               std::string_view nom) {
  if (!baux_.present()) return false;
  const std::optional<temoin::Motif> motif = temoin::Reconnaitre(nom);
  if (!motif) return false;
  const std::optional<cleTemoin> cle = cleDe(parent, nom);
  if (!cle) return false;

  auto [limit, cancel] = base::WithTimeout(ctx, kLimit);
  std::unique_lock lock(muTemoins);
  // The wait has no duration of its own; `limit` bounds it. kDone means that the context ended
  // while another seizure still held the key, not that the predicate came true.
  if (base::WaitFor(limit, lock, finishedInput, base::Duration(-1),
                    [&] { return !saisiesEnCours.contains(*cle); }) == base::WaitResult::kDone) {
    const base::Error fin = limit.Err();
    lock.unlock();
    cancel();
    return base::Fail(base::Errorf("{}: {}", ErrUnavailableExclusion, fin));
  }
  // Looked up only after the wait, so a call that waited behind a successful seizure finds its
  // record here and adds no second take.
  if (const auto it = temoins.find(*cle); it != temoins.end()) {
    // A known witness only makes sure its documents are still held.
    const std::vector<uint64_t> documents = it->second;
    lock.unlock();
    const base::Error err = retenir(limit, documents);
    cancel();
    if (err) return base::Fail(err);
    return false;
  }
  // Marks the key before unlocking, so that other seizures of it wait while this one lists the
  // directory and takes leases.
  saisiesEnCours.insert(*cle);
  lock.unlock();

  base::Result<std::vector<uint64_t>> taken = prendreCandidats(limit, parent, *motif);
  cancel();
  lock.lock();
  // Must run on failure too: a key left in the set would make later seizures of it wait until
  // their limit ends.
  saisiesEnCours.erase(*cle);
  // A witness that designates nothing is not recorded: a later seizure
  // looks again.
  if (taken && !taken->empty()) temoins.emplace(*cle, *taken);
  lock.unlock();
  // Waiters for different keys share this condition variable, so waking just one could wake the
  // wrong one.
  finishedInput.notify_all();

  if (!taken) return base::Fail(taken.error());
  if (taken->empty()) return false;
  tracerTemoin("saisi", nom, taken->size());
  return true;
}

base::Result<std::vector<uint64_t>> lockWitnesses::prendreCandidats(const base::Context& ctx,
                                                                    uint64_t parent,
                                                                    const temoin::Motif& motif) {
  std::vector<uint64_t> taken;
  base::Result<std::vector<namespace_::Entry>> entrees = readdir_(ctx, parent);
  // A directory that can't be listed counts as one with nothing to take; the seizure then reports
  // false and records nothing.
  if (!entrees) return taken;
  for (const namespace_::Entry& e : *entrees) {
    if (e.IsDeleted() || e.Type != namespace_::kTypeFile || !motif.Designe(e.Name)) continue;
    base::Result<bool> r = baux_.OuvrirEnEcriture(ctx, e.NodeID);
    if (!r) {
      // `true` gives the takes back at once instead of after the release delay.
      for (const uint64_t n : taken) baux_.Rendre(n, true);
      return base::Fail(r.error());
    }
    // False means that no take was counted. Recording the node anyway would later give back a take
    // that was never made.
    if (*r) taken.push_back(e.NodeID);
  }
  return taken;
}

base::Error lockWitnesses::retenir(const base::Context& ctx,
                                   const std::vector<uint64_t>& documents) {
  for (const uint64_t n : documents) {
    if (baux_.BailDetenu(n)) continue;
    // Regains the lease without counting a take, since the one recorded at seizure still stands
    // for the document.
    if (base::Error cause = baux_.acquerir(ctx, n, false)) return exclusionRefusal(cause);
  }
  return {};
}

void lockWitnesses::ConfirmerTemoin(uint64_t parent, std::string_view nom) {
  if (!baux_.present() || !temoin::EstTemoin(nom)) return;
  const std::optional<cleTemoin> cle = cleDe(parent, nom);
  if (!cle) return;
  std::scoped_lock lock(muTemoins);
  // Confirming only seized keys keeps `confirmes` a subset of `temoins`; lacherCle erases from
  // both under one lock.
  if (temoins.contains(*cle)) confirmes.insert(*cle);
}

// --- Documents coming and going --------------------------------------------------------

void lockWitnesses::RattacherAuxTemoins(const base::Context& ctx, uint64_t parent,
                                        std::string_view nom, uint64_t nodeID) {
  if (!baux_.present() || temoin::EstTemoin(nom)) return;
  std::vector<cleTemoin> cles;
  {
    std::scoped_lock lock(muTemoins);
    // Keys sort by directory, then name, so the empty name is the lowest key of `parent` and the
    // loop covers just that directory.
    for (auto it = temoins.lower_bound(cleTemoin{parent, {}});
         it != temoins.end() && it->first.parent == parent; ++it) {
      if (contient(it->second, nodeID)) continue;
      const std::optional<temoin::Motif> motif = temoin::Reconnaitre(it->first.nom);
      if (motif && motif->Designe(nom)) cles.push_back(it->first);
    }
  }
  if (cles.empty()) return;

  auto [limit, cancel] = base::WithTimeout(ctx, kLimit);
  for (const cleTemoin& cle : cles) {
    base::Result<bool> taken = baux_.OuvrirEnEcriture(limit, nodeID);
    if (!taken) {
      // A refused lease is only logged: the document has already arrived, and the remaining
      // witnesses still get their turn.
      tracerTemoin("non rattache", nom, 0);
      continue;
    }
    if (!*taken) continue;
    // Stays 0 unless the check under the lock records the document, which tells the code below to
    // return the take it just made.
    size_t documents = 0;
    {
      std::scoped_lock lock(muTemoins);
      const auto it = temoins.find(cle);
      if (it != temoins.end() && !contient(it->second, nodeID)) {
        it->second.push_back(nodeID);
        documents = it->second.size();
      }
    }
    if (documents == 0) {
      // The witness went meanwhile, or another call attached the document.
      baux_.Rendre(nodeID, true);
      continue;
    }
    tracerTemoin("rattache", cle.nom, documents);
  }
  cancel();
}

void lockWitnesses::RetirerDesTemoins(uint64_t nodeID) {
  if (!baux_.present()) return;
  size_t retraits = 0;
  {
    std::scoped_lock lock(muTemoins);
    for (auto& [cle, documents] : temoins) {
      // Counts one per witness: a document listed under two of them leaves both lists and is given
      // back twice below. The keys stay, even with an empty list.
      retraits += static_cast<size_t>(std::erase(documents, nodeID));
    }
  }
  for (size_t i = 0; i < retraits; ++i) baux_.Rendre(nodeID, true);
}

// --- Letting go ----------------------------------------------------------------------

void lockWitnesses::LacherTemoin(uint64_t parent, std::string_view nom) {
  if (!aDesTemoins() || !temoin::EstTemoin(nom)) return;
  if (const std::optional<cleTemoin> cle = cleDe(parent, nom)) lacherCle(*cle, false);
}

void lockWitnesses::lacherCle(const cleTemoin& cle, bool ifConfirmed) {
  std::vector<uint64_t> documents;
  {
    std::scoped_lock lock(muTemoins);
    // Checked under the same lock as the removal, because the caller's snapshot of the keys may be
    // out of date.
    if (ifConfirmed && !confirmes.contains(cle)) return;
    const auto it = temoins.find(cle);
    if (it != temoins.end()) {
      // Moving the list out and erasing the entry in one locked step means two concurrent calls
      // can't both give back the same takes.
      documents = std::move(it->second);
      temoins.erase(it);
    }
    confirmes.erase(cle);
  }
  for (const uint64_t n : documents) baux_.Rendre(n, false);
  if (!documents.empty()) tracerTemoin("lache", cle.nom, documents.size());
}

bool lockWitnesses::aDesTemoins() {
  std::scoped_lock lock(muTemoins);
  return !temoins.empty();
}

void lockWitnesses::verifierTemoins(const base::Context& ctx) {
  if (!baux_.present()) return;
  std::vector<cleTemoin> cles;
  {
    std::scoped_lock lock(muTemoins);
    for (const auto& [cle, documents] : temoins) cles.push_back(cle);
  }
  for (const cleTemoin& cle : cles) {
    const base::Result<uint64_t> found = find_(ctx, cle.parent, cle.nom);
    if (!found) {
      // Only a witness known to have existed is let go when absent: an
      // unconfirmed one may not be written yet.
      if (base::Is(found.error(), namespace_::ErrNameNotFound)) lacherCle(cle, true);
      continue;
    }
    std::scoped_lock lock(muTemoins);
    // The witness may have been let go during the lookup, hence the check. Once confirmed here, a
    // later check that finds the file absent lets it go.
    if (temoins.contains(cle)) confirmes.insert(cle);
  }
}

}  // namespace velmorfs::volume
