#pragma once

// What the volume tells the daemon: file events for the mass-modification
// detector, and notices (conflicts, quota, read-only, other devices'
// publications) through optional interfaces the observer may also offer,
// found by dynamic_cast at each delivery. The volume may call every one of
// them with its write lock held: an observer returns quickly, never waits
// and never calls a mutating operation of the volume.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace velmorfs::volume {

// Motives of the read-only mode.
inline constexpr std::string_view kReasonUnreadableJournal = "journal-illisible";
inline constexpr std::string_view kJournalQuotaReason = "quota-journal";

// The switch to read-only mode.
struct AvisLectureSeule {
  std::string Motif;
  base::TimePoint Le{};
  std::string Ligne() const;
};

// One kind of conflict resolved by one publication.
struct AvisConflit {
  std::string Cas;
  int64_t Nombre = 0;
  base::TimePoint Le{};  // start of the publication attempt
  std::string Ligne() const;
};

// Cases of conflict notices, in their order of emission.
inline constexpr std::string_view kConflictCase[] = {
    "meme-nom",
    "contenu",
    "supprime-ailleurs",
    "suppression-non-appliquee",
    "renommage-non-applique",
    "repli",
    "restauration",
};

// Conflict notices kept while no observer takes them; later ones are
// dropped.
inline constexpr size_t kMaxKeptNotices = 64;

struct AvisQuota {
  std::string Motif;
  std::string Cause;
  int64_t Nombre = 0;
  base::TimePoint Le{};
  std::string Ligne() const;
};

// Kinds of signals about other devices' publications.
enum GenreDistant : int {
  GenreReecrit = 1,
  GenreSupprime = 2,
  GenreRenomme = 3,
  GenreMassif = 4,
};

struct SignalDistant {
  GenreDistant Genre = GenreReecrit;
  base::TimePoint Le{};
  uint64_t NodeID = 0;
  base::TimePoint CreeLe{};
  std::string Ancien;
  std::string Nouveau;
};

// File events of this device.
class Observateur {
 public:
  virtual ~Observateur() = default;
  virtual void Cree(uint64_t nodeID, std::string_view nom) = 0;
  virtual void Reecrit(uint64_t nodeID, base::TimePoint createdAt, base::ByteView tete) = 0;
  virtual void Renomme(uint64_t nodeID, std::string_view old, std::string_view fresh) = 0;
  virtual void Supprime(uint64_t nodeID, std::string_view nom) = 0;
};

class ObservateurConflit {
 public:
  virtual ~ObservateurConflit() = default;
  virtual void Conflit(const AvisConflit& avis) = 0;
};

class ObservateurDistant {
 public:
  virtual ~ObservateurDistant() = default;
  virtual void Distants(const std::vector<SignalDistant>& signaux) = 0;
};

class ObservateurLectureSeule {
 public:
  virtual ~ObservateurLectureSeule() = default;
  virtual void LectureSeule(const AvisLectureSeule& avis) = 0;
};

class ObservateurQuota {
 public:
  virtual ~ObservateurQuota() = default;
  virtual void Quota(const AvisQuota& avis) = 0;
};

}  // namespace velmorfs::volume
