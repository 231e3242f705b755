#pragma once

// The records of the chain of versions: one version as the walk and the
// store's history describe it, and the summary of one walk.

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace velmorfs::versions {

// One version. The walk fills the address, timestamp, rank, retention, tree
// and reservation; the store's history adds the sequence, the author and
// whether the version is out of the chain.
struct RacineDatee {
  base::Bytes Adresse;         // the superblock's address
  base::TimePoint Horodatage;  // the superblock's own timestamp
  int Rang = 0;                // position in the list; 0 is the head
  bool Retenue = false;        // retained under the retention period
  base::Bytes InodeRoot;
  uint64_t TreeGeneration = 0;
  uint64_t Sequence = 0;  // of the root reference that published it; 0: unknown
  base::Bytes Auteur;     // the publishing device's pseudonym; empty: unknown
  bool DeCePoste = false;
  bool HorsChaine = false;   // known only from the store's history
  bool Reservation = false;  // only reserved NodeIDs, the tree unchanged
};

// The summary of one walk.
struct ParcoursChaine {
  int RacinesRetenues = 0;
  int RacinesExpirees = 0;
  base::TimePoint PremierEnregistrement{};  // the oldest superblock reached
  base::TimePoint DernierEnregistrement{};  // the head's
  bool ChaineComplete = false;              // the walk reached the chain's end
};

// The version list, head first, and the summary of its walk.
struct VersionList {
  std::vector<RacineDatee> Versions;
  ParcoursChaine Walk;
};

}  // namespace velmorfs::versions
