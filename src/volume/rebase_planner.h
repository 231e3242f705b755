#pragma once

// The three-way planner of one rebase and the general fallback. For each
// of this device's pending inodes it compares the base version, ours and
// the other device's, publishes what applies, merges the directories both
// sides changed, keeps files changed on both sides as conflict copies and
// refuses the namespace changes that no longer apply, counting every case
// for the notices. Whatever it cannot resolve is a request for the general
// fallback, which publishes the other device's tree plus a folder of
// copies of the files this device changed. Every deciding walk goes in
// ascending NodeID order over ordered containers, so the same inputs give
// the same plan, names and counts. Runs on the publishing task, under the
// volume's write lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "commit/commit.h"
#include "inode/inode.h"
#include "namespace/entries.h"
#include "volume/conflict_folder.h"
#include "volume/directory_merge.h"
#include "volume/rebase_session.h"

namespace velmorfs::volume {

// Notice cases a rebase counts, in their order of emission.
inline constexpr std::string_view kCaseSameName = "meme-nom";
inline constexpr std::string_view kContentCase = "contenu";
inline constexpr std::string_view kCaseRemovedElsewhere = "supprime-ailleurs";
inline constexpr std::string_view kCaseSuppressionNotApplied = "suppression-non-appliquee";
inline constexpr std::string_view kCaseRenameNotApplied = "renommage-non-applique";

// The planner's request for the general fallback: "volume: repli general:
// " + motive. Found with base::As<errRepli>.
struct errRepli {
  std::string motif;
};
base::Error fallbackRequest(std::string_view motif);

inline constexpr std::string_view kReasonUnreadableBase = "base illisible";
inline constexpr std::string_view kReasonCreationInRemoved =
    "creation dans un dossier supprime ailleurs";
inline constexpr std::string_view kLoopReason = "deplacement de dossier en boucle";
inline constexpr std::string_view kReasonUnreadableBaseJournal = "base du journal illisible";
// A plan that would leave a live node under no directory, or an entry
// naming a deleted node: it is never published.
inline constexpr std::string_view kReasonIncoherentTree = "arbre incoherent";

// An inode address with the deleted marker (48 zero bytes) made empty:
// both mean "no live inode".
base::Bytes withoutMarker(base::ByteView addr);

// The log line of a turn to the general fallback.
void tracerRepli(std::string_view motif);

// One step of a path: the entry `nom` of directory `dir`.
struct etape {
  uint64_t dir = 0;
  std::string nom;
};
using chemin = std::vector<etape>;

// Directories a path search or a loop check visits at most.
inline constexpr size_t kMaxVisitedFolders = 100'000;

class planificateur {
 public:
  // `bases`: NodeID -> base address known without reading the base tree;
  // none in the general fallback.
  planificateur(sessionRebasage& s, const commit::Rebasage& r,
                std::optional<std::map<uint64_t, base::Bytes>> bases);
  planificateur(const planificateur&) = delete;
  planificateur& operator=(const planificateur&) = delete;
  ~planificateur();

  // The plan of one rebase: NodeID -> inode address to publish.
  base::Result<planRebase> planifier();
  // The general fallback, counting its copies under `caseWord`.
  base::Result<planRebase> replier(std::string_view caseWord);
  // For each wanted NodeID, the first path from the root in this device's
  // view; those not reached are absent.
  base::Result<std::map<uint64_t, chemin>> chemins(const std::set<uint64_t>& wanted,
                                                   bool withBases);
  // What would not hold together in the other device's tree with the plan
  // on it, one line per fault: a live node that loses its only name, a new
  // node given none, a node under two names, an entry naming a deleted
  // node. Only the directories the plan writes can differ from that tree,
  // and a node has one name, so comparing their entries with the other
  // device's versions is enough.
  base::Result<std::vector<std::string>> planDefaults(const planRebase& plan);

  std::map<std::string, int64_t> avis;  // case -> count of this rebase
  std::set<uint64_t> ecartes;           // NodeIDs set aside by this rebase

 private:
  struct infoInode {
    base::Bytes base, notre, autre;  // empty: absent
    std::optional<inode::Inode> in;  // ours, when present
    std::optional<deltaDossier> delta;
    bool rien = false;  // our write equals the base
    bool dbl = false;   // changed on both sides, differently
  };
  struct emplacement {
    uint64_t dir = 0;
    namespace_::Entry e;
  };

  // The working sets of one planning, all keyed by NodeID.
  struct workingSets {
    std::vector<uint64_t> ids;  // of our writes, ascending
    std::map<uint64_t, std::vector<emplacement>> ajoutsParNoeud;
    std::map<uint64_t, std::vector<emplacement>> retraitsParNoeud;
    std::set<uint64_t> ajoutsRefuses;
    std::set<uint64_t> retraitsRefuses;
    std::set<uint64_t> nonAppliques;
    std::vector<uint64_t> aCopier;
    std::map<uint64_t, std::vector<entreeAjoutee>> ajoutsParDossier;
    // Directories deleted here whose removal is refused: merged with no
    // entries of ours.
    std::set<uint64_t> keptDeleted;
  };
  // The steps of planifier, in order.
  base::Error classify(workingSets& w);
  base::Error directoryDeltas(workingSets& w);
  base::Error settleBothSides(workingSets& w);
  base::Error settleMoves(workingSets& w);
  base::Error settleRemovals(workingSets& w);
  base::Error keepRefusedReachable(workingSets& w);
  base::Error placeCopies(workingSets& w);
  base::Error mergeDirectories(workingSets& w);
  void publishOurVersions(const workingSets& w);
  base::Error checkLoops(const workingSets& w);

  base::Result<base::Bytes> adresseBase(uint64_t n);
  base::Result<base::Bytes> adresseAutre(uint64_t n);
  base::Result<base::Bytes> adresseBaseConnue(uint64_t n);
  base::Result<base::Bytes> adresseAutreConnue(uint64_t n);
  base::Result<inode::Inode> lire(base::ByteView adresse);
  base::Result<std::vector<namespace_::Entry>> entreesDe(base::ByteView adresse);
  base::Result<bool> retraitApplicable(uint64_t d, const namespace_::Entry& e);
  base::Result<bool> dossierDansResultat(uint64_t d, const std::set<uint64_t>& nonAppliques);
  base::Result<bool> descendDe(uint64_t m, uint64_t d);
  // The conflict copy of our version, put into the plan; gives its NodeID.
  base::Result<uint64_t> copyTo(const inode::Inode& notre);
  // The next NodeID of the reserved batch.
  base::Result<uint64_t> take();
  void count(std::string_view caseWord, int64_t n = 1) { avis[std::string(caseWord)] += n; }

  sessionRebasage& s_;
  const commit::Rebasage& r_;
  std::optional<std::map<uint64_t, base::Bytes>> bases_;
  std::optional<base::Bytes> base_;  // the base inode table, when present
  uint64_t gen_ = 0;
  std::map<uint64_t, infoInode> infos_;
  std::map<uint64_t, std::set<paire>> entreesAutre_;
  planRebase plan_;
  std::unique_ptr<noeudConflits> conflits_;
};

}  // namespace velmorfs::volume
