// The registry's byte-range locks: advisory records checked only against
// each other, one record per successful LOCK.

#include "nfs/state.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {
constexpr uint64_t kTout = ~uint64_t{0};
}  // namespace

uint64_t finDePlage(uint64_t debut, uint64_t longueur) {
  if (longueur == kTout || longueur > kTout - debut) return kTout;
  return debut + longueur;
}

bool chevauche(uint64_t debut1, uint64_t fin1, uint64_t debut2, uint64_t fin2) {
  return debut1 < fin2 && debut2 < fin1;
}

uint64_t verrou::fin() const { return finDePlage(debut, longueur); }

const verrou* registreEtat::tester(uint64_t nodeID, const std::string& cle, uint64_t debut,
                                   uint64_t longueur, bool exclusif) const {
  const uint64_t fin = finDePlage(debut, longueur);
  for (const auto& [autre, v] : verrous) {
    if (v.nodeID == nodeID && v.proprietaire != cle && chevauche(debut, fin, v.debut, v.fin()) &&
        (exclusif || v.exclusif)) {
      return &v;
    }
  }
  return nullptr;
}

std::pair<const verrou*, const verrou*> registreEtat::verrouiller(uint64_t nodeID,
                                                                  const std::string& cle,
                                                                  uint64_t debut, uint64_t longueur,
                                                                  bool exclusif) {
  if (const verrou* conflit = tester(nodeID, cle, debut, longueur, exclusif)) return {conflit, nullptr};
  const Autre autre = autreDe(++suivantVerrou, 1);
  const auto [it, _] = verrous.emplace(autre, verrou{.nodeID = nodeID, .proprietaire = cle,
                                                     .debut = debut, .longueur = longueur,
                                                     .exclusif = exclusif, .cle = autre});
  return {nullptr, &it->second};
}

std::optional<reponseRetenue> registreEtat::verifierSeqidVerrou(proprietaireVerrou& p,
                                                                uint32_t seqid) {
  if (seqid == p.seqid + 1 || !p.derniereReponse) return std::nullopt;
  if (seqid == p.seqid) return p.derniereReponse;
  p.seqid = seqid;
  p.derniereReponse.reset();
  return std::nullopt;
}

uint32_t registreEtat::deverrouiller(const Stateid& s) {
  const auto it = verrous.find(s.other);
  if (it == verrous.end()) return NFS4ERR_BAD_STATEID;
  if (s.seqid < it->second.sequence) return NFS4ERR_OLD_STATEID;
  verrous.erase(it);
  return NFS4_OK;
}

uint32_t registreEtat::libererProprietaire(const std::string& cle) {
  for (const auto& [autre, v] : verrous) {
    if (v.proprietaire == cle) return NFS4ERR_LOCKS_HELD;
  }
  proprietairesVerrous.erase(cle);
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
