/*
 * Matches folder changes with pending CHANGE_NOTIFY requests and remembers a change that falls
 * between two requests. ajouter merges reports into one wake-up; prendreSi removes the requests it
 * concerns and marks idle watches, and armer uses up that mark when the client asks again. Removed
 * requests are returned by value, so the caller can answer them after mu_ is released.
 */
#include "smb/notifications.h"

namespace velmorfs::smb {

void reveilEnAttente::ajouter(const Mutation& m) {
  dossiers.insert(m.Dossiers.begin(), m.Dossiers.end());
  ancetres.insert(m.Ancetres.begin(), m.Ancetres.end());
  if (!m.Complet) incomplet = true;
}

bool concernee(const reveilEnAttente& r, const notification& n) {
  if (r.tout || !n.connu || r.dossiers.contains(n.dossier)) return true;
  // With ancestors {9, 5, 1} for a change in folder 9, a tree watch on 5 matches, a plain watch on
  // 5 does not.
  return n.arbre && (r.incomplet || r.ancetres.contains(n.dossier));
}

bool registreNotifications::armer(const notification& n) {
  std::scoped_lock lock(mu_);
  auto it = veilles_.find(n.fileID);
  if (it != veilles_.end() && it->second.sale) {
    // The mark is cleared and nothing becomes pending, so the next request through this identifier
    // waits.
    it->second = veille{n, false};
    return false;
  }
  veilles_.insert_or_assign(n.fileID, veille{n, false});
  enAttente_.insert_or_assign(n.messageID, n);
  return true;
}

std::vector<notification> registreNotifications::prendreSi(const reveilEnAttente& r) {
  std::vector<notification> out;
  std::set<FileID> served;
  std::scoped_lock lock(mu_);
  for (auto it = enAttente_.begin(); it != enAttente_.end();) {
    if (!concernee(r, it->second)) {
      ++it;
      continue;
    }
    served.insert(it->second.fileID);
    out.push_back(it->second);
    it = enAttente_.erase(it);
  }
  for (auto& [id, v] : veilles_) {
    // A watch whose request was just completed stays unmarked: that answer already reports the
    // change, and a mark would report it twice.
    if (!served.contains(id) && concernee(r, v.modele)) v.sale = true;
  }
  return out;
}

std::vector<notification> registreNotifications::prendreTout() {
  std::vector<notification> out;
  std::scoped_lock lock(mu_);
  for (auto& [_, n] : enAttente_) out.push_back(n);
  enAttente_.clear();
  return out;
}

std::vector<notification> registreNotifications::oublier(const FileID& id) {
  std::vector<notification> out;
  std::scoped_lock lock(mu_);
  veilles_.erase(id);
  for (auto it = enAttente_.begin(); it != enAttente_.end();) {
    if (it->second.fileID == id) {
      out.push_back(it->second);
      it = enAttente_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<notification> registreNotifications::retirer(uint64_t messageID) {
  std::scoped_lock lock(mu_);
  auto it = enAttente_.find(messageID);
  if (it == enAttente_.end()) return std::nullopt;
  notification n = it->second;
  enAttente_.erase(it);
  return n;
}

std::optional<notification> registreNotifications::takeByAsyncId(uint64_t asyncID) {
  std::scoped_lock lock(mu_);
  // The map is keyed by message id, so an AsyncId takes a linear search.
  for (auto it = enAttente_.begin(); it != enAttente_.end(); ++it) {
    if (it->second.asyncID != asyncID) continue;
    notification n = it->second;
    enAttente_.erase(it);
    return n;
  }
  return std::nullopt;
}

size_t registreNotifications::compte() const {
  std::scoped_lock lock(mu_);
  return enAttente_.size();
}

}  // namespace velmorfs::smb
