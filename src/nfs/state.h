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
Autre otherOf(uint64_t counter, uint8_t genre);

std::string clePropriétaire(uint64_t clientID, base::ByteView proprietaire);

// The longest owner an OPEN or a LOCK takes, in bytes.
inline constexpr size_t kMaxOwner = 1024;
// An owner OPEN and LOCK take: 1 to 1,024 bytes.
inline bool validOwner(base::ByteView p) { return !p.empty() && p.size() <= kMaxOwner; }

// Share access and deny bits.
inline constexpr uint32_t kReadAccess = 1;
inline constexpr uint32_t kWriteAccess = 2;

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
struct heldReply {
  base::Bytes body;
  uint32_t status = 0;

  // Writes the saved body; the saved status.
  uint32_t Replay(Ecrivain& e) const {
    e.Opaque(body);
    return status;
  }
};

struct proprietaireOuvert {
  uint32_t seqid = 0;    // the last accepted
  bool premiere = true;  // until an OPEN_CONFIRM of one of its opens
  std::optional<heldReply> derniereReponse;
  // The open the saved reply answered for: a retransmitted CLOSE names an
  // open that is gone.
  Autre otherReply{};
};

// One range of a lock: [debut, fin), fin all ones reaching the end of any
// file.
struct plage {
  uint64_t debut = 0;
  uint64_t fin = 0;
  bool exclusif = false;

  // The length a LOCK4denied gives: all ones for a range to the end.
  uint64_t longueur() const;
};

// One lock owner's locks on one file, under one stateid: disjoint ranges in
// ascending order, neighbours of the same kind merged, as POSIX keeps a
// process's locks. A LOCK over the owner's own ranges replaces them there;
// a LOCKU removes exactly its range.
struct verrou {
  uint64_t nodeID = 0;
  std::string proprietaire;  // lock owner key
  std::vector<plage> lockRanges;
  uint32_t sequence = 1;  // seqid of its current stateid, moved by every LOCK and LOCKU
  Autre cle{};

  // Takes [debut, fin) out of the ranges, splitting those it cuts.
  void retirer(uint64_t debut, uint64_t fin);
  // Puts [debut, fin) in, replacing what the owner held there.
  void poser(uint64_t debut, uint64_t fin, bool exclusif);
};

// A range of another owner's lock that refuses a request.
struct lockConflict {
  const verrou* v = nullptr;
  plage p;
};

// Start plus length, all ones when the length is all ones or the sum
// overflows.
uint64_t finDePlage(uint64_t debut, uint64_t longueur);
// Each range starts below the other's end; touching ranges do not overlap.
bool chevauche(uint64_t start1, uint64_t end1, uint64_t start2, uint64_t end2);

struct proprietaireVerrou {
  uint32_t seqid = 0;  // the last recorded
  std::optional<heldReply> derniereReponse;
};

// What an owner's sequence check decided: a refusal (status), a
// retransmission (rejeu) to answer with the saved reply, or a new request.
struct Sequence {
  uint32_t status = 0;
  std::optional<heldReply> rejeu;
};

// Every member is guarded by `mu`, which its users hold from their first
// state access to their last; `mu` comes before every lock of the volume
// (OPEN holds it across its volume calls) and is never nested with the
// client table's.
class registreEtat {
 public:
  static constexpr size_t kMaxOwners = 4096;

  // --- Open owners (caller holds mu) ---
  Sequence verifierSeqid(const std::string& cle, uint32_t seqid) VELMORFS_REQUIRES(mu);
  // After a successful open-owner operation: its seqid and reply, and the
  // open it answered for.
  void retenirReponse(const std::string& cle, uint32_t seqid, base::ByteView body,
                      const Autre& autre) VELMORFS_REQUIRES(mu);
  // The owner of the open named by `autre`, or of the saved reply that
  // answered for it (an open since closed).
  std::optional<std::string> ownerOf(const Autre& autre) const VELMORFS_REQUIRES(mu);
  // The open-owner sequence check of OPEN_CONFIRM and CLOSE, made before
  // their stateid is checked (a retransmission names a stateid that its
  // first answer moved on or closed): the owner of the stateid's open goes
  // into `cle`; BAD_STATEID when no owner answered for it.
  Sequence checkSeqidOf(const Stateid& s, uint32_t seqid, std::string& cle) VELMORFS_REQUIRES(mu);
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
  Stateid nouvelleOuverture(uint64_t nodeID, const std::string& cle, uint32_t acces, uint32_t refus,
                            volume::Epoque epoque) VELMORFS_REQUIRES(mu);
  uint32_t fermer(const Stateid& s) VELMORFS_REQUIRES(mu);
  // The lowest epoch among the file's opens.
  std::optional<volume::Epoque> minimalEpoch(uint64_t nodeID) const VELMORFS_REQUIRES(mu);

  // --- Locks (caller holds mu) ---
  // A conflicting range of another owner, or the owner's lock on the file
  // with the range put in (made at the first LOCK) and its seqid moved.
  std::pair<std::optional<lockConflict>, verrou*> verrouiller(uint64_t nodeID,
                                                              const std::string& cle,
                                                              uint64_t debut, uint64_t longueur,
                                                              bool exclusif) VELMORFS_REQUIRES(mu);
  std::optional<lockConflict> tester(uint64_t nodeID, const std::string& cle, uint64_t debut,
                                     uint64_t longueur, bool exclusif) const VELMORFS_REQUIRES(mu);
  // The lock-owner rule; never refuses: a retransmission or a new request.
  std::optional<heldReply> verifierSeqidVerrou(proprietaireVerrou& p, uint32_t seqid)
      VELMORFS_REQUIRES(mu);
  // Takes the range out of the lock the stateid names and moves its seqid:
  // BAD_STATEID for an unknown other or a later seqid, OLD_STATEID for an
  // earlier one.
  std::pair<verrou*, uint32_t> deverrouiller(const Stateid& s, uint64_t debut, uint64_t longueur)
      VELMORFS_REQUIRES(mu);
  uint32_t libererProprietaire(const std::string& cle) VELMORFS_REQUIRES(mu);

  // Drops every open, owner, lock and lock owner of these clients (they
  // restarted).
  void forgetClients(const std::vector<uint64_t>& ids) VELMORFS_REQUIRES(mu);

  std::mutex mu;
  std::map<Autre, ouverture> ouvertures VELMORFS_GUARDED_BY(mu);
  std::map<std::string, proprietaireOuvert> proprietaires VELMORFS_GUARDED_BY(mu);
  std::map<Autre, verrou> verrous VELMORFS_GUARDED_BY(mu);
  std::map<std::string, proprietaireVerrou> proprietairesVerrous VELMORFS_GUARDED_BY(mu);
  uint64_t suivantVerrou VELMORFS_GUARDED_BY(mu) = 0;
  uint64_t suivant VELMORFS_GUARDED_BY(mu) = 0;
};

}  // namespace velmorfs::nfs
