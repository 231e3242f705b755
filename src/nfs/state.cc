/*
 * Keeps the open owners and their opens, and decides whether a request is new, a repeat or out of
 * sequence. A request passes the seqid check first, by owner key or through its stateid, then
 * changes the opens; on success its seqid and reply are stored, which is what a repeat is answered
 * from. Opens are found by the "other" part of their stateid, and each change to an open moves its
 * seqid so that earlier stateids become old.
 */
#include "nfs/state.h"

#include <algorithm>

#include "nfs/statuses.h"

namespace velmorfs::nfs {

Autre otherOf(uint64_t counter, uint8_t genre) {
  Autre a{};
  // Highest byte first: counter 0x0102 puts 01 in a[6] and 02 in a[7]. Bytes 8 to 10 stay zero.
  for (int i = 0; i < 8; ++i) a[size_t(i)] = uint8_t(counter >> (56 - 8 * i));
  a[11] = genre;
  return a;
}

Stateid Stateid::Lire(Lecteur& l) {
  Stateid s;
  s.seqid = l.Uint32();
  const base::Bytes o = l.Opaque(s.other.size());
  // A short read is not copied and leaves other all zeros. With seqid 0 that equals a special
  // stateid, so the caller has to check the reader's error before using the result.
  if (o.size() == s.other.size()) std::copy(o.begin(), o.end(), s.other.begin());
  return s;
}

void Stateid::Ecrire(Ecrivain& e) const {
  e.Uint32(seqid);
  e.Opaque(other);
}

bool Stateid::EstSpecial() const {
  const auto all = [this](uint8_t o) {
    return std::ranges::all_of(other, [o](uint8_t b) { return b == o; });
  };
  return (seqid == 0 && all(0)) || (seqid == 0xFFFFFFFF && all(0xFF));
}

std::string clePropriétaire(uint64_t clientID, base::ByteView proprietaire) {
  std::string cle;
  // The fixed 8-byte prefix is what forgetClients matches on. A 3-byte owner gives a key of 8 + 3
  // + 1 = 12 bytes.
  for (int i = 56; i >= 0; i -= 8) cle.push_back(char(uint8_t(clientID >> i)));
  cle.append(proprietaire.begin(), proprietaire.end());
  cle.append(alignement(proprietaire.size()), '\0');
  return cle;
}

// With 5 as the last seqid, 6 is new, 5 is a repeat, 9 is accepted as a jump and 4 is refused.
// Accepting 6 does not record it: that is left to retenirReponse or avancerSeqid. The expected
// value wraps, so 0 follows 0xFFFFFFFF.
Sequence registreEtat::verifierSeqid(const std::string& cle, uint32_t seqid) {
  const auto it = proprietaires.find(cle);
  if (it == proprietaires.end()) {
    // The limit stops new owners only; known ones go on when the table is full.
    if (proprietaires.size() >= kMaxOwners) return {NFS4ERR_RESOURCE, {}};
    proprietaires.emplace(
        cle, proprietaireOuvert{.seqid = seqid, .premiere = true, .derniereReponse = {}});
    return {};
  }
  proprietaireOuvert& p = it->second;
  const uint32_t expectedNext = p.seqid + 1;
  if (seqid == expectedNext) return {};
  // Without a saved reply, as after a jump or a LOCK, the result is the same as for a new request.
  if (seqid == p.seqid) return {NFS4_OK, p.derniereReponse};
  if (seqid > expectedNext) {
    // The client counted requests that failed here: its jump is accepted.
    p.seqid = seqid;
    p.derniereReponse.reset();
    return {};
  }
  return {NFS4ERR_BAD_SEQID, {}};
}

void registreEtat::retenirReponse(const std::string& cle, uint32_t seqid, base::ByteView body,
                                  const Autre& autre) {
  // Creates the owner if the key is unknown. Only one reply is kept per owner, so this one
  // replaces the last.
  proprietaireOuvert& p = proprietaires[cle];
  p.seqid = seqid;
  p.derniereReponse = heldReply{base::Bytes(body.begin(), body.end()), NFS4_OK};
  p.otherReply = autre;
}

Sequence registreEtat::checkSeqidOf(const Stateid& s, uint32_t seqid, std::string& cle) {
  std::optional<std::string> found = ownerOf(s.other);
  if (!found) return {NFS4ERR_BAD_STATEID, {}};
  cle = std::move(*found);
  return verifierSeqid(cle, seqid);
}

std::optional<std::string> registreEtat::ownerOf(const Autre& autre) const {
  if (const auto it = ouvertures.find(autre); it != ouvertures.end())
    return it->second.proprietaire;
  // A repeated CLOSE ends up here, its open being erased already. The match lasts until the
  // owner's saved reply is replaced or dropped.
  for (const auto& [cle, p] : proprietaires) {
    if (p.derniereReponse && p.otherReply == autre) return cle;
  }
  return std::nullopt;
}

void registreEtat::avancerSeqid(const std::string& cle, uint32_t seqid) {
  const auto it = proprietaires.find(cle);
  if (it == proprietaires.end()) return;
  it->second.seqid = seqid;
  // The saved reply belongs to an earlier seqid; kept, it would answer a repeat of this one.
  it->second.derniereReponse.reset();
}

std::pair<ouverture*, uint32_t> registreEtat::resoudre(const Stateid& s) {
  const auto it = ouvertures.find(s.other);
  if (it == ouvertures.end()) return {nullptr, NFS4ERR_BAD_STATEID};
  if (s.seqid < it->second.sequence) return {nullptr, NFS4ERR_OLD_STATEID};
  if (s.seqid > it->second.sequence) return {nullptr, NFS4ERR_BAD_STATEID};
  return {&it->second, NFS4_OK};
}

bool registreEtat::conflitDePartage(uint64_t nodeID, const std::string& cle, uint32_t acces,
                                    uint32_t refus) const {
  return std::ranges::any_of(ouvertures, [&](const auto& e) {
    const ouverture& o = e.second;
    // An open that denies write (refus 2) conflicts with a request for acces 2 or 3. The key
    // includes the owner bytes, so two owners of one client can conflict as well.
    return o.nodeID == nodeID && o.proprietaire != cle &&
           ((o.refus & acces) != 0 || (o.acces & refus) != 0);
  });
}

Stateid registreEtat::nouvelleOuverture(uint64_t nodeID, const std::string& cle, uint32_t acces,
                                        uint32_t refus, volume::Epoque epoque) {
  for (auto& [autre, o] : ouvertures) {
    if (o.nodeID == nodeID && o.proprietaire == cle) {
      // Access 1 reopened with 2 becomes 3. The epoch stays that of the first open, which keeps
      // minimalEpoch at the older value.
      o.acces |= acces;
      o.refus |= refus;
      ++o.sequence;
      return {o.sequence, autre};
    }
  }
  // Incremented before use, so the first counter is 1 and no open gets an all-zero other.
  const Autre autre = otherOf(++suivant, 0);
  ouvertures.emplace(
      autre,
      ouverture{
          .nodeID = nodeID, .proprietaire = cle, .acces = acces, .refus = refus, .epoque = epoque});
  return {1, autre};
}

uint32_t registreEtat::fermer(const Stateid& s) {
  const auto [o, status] = resoudre(s);
  if (status != NFS4_OK) return status;
  // The owner's entry stays, since ownerOf needs its saved reply to recognise a repeated CLOSE.
  ouvertures.erase(s.other);
  return NFS4_OK;
}

std::optional<volume::Epoque> registreEtat::minimalEpoch(uint64_t nodeID) const {
  std::optional<volume::Epoque> min;
  for (const auto& [autre, o] : ouvertures) {
    if (o.nodeID == nodeID && (!min || o.epoque < *min)) min = o.epoque;
  }
  return min;
}

void registreEtat::forgetClients(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    // Cut to the 8 id bytes, the part shared by every key of the client. The counters are not
    // reset, so stateids from before the restart are not issued again.
    const std::string prefix = clePropriétaire(id, {}).substr(0, 8);
    const auto ofClient = [&prefix](const std::string& cle) { return cle.starts_with(prefix); };
    std::erase_if(ouvertures, [&](const auto& e) { return ofClient(e.second.proprietaire); });
    std::erase_if(proprietaires, [&](const auto& e) { return ofClient(e.first); });
    std::erase_if(verrous, [&](const auto& e) { return ofClient(e.second.proprietaire); });
    std::erase_if(proprietairesVerrous, [&](const auto& e) { return ofClient(e.first); });
  }
}

}  // namespace velmorfs::nfs
