#pragma once

// The merge of one directory during a rebase. It starts from the other
// device's version, applies the difference between the base version and
// ours (adjusted for refusals and name clashes), checks invariants on the
// result and writes it as a new entry block, a one-page index and an inode.
// Whenever it cannot merge safely it refuses (errFusion) and the rebase
// falls back to conflict copies. Runs on the publishing task, under the
// volume's write lock; nothing here locks or starts a task.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "inode/inode.h"
#include "keyring/provider.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "store/store.h"
#include "volume/cache.h"
#include "volume/formatter.h"

namespace velmorfs::volume {

// A directory entry known independently of case and normalisation.
struct paire {
  std::string pli;  // the folded name
  uint64_t id = 0;
  friend auto operator<=>(const paire&, const paire&) = default;
};

// An entry a merge adds under the first free name among nom(1), nom(2), ...
struct entreeAjoutee {
  namespace_::Entry e;
  std::function<std::string(int rang)> nom;
};

// One merge. An absent version is empty or 48 zero bytes.
struct demandeFusion {
  uint64_t directory = 0;
  base::Bytes base;
  base::Bytes ours;
  base::Bytes theirs;
  std::set<uint64_t> ajoutsRefuses;    // our additions of these NodeIDs are not applied
  std::set<uint64_t> retraitsRefuses;  // our removals of these NodeIDs are not applied
  std::vector<entreeAjoutee> added;
  base::TimePoint le;  // the rebase's date, for conflict names
  // This device deleted the directory, but the removal is refused: `ours`
  // then gives the attributes only, and our entries are none, so that our
  // removals of its entries still apply where they can.
  bool oursDeleted = false;
};

struct deltaDossier {
  std::vector<namespace_::Entry> ajouts;
  std::vector<namespace_::Entry> retraits;
};

struct issueFusion {
  store::Address addr;   // the merged directory's inode
  int64_t renommes = 0;  // our additions renamed because the other device used the name
};

// A refusal: the rebase turns it, wrapped or not, into its general
// fallback. Found with base::As<errFusion>.
struct errFusion {
  uint64_t nodeID = 0;
  std::string motif;
};
// "volume: fusion du dossier %d refusee: %s".
base::Error mergeRefusal(uint64_t nodeID, std::string motif);

// Motives of refusal.
inline constexpr std::string_view kNotDirectoriesMotive = "pas un dossier des deux cotes";
inline constexpr std::string_view kOtherGenerationMotive = "generation de cle differente";
inline constexpr std::string_view kAttributesBothSidesMotive = "attributs changes des deux cotes";
inline constexpr std::string_view kIndexFullMotive = "index du dossier plein";
inline constexpr std::string_view kNameStillTakenMotive = "meme nom restant";
inline constexpr std::string_view kInvariantMotive = "invariant";
// "invariant (" + condition + ")".
std::string invariantMotive(std::string_view condition);

// Conditions of the invariant check.
namespace invariant {
inline constexpr std::string_view kBaseUnreadable = "base illisible";
inline constexpr std::string_view kOursUnreadable = "notre version illisible";
inline constexpr std::string_view kTheirsUnreadable = "version de l autre poste illisible";
inline constexpr std::string_view kResultUnreadable = "resultat illisible";
inline constexpr std::string_view kTheirEntryLost = "entree de l autre poste perdue";
inline constexpr std::string_view kAdditionMissing = "ajout absent";
inline constexpr std::string_view kRemovalStillPresent = "retrait encore present";
inline constexpr std::string_view kIndexKey = "cle d index";
inline constexpr std::string_view kIndexSizeMismatch = "index et bloc de tailles differentes";
inline constexpr std::string_view kIndexIncoherent = "index incoherent";
inline constexpr std::string_view kSeveralNames = "NodeID sous plusieurs noms";
inline constexpr std::string_view kInventedEntry = "entree inventee";
inline constexpr std::string_view kDuplicateName = "nom en double";
}  // namespace invariant

// What a merge reads of the volume it runs in.
class mergeSource {
 public:
  virtual ~mergeSource() = default;
  // A structure block's plaintext through the volume's caches and write
  // queue, opened with that generation's tree key.
  virtual base::Result<Plaintext> readStructure(const base::Context& ctx, base::ByteView addr,
                                                uint64_t generation) = 0;
  // Where the pending-inode cache has the NodeID's inode, if it has it.
  virtual std::optional<entreeCache> pendingInode(uint64_t nodeID) = 0;
};

// The name index key of a merged directory's name.
using indexKeyFunc = std::function<base::Result<namespace_::IndexKey>(std::string_view nom)>;
// The link count this device has pending for a NodeID.
using linkCountFunc = std::function<uint32_t(uint64_t nodeID)>;

// The whole merge; its blocks are queued through `f`.
base::Result<issueFusion> fusionnerDossier(const base::Context& ctx, mergeSource& source,
                                           formatter& f, const demandeFusion& request);

// The inode at `addr`, read with `generation`, else with the first of the
// provider's known generations, current one down, that opens the block;
// when none does, the first failure.
base::Result<inode::Inode> lireInodeToutesGenerations(const base::Context& ctx, mergeSource& source,
                                                      const keyring::Provider& keys,
                                                      base::ByteView addr, uint64_t generation);

// The LinkCount of the NodeID's pending inode; 1 when there is none, it
// cannot be read, or its count is 0.
uint32_t compteurLiens(const base::Context& ctx, mergeSource& source, uint64_t nodeID);

// Entries of b whose pair is not among a's, in b's order; entries of a
// whose pair is not among b's, in a's order.
base::Result<deltaDossier> calculerDelta(const std::vector<namespace_::Entry>& a,
                                         const std::vector<namespace_::Entry>& b);

struct ourAdjusted {
  std::vector<namespace_::Entry> entrees;
  int64_t renommes = 0;
};
// Our entries with refused additions dropped, refused removals kept, our
// additions that clash with the other device's names renamed, and the
// request's added entries appended under free names.
base::Result<ourAdjusted> ajusterNotre(const demandeFusion& request,
                                       const std::vector<namespace_::Entry>& base,
                                       const std::vector<namespace_::Entry>& ours,
                                       const std::vector<namespace_::Entry>& theirs);

// Applies the delta's removals, then its additions, to the block and page.
base::Error appliquerDelta(uint64_t directory, const deltaDossier& delta,
                           namespace_::EntryBlock& bloc, namespace_::IndexPage& page,
                           const indexKeyFunc& cle);

// Checks the merged block and page against the three versions.
base::Error verifierInvariant(uint64_t directory, const std::vector<namespace_::Entry>& base,
                              const std::vector<namespace_::Entry>& ours,
                              const namespace_::EntryBlock& bloc, const namespace_::IndexPage& page,
                              const std::vector<namespace_::Entry>& theirs, const indexKeyFunc& cle,
                              const linkCountFunc& links);

// Equal but for what a merge rewrites anyway: TreeGeneration, the first
// direct pointer, the directory index root, the modification, change and
// access times and the wrapped key.
bool memesAttributs(const inode::Inode& a, const inode::Inode& b);

// The later of two times; b on a tie.
inode::Timestamp plusRecent(inode::Timestamp a, inode::Timestamp b);

}  // namespace velmorfs::volume
