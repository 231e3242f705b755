#pragma once

// Lock-file witnesses of a volume: when a file such as "~$port.docx" or
// ".~lock.Report.odt#" appears in a directory, every document of that
// directory it designates is taken against other devices, and given back
// when the witness goes. A witness is known by its directory and folded
// name; seizures of one key are serialised.
//
// muTemoins is a leaf lock: it is never held together with the node
// leases' muBaux, nor across a lease call, a listing or a lookup.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "namespace/entries.h"
#include "temoin/temoin.h"
#include "volume/bail.h"

namespace velmorfs::volume {

class lockWitnesses {
 public:
  // What the witnesses read of the served tree.
  using listing = std::function<base::Result<std::vector<namespace_::Entry>>(
      const base::Context& ctx, uint64_t dir)>;
  using lookup = std::function<base::Result<uint64_t>(const base::Context& ctx, uint64_t dir,
                                                      std::string_view nom)>;

  // How long a seizure, an attachment or a check may take.
  static constexpr base::Duration kLimit = std::chrono::seconds(10);

  lockWitnesses(nodeLeases& leases, listing readdir, lookup find);
  lockWitnesses(const lockWitnesses&) = delete;
  lockWitnesses& operator=(const lockWitnesses&) = delete;

  // Takes the documents that the witness `nom` of directory `parent`
  // designates; true when this call seized some. A witness already seized
  // only has its documents' leases held again. A failure wraps
  // ErrDocumentOpenElsewhere or ErrUnavailableExclusion, then the cause,
  // and leaves nothing taken.
  base::Result<bool> SaisirTemoin(const base::Context& ctx, uint64_t parent, std::string_view nom);
  // The seized witness exists as a file: once it proves absent it is let go.
  void ConfirmerTemoin(uint64_t parent, std::string_view nom);
  // Gives back, after the delay, every document taken for the witness.
  void LacherTemoin(uint64_t parent, std::string_view nom);
  // Takes a document that came into the directory for every seized witness
  // designating it (each counts one take).
  void RattacherAuxTemoins(const base::Context& ctx, uint64_t parent, std::string_view nom,
                           uint64_t nodeID);
  // An unlinked document: every take a witness held on it goes at once.
  void RetirerDesTemoins(uint64_t nodeID);
  // Whether any witness is seized.
  bool aDesTemoins();
  // Lets go the confirmed witnesses whose file is gone; `ctx` bounds the
  // lookups.
  void verifierTemoins(const base::Context& ctx);

 private:
  struct cleTemoin {
    uint64_t parent = 0;
    std::string nom;  // folded
    auto operator<=>(const cleTemoin&) const = default;
  };
  static std::optional<cleTemoin> cleDe(uint64_t parent, std::string_view nom);

  // Takes every designated document of the directory; on a failure, gives
  // back at once what this call took.
  base::Result<std::vector<uint64_t>> prendreCandidats(const base::Context& ctx, uint64_t parent,
                                                       const temoin::Motif& motif);
  // Holds again the lease of each document of a seized witness.
  base::Error retenir(const base::Context& ctx, const std::vector<uint64_t>& documents);
  // Gives back the witness's documents after the delay and forgets it;
  // with `ifConfirmed`, only a confirmed witness.
  void lacherCle(const cleTemoin& cle, bool ifConfirmed);
  static bool contient(const std::vector<uint64_t>& documents, uint64_t nodeID);
  static void tracerTemoin(std::string_view action, std::string_view nom, size_t documents);

  nodeLeases& baux_;
  const listing readdir_;
  const lookup find_;

  std::mutex muTemoins;                   // leaf: guards the three maps below
  std::condition_variable finishedInput;  // a key left saisiesEnCours
  // Seized witnesses and the documents taken on their account; a key
  // stays while seized, even with no document left.
  std::map<cleTemoin, std::vector<uint64_t>> temoins VELMORFS_GUARDED_BY(muTemoins);
  std::set<cleTemoin> saisiesEnCours VELMORFS_GUARDED_BY(muTemoins);
  // Seized witnesses known to exist as files.
  std::set<cleTemoin> confirmes VELMORFS_GUARDED_BY(muTemoins);
};

}  // namespace velmorfs::volume
