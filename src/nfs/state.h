#pragma once

// The NFS state that is not a file: stateids, the open and lock owners
// with their sequence rules and saved replies, opens and byte-range locks.
// Everything lives in memory for the life of the service.
//
// Stateid on the wire: the seqid word, then 12 bytes ("other"). An open's
// other is its counter as 8 big-endian bytes then 00 00 00 00, a lock's
// its counter then 00 00 00 01; counters only grow, so no other is reused.
// Owner key: the client id as 8 big-endian bytes, the owner bytes, zeros
// up to a multiple of 4 of the owner's length.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "nfs/xdr.h"
#include "volume/write_epochs.h"

namespace velmorfs::nfs {

using Autre = std::array<uint8_t, 12>;

struct Stateid {
  uint32_t seqid = 0;
  Autre other{};

  static Stateid Lire(Lecteur& l);
  void Ecrire(Ecrivain& e) const;
  // All zeros, or all ones (seqid and other alike).
  bool EstSpecial() const;
  bool operator==(const Stateid&) const = default;
};

// A counter as 8 big-endian bytes, then 00 00 00 `genre`.
Autre autreDe(uint64_t compteur, uint8_t genre);

std::string clePropriétaire(uint64_t clientID, base::ByteView proprietaire);

// The longest owner an OPEN or a LOCK takes, in bytes.
inline constexpr size_t kProprietaireMax = 1024;
// An owner OPEN and LOCK take: 1 to 1,024 bytes.
inline bool proprietaireValide(base::ByteView p) { return !p.empty() && p.size() <= kProprietaireMax; }

// Share access and deny bits.
inline constexpr uint32_t kAccesLecture = 1;
inline constexpr uint32_t kAccesEcriture = 2;

struct ouverture {
  uint64_t nodeID = 0;
  std::string proprietaire;  // owner key
  uint32_t acces = 0;
  uint32_t refus = 0;
  uint32_t sequence = 1;  // seqid of its current stateid
  bool confirmee = false;
  volume::Epoque epoque = 0;  // the file's write epoch when the open was made
};

// The body of an owner's last successful reply, answered again to a
// retransmission of that request.
struct reponseRetenue {
  base::Bytes corps;
  uint32_t statut = 0;

  // Writes the saved body; the saved status.
  uint32_t Rejouer(Ecrivain& e) const {
    e.Opaque(corps);
    return statut;
  }
};

struct proprietaireOuvert {
  uint32_t seqid = 0;  // the last accepted
  bool premiere = true;  // until an OPEN_CONFIRM of one of its opens
  std::optional<reponseRetenue> derniereReponse;
};

struct verrou {
  uint64_t nodeID = 0;
  std::string proprietaire;  // lock owner key
  uint64_t debut = 0;
  uint64_t longueur = 0;  // all ones: to the end of any file
  bool exclusif = false;
  uint32_t sequence = 1;
  Autre cle{};

  uint64_t fin() const;
};

// Start plus length, all ones when the length is all ones or the sum
// overflows.
uint64_t finDePlage(uint64_t debut, uint64_t longueur);
// Each range starts below the other's end; touching ranges do not overlap.
bool chevauche(uint64_t debut1, uint64_t fin1, uint64_t debut2, uint64_t fin2);

struct proprietaireVerrou {
  uint32_t seqid = 0;  // the last recorded
  std::optional<reponseRetenue> derniereReponse;
};

// What an owner's sequence check decided: a refusal (statut), a
// retransmission (rejeu) to answer with the saved reply, or a new request.
struct Sequence {
  uint32_t statut = 0;
  std::optional<reponseRetenue> rejeu;
};

// Every member is guarded by `mu`, which its users hold from their first
// state access to their last; `mu` comes before every lock of the volume
// (OPEN holds it across its volume calls) and is never nested with the
// client table's.
class registreEtat {
 public:
  static constexpr size_t kProprietairesMax = 4096;

  // --- Open owners (caller holds mu) ---
  Sequence verifierSeqid(const std::string& cle, uint32_t seqid) VELMORFS_REQUIRES(mu);
  // After a successful open-owner operation: its seqid and reply.
  void retenirReponse(const std::string& cle, uint32_t seqid, base::ByteView corps)
      VELMORFS_REQUIRES(mu);
  // LOCK consumes an open owner's seqid; an unknown owner is left alone.
  void avancerSeqid(const std::string& cle, uint32_t seqid) VELMORFS_REQUIRES(mu);

  // --- Opens (caller holds mu) ---
  // The open named by the stateid: BAD_STATEID when unknown or for a
  // later seqid, OLD_STATEID for an earlier one.
  std::pair<ouverture*, uint32_t> resoudre(const Stateid& s) VELMORFS_REQUIRES(mu);
  // Another owner's open of the file denies this access, or has access
  // that this deny refuses.
  bool conflitDePartage(uint64_t nodeID, const std::string& cle, uint32_t acces,
                        uint32_t refus) const VELMORFS_REQUIRES(mu);
  // The owner's open of the file, widened and advanced, or a new one.
  Stateid nouvelleOuverture(uint64_t nodeID, const std::string& cle, uint32_t acces,
                            uint32_t refus, volume::Epoque epoque) VELMORFS_REQUIRES(mu);
  uint32_t fermer(const Stateid& s) VELMORFS_REQUIRES(mu);
  // The lowest epoch among the file's opens.
  std::optional<volume::Epoque> epoqueMinimale(uint64_t nodeID) const VELMORFS_REQUIRES(mu);

  // --- Locks (caller holds mu) ---
  // A conflicting lock, or the new lock.
  std::pair<const verrou*, const verrou*> verrouiller(uint64_t nodeID, const std::string& cle,
                                                     uint64_t debut, uint64_t longueur,
                                                     bool exclusif) VELMORFS_REQUIRES(mu);
  const verrou* tester(uint64_t nodeID, const std::string& cle, uint64_t debut,
                       uint64_t longueur, bool exclusif) const VELMORFS_REQUIRES(mu);
  // The lock-owner rule; never refuses: a retransmission or a new request.
  std::optional<reponseRetenue> verifierSeqidVerrou(proprietaireVerrou& p, uint32_t seqid)
      VELMORFS_REQUIRES(mu);
  uint32_t deverrouiller(const Stateid& s) VELMORFS_REQUIRES(mu);
  uint32_t libererProprietaire(const std::string& cle) VELMORFS_REQUIRES(mu);

  // Drops every open, owner, lock and lock owner of these clients (they
  // restarted).
  void oublierClients(const std::vector<uint64_t>& ids) VELMORFS_REQUIRES(mu);

  std::mutex mu;
  std::map<Autre, ouverture> ouvertures VELMORFS_GUARDED_BY(mu);
  std::map<std::string, proprietaireOuvert> proprietaires VELMORFS_GUARDED_BY(mu);
  std::map<Autre, verrou> verrous VELMORFS_GUARDED_BY(mu);
  std::map<std::string, proprietaireVerrou> proprietairesVerrous VELMORFS_GUARDED_BY(mu);
  uint64_t suivantVerrou VELMORFS_GUARDED_BY(mu) = 0;
  uint64_t suivant VELMORFS_GUARDED_BY(mu) = 0;
};

}  // namespace velmorfs::nfs
