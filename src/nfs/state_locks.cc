// The registry's byte-range locks: advisory, checked only against each
// other; one record per lock owner and file, holding that owner's ranges.

#include <algorithm>

#include "nfs/state.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {
// Serves both as the length and as the end of a range that reaches the end of the file.
constexpr uint64_t kAll = ~uint64_t{0};
}  // namespace

uint64_t finDePlage(uint64_t debut, uint64_t longueur) {
  // Compared by subtraction because the sum itself could wrap: a start 10 below 2^64 leaves room
  // for 9, so a length of 20 gives kAll.
  if (longueur == kAll || longueur > kAll - debut) return kAll;
  return debut + longueur;
}

bool chevauche(uint64_t start1, uint64_t end1, uint64_t start2, uint64_t end2) {
  return start1 < end2 && start2 < end1;
}

uint64_t plage::longueur() const { return fin == kAll ? kAll : fin - debut; }

// Taking [40, 60) out of [0, 100) leaves [0, 40) and [60, 100), both of the old kind. Pieces are
// pushed in the order they are met, so the list stays ascending.
void verrou::retirer(uint64_t debut, uint64_t fin) {
  std::vector<plage> remain;
  for (const plage& p : lockRanges) {
    if (!chevauche(debut, fin, p.debut, p.fin)) {
      remain.push_back(p);
      continue;
    }
    // What lies on either side of the range stays.
    if (p.debut < debut) remain.push_back({p.debut, debut, p.exclusif});
    if (fin < p.fin) remain.push_back({fin, p.fin, p.exclusif});
  }
  lockRanges = std::move(remain);
}

// Putting an exclusive [40, 60) into a shared [0, 100) gives three ranges; putting it back as
// shared merges them into [0, 100) again.
void verrou::poser(uint64_t debut, uint64_t fin, bool exclusif) {
  // Emptying the span first means nothing left overlaps it, so comparing starts is enough to find
  // the place to insert.
  retirer(debut, fin);
  const auto ici =
      std::ranges::find_if(lockRanges, [debut](const plage& p) { return p.debut > debut; });
  lockRanges.insert(ici, {debut, fin, exclusif});
  // Neighbours of the same kind that touch become one range.
  std::vector<plage> fusion;
  for (const plage& p : lockRanges) {
    // Compares with the last merged range, not the last one read, so a run of three collapses in
    // one pass.
    if (!fusion.empty() && fusion.back().fin == p.debut && fusion.back().exclusif == p.exclusif) {
      fusion.back().fin = p.fin;
    } else {
      fusion.push_back(p);
    }
  }
  lockRanges = std::move(fusion);
}

std::optional<lockConflict> registreEtat::tester(uint64_t nodeID, const std::string& cle,
                                                 uint64_t debut, uint64_t longueur,
                                                 bool exclusif) const {
  const uint64_t fin = finDePlage(debut, longueur);
  for (const auto& [autre, v] : verrous) {
    if (v.nodeID != nodeID || v.proprietaire == cle) continue;
    for (const plage& p : v.lockRanges) {
      // Two shared ranges may overlap; a conflict needs at least one exclusive side. The result
      // points into verrous and is valid only while that lock stays there.
      if (chevauche(debut, fin, p.debut, p.fin) && (exclusif || p.exclusif))
        return lockConflict{&v, p};
    }
  }
  return std::nullopt;
}

std::pair<std::optional<lockConflict>, verrou*> registreEtat::verrouiller(
    uint64_t nodeID, const std::string& cle, uint64_t debut, uint64_t longueur, bool exclusif) {
  // Tested before anything changes: a refused LOCK creates no record and uses no counter.
  if (auto conflit = tester(nodeID, cle, debut, longueur, exclusif)) return {conflit, nullptr};
  verrou* v = nullptr;
  for (auto& [autre, w] : verrous) {
    if (w.nodeID == nodeID && w.proprietaire == cle) v = &w;
  }
  // A record emptied by LOCKU is found above and used again, under the same other and with its
  // seqid going on. A new one starts at 0 so that the increment below makes its first stateid 1.
  if (v == nullptr) {
    const Autre autre = otherOf(++suivantVerrou, 1);
    v = &verrous
             .emplace(autre, verrou{.nodeID = nodeID,
                                    .proprietaire = cle,
                                    .lockRanges = {},
                                    .sequence = 0,
                                    .cle = autre})
             .first->second;
  }
  v->poser(debut, finDePlage(debut, longueur), exclusif);
  ++v->sequence;
  return {std::nullopt, v};
}

// With 5 last and its reply saved, 5 replays it and 6 is new; 9 or 3 is new too, but becomes the
// last seqid and drops the reply. Unlike for open owners, a lower seqid is not refused.
std::optional<heldReply> registreEtat::verifierSeqidVerrou(proprietaireVerrou& p, uint32_t seqid) {
  if (seqid == p.seqid + 1 || !p.derniereReponse) return std::nullopt;
  if (seqid == p.seqid) return p.derniereReponse;
  p.seqid = seqid;
  p.derniereReponse.reset();
  return std::nullopt;
}

std::pair<verrou*, uint32_t> registreEtat::deverrouiller(const Stateid& s, uint64_t debut,
                                                         uint64_t longueur) {
  const auto it = verrous.find(s.other);
  if (it == verrous.end()) return {nullptr, NFS4ERR_BAD_STATEID};
  verrou& v = it->second;
  if (s.seqid < v.sequence) return {nullptr, NFS4ERR_OLD_STATEID};
  if (s.seqid > v.sequence) return {nullptr, NFS4ERR_BAD_STATEID};
  // A range the owner does not hold changes nothing but still succeeds and moves the seqid. The
  // record stays even when its last range goes.
  v.retirer(debut, finDePlage(debut, longueur));
  ++v.sequence;
  return {&v, NFS4_OK};
}

uint32_t registreEtat::libererProprietaire(const std::string& cle) {
  // All files are checked before anything is erased, so a refusal leaves the owner's state whole.
  // An unknown owner gets NFS4_OK.
  for (const auto& [autre, v] : verrous) {
    if (v.proprietaire == cle && !v.lockRanges.empty()) return NFS4ERR_LOCKS_HELD;
  }
  // Its stateids, which no longer hold a range, go with it.
  std::erase_if(verrous, [&cle](const auto& e) { return e.second.proprietaire == cle; });
  proprietairesVerrous.erase(cle);
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
