/*
 * Turns a pair of head addresses into alert signals on one background task. A request starts that
 * task or merges into the single waiting slot. The task reads superblocks back from the newer
 * head, puts them oldest first and compares neighbours: it diffs their inode tables, reads the
 * changed inodes, then lists the changed directories in both versions to name deletions and
 * renames. distantMu guards the slot, the running flag and the remembered own addresses, while
 * ferme_ and a cancellable context cut a run short. An own publication has to be noted before a
 * run reaches it, or it is analysed like a foreign one.
 */
#include "volume/remote_analysis.h"

#include <algorithm>
#include <map>
#include <utility>

#include "inode/inode.h"
#include "volume/table_diff.h"
#include "volume/trace.h"

namespace velmorfs::volume {
namespace {

// The walk tests step <= this bound, so a chain holds at most 257 superblocks, which gives 256
// comparisons of neighbours.
constexpr int kMaxChainSteps = 256;
// Publications older than this before the newest one analysed are history,
// not news.
constexpr base::Duration kBackoff = std::chrono::minutes(10);
// A file younger than this when it changed was being made, not rewritten.
constexpr base::Duration kYouth = std::chrono::minutes(2);
// Directories past this number are not listed: renames inside them give no signal, and deletions
// there are reported with an empty name.
constexpr size_t kFoldersMax = 256;

base::TimePoint heureDe(const commit::Superblock& sb) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(sb.TimestampSec) + std::chrono::nanoseconds(sb.TimestampNsec)));
}

base::TimePoint instantInode(const inode::Timestamp& t) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(t.Seconds) + std::chrono::nanoseconds(t.Nanos)));
}

// An empty view gives true as well, since all_of holds over no elements.
bool toutNul(base::ByteView adresse) {
  return std::ranges::all_of(adresse, [](uint8_t b) { return b == 0; });
}

// The defaults serve signals that concern no single node: a mass change carries NodeID 0 and empty
// names.
SignalDistant signalOf(GenreDistant genre, base::TimePoint le, uint64_t nodeID = 0,
                       base::TimePoint createdAt = {}, std::string old = {},
                       std::string fresh = {}) {
  return SignalDistant{genre, le, nodeID, createdAt, std::move(old), std::move(fresh)};
}

bool publicationRestauration(const commit::Superblock& sb) {
  return (sb.Features.Compat & commit::kRestoreCompat) != 0;
}

// The names of the live regular files of a listing, by NodeID.
void noterNoms(const std::vector<namespace_::Entry>& entrees,
               std::map<uint64_t, std::string>& names) {
  // One map collects several directories, so the directory is lost and a NodeID met twice keeps
  // the name listed last.
  for (const namespace_::Entry& e : entrees) {
    if (!e.IsDeleted() && e.Type == namespace_::kTypeFile) names[e.NodeID] = e.Name;
  }
}

}  // namespace

remoteAnalysis::remoteAnalysis(PublishedTrees trees, observers observateur)
    : trees_(trees),
      observateur_(std::move(observateur)),
      life_(base::Background(trees.horloge())) {
  // life_ starts as the plain background context and is replaced here by its cancellable child;
  // the runs must derive from the child, or lifeEnd_ would not reach them.
  auto [ctx, fin] = base::WithCancel(life_);
  life_ = std::move(ctx);
  lifeEnd_ = std::move(fin);
}

remoteAnalysis::~remoteAnalysis() { arreter(); }

// The closing flag is set under distantMu, so planifierAnalyse, which tests it again under the
// same lock, has either started its task already or starts none. The wait comes after the lock is
// released because work needs distantMu to finish.
void remoteAnalysis::arreter() {
  {
    std::scoped_lock lock(distantMu);
    ferme_ = true;
    distantSuivant.reset();
  }
  // Cancelling before the wait matters: a run blocked in a read could otherwise hold the caller
  // until its own 60 second limit.
  lifeEnd_();
  worker_.Wait();
}

void remoteAnalysis::waitIdle() {
  std::unique_lock lock(distantMu);
  // Testing the flag alone also covers a waiting request, because work takes the next one without
  // clearing the flag in between.
  idle_.wait(lock, [this] { return !distantEnCours; });
}

ObservateurDistant* remoteAnalysis::remote(std::shared_ptr<Observateur>& o) const {
  o = observateur_();
  // A dynamic_cast of null is null, so a missing observer and one without the remote interface
  // look the same to callers.
  return dynamic_cast<ObservateurDistant*>(o.get());
}

// --- Requests -----------------------------------------------------------------------

void remoteAnalysis::planifierAnalyse(base::ByteView depuis, base::ByteView jusqua) {
  // The observer is fetched before distantMu is taken, since that lock must not be held while
  // calling out. ferme_ is tested again below because arreter may run in between.
  std::shared_ptr<Observateur> o;
  if (remote(o) == nullptr || ferme_) return;
  travailDistant t{base::Bytes(depuis.begin(), depuis.end()),
                   base::Bytes(jusqua.begin(), jusqua.end())};
  std::scoped_lock lock(distantMu);
  if (ferme_) return;
  if (!distantEnCours && distantSuivant.has_value()) {
    // Left by a start the system refused: this one goes on from its head.
    t.depuis = std::move(distantSuivant->depuis);
    distantSuivant.reset();
  }
  if (distantEnCours) {
    // Coalesced: from the first waiting request's head to the last one's.
    if (distantSuivant.has_value()) {
      // The new request's own start is dropped: p1 to p2 waiting, joined by p0 to p3, becomes p1
      // to p3.
      distantSuivant->jusqua = std::move(t.jusqua);
    } else {
      distantSuivant = std::move(t);
    }
    return;
  }
  distantEnCours = true;
  // The request is taken by the task, so a refused start keeps a copy.
  travailDistant kept = t;
  // Go returns an error, which tests true when the start failed. A task that did start cannot
  // leave work before this function releases distantMu.
  if (worker_.Go([this, t = std::move(t)](std::stop_token) mutable { work(std::move(t)); })) {
    // No thread: the next request analyses from this one's head.
    distantEnCours = false;
    distantSuivant = std::move(kept);
  }
}

void remoteAnalysis::work(travailDistant t) {
  for (;;) {
    analyserPublications(t);
    std::scoped_lock lock(distantMu);
    // Looking for a waiting request and clearing the flag happen under one lock. Were they apart,
    // a request arriving between them would be parked with no task left to take it.
    if (!distantSuivant.has_value() || ferme_) {
      distantEnCours = false;
      distantSuivant.reset();
      idle_.notify_all();
      return;
    }
    t = std::move(*distantSuivant);
    distantSuivant.reset();
  }
}

// The set answers lookups and the deque remembers the order for eviction. An address already
// present returns early and keeps its place, so both hold the same addresses; the 1,025th distinct
// one pushes out the oldest.
void remoteAnalysis::noterMaPublication(base::ByteView adresse) {
  base::Bytes a(adresse.begin(), adresse.end());
  std::scoped_lock lock(distantMu);
  if (!mesPublications.insert(a).second) return;
  mesPublicationsOrdre.push_back(std::move(a));
  if (mesPublicationsOrdre.size() > kMesPublicationsMax) {
    mesPublications.erase(mesPublicationsOrdre.front());
    mesPublicationsOrdre.pop_front();
  }
}

bool remoteAnalysis::estMaPublication(base::ByteView adresse) {
  std::scoped_lock lock(distantMu);
  return mesPublications.contains(base::Bytes(adresse.begin(), adresse.end()));
}

// --- The walk -----------------------------------------------------------------------

base::Result<std::vector<remoteAnalysis::publication>> remoteAnalysis::chaine(
    const base::Context& ctx, base::ByteView depuis, base::ByteView jusqua) {
  std::vector<publication> list;
  base::Bytes addr(jusqua.begin(), jusqua.end());
  // Walks from the newest superblock backwards and stops at an empty or all-zero address, which
  // has no predecessor to read.
  for (int step = 0; step <= kMaxChainSteps && !addr.empty() && !toutNul(addr); ++step) {
    base::Result<commit::Superblock> sb = trees_.readSuperblock(ctx, addr);
    if (!sb) {
      // A failure on the newest superblock fails the walk. Further back it only shortens it: if
      // the third read fails, the two already held still give one comparison.
      if (list.empty()) return base::Fail(sb.error());
      traceDiff("chaine interrompue : {}", sb.error());
      break;
    }
    // Copied out before the superblock is moved into the list.
    base::Bytes precedent = sb->PrevBlock;
    list.push_back({addr, std::move(*sb)});
    // Both stops come after the push, so the last superblock is kept as the base of the first
    // comparison. A version 11 minutes older than the newest is thus still added, but nothing
    // before it is read.
    if (std::ranges::equal(addr, depuis)) break;
    if (heureDe(list.back().sb) < heureDe(list.front().sb) - kBackoff) break;
    addr = std::move(precedent);
  }
  std::ranges::reverse(list);
  return list;
}

void remoteAnalysis::analyserPublications(const travailDistant& t) {
  std::shared_ptr<Observateur> o;
  ObservateurDistant* obs = remote(o);
  if (obs == nullptr || ferme_) return;
  auto [ctx, cancel] = base::WithTimeout(life_, kAnalysisDuration);
  const base::CancelOnExit fin{std::move(cancel)};
  base::Result<std::vector<publication>> list = chaine(ctx, t.depuis, t.jusqua);
  if (!list) {
    traceDiff("chaine des publications : {}", list.error());
    return;
  }
  // A single superblock has nothing to be compared with, as when both heads are the same.
  if (list->size() < 2) return;
  const base::TimePoint dernier = heureDe(list->back().sb);
  for (size_t k = 1; k < list->size(); ++k) {
    if (ferme_ || ctx.Err()) return;
    const publication& p = (*list)[k - 1];
    const publication& s = (*list)[k];
    // Restorations and key changes rewrite everything; history and this
    // device's own changes are no news.
    if (publicationRestauration(s.sb) || s.sb.TreeGeneration != p.sb.TreeGeneration ||
        heureDe(s.sb) < dernier - kBackoff || estMaPublication(s.addr)) {
      // A skipped version still serves as p on the next turn, so its successor is compared with
      // its real predecessor.
      continue;
    }
    signaux r = signauxPublication(ctx, p.sb, s.sb);
    // An error does not discard the signals found before it; they are delivered below.
    if (r.err) traceDiff("analyse d une publication : {}", r.err);
    if (!r.list.empty() && !ferme_) obs->Distants(r.list);
  }
}

// --- The signals of one publication ---------------------------------------------------

remoteAnalysis::signaux remoteAnalysis::signauxPublication(const base::Context& ctx,
                                                           const commit::Superblock& p,
                                                           const commit::Superblock& s) {
  const base::TimePoint le = heureDe(s);
  signaux r;
  base::Result<DifferenceTable> diff =
      DifferencierTable(trees_, ctx, p.InodeRoot, s.InodeRoot, s.TreeGeneration, kChangesMax);
  if (!diff) {
    r.err = diff.error();
    return r;
  }
  // The cut also counts created nodes, so those that had an address before are counted separately.
  // 20,001 of them give one mass change; a smaller number falls through, and the changes listed
  // are examined one by one.
  if (diff->Tronque) {
    const auto existing = std::ranges::count_if(diff->Changements, [](const ChangementTable& c) {
      return !c.Avant.empty() && !toutNul(c.Avant);
    });
    if (static_cast<size_t>(existing) > kChangesMax) {
      r.list.push_back(signalOf(GenreMassif, le));
      return r;
    }
  }
  // Each side is read with the generation its own table entry carries, which may differ between
  // Avant and Apres.
  auto readInode = [&](base::ByteView addr, uint64_t generation) -> base::Result<inode::Inode> {
    VELMORFS_ASSIGN_OR_RETURN(const Plaintext plain,
                              trees_.lireNoeud(ctx, addr, generation, false));
    return inode::Unmarshal(*plain);
  };
  // Age is measured at the publication, not at the time of analysis: created three minutes before
  // it is old, one minute before is not. An unset creation time counts as old.
  auto old = [&](const inode::Inode& ino) {
    return ino.Created == inode::Timestamp{} || instantInode(ino.Created) < le - kYouth;
  };

  // Deletions wait here until the directories have been listed, since an inode gives no name.
  std::map<uint64_t, base::TimePoint> removed;  // NodeID -> creation time
  std::vector<uint64_t> dossiers;
  for (const ChangementTable& c : diff->Changements) {
    if (base::Error err = ctx.Err()) {
      r.err = err;
      return r;
    }
    if (c.Avant.empty() || toutNul(c.Avant)) continue;  // a creation
    if (toutNul(c.Apres)) {
      base::Result<inode::Inode> avant = readInode(c.Avant, c.GenAvant);
      if (!avant || avant->Type != inode::Type::File) continue;
      if (old(*avant)) removed[c.NodeID] = instantInode(avant->Created);
      continue;
    }
    // An inode that cannot be read costs its own signal only; the loop goes on with the next node.
    base::Result<inode::Inode> after = readInode(c.Apres, c.GenApres);
    if (!after) continue;
    if (after->Type == inode::Type::Directory) {
      if (dossiers.size() < kFoldersMax) dossiers.push_back(c.NodeID);
      continue;
    }
    if (after->Type != inode::Type::File || !old(*after) ||
        instantInode(after->Modified) < le - kBackoff) {
      continue;
    }
    // With the first block unchanged, going from 70,000 to 65,536 bytes is still a rewrite, while
    // growing from 65,536 to 65,541 is not.
    base::Result<inode::Inode> avant = readInode(c.Avant, c.GenAvant);
    if (!avant) continue;
    // Appending keeps the first block and does not shrink the file.
    if (avant->Direct[0] == after->Direct[0] && after->RealSize >= avant->RealSize) continue;
    r.list.push_back(signalOf(GenreReecrit, le, c.NodeID, instantInode(after->Created)));
  }

  std::map<uint64_t, std::string> oldNames, newNames;
  for (const uint64_t d : dossiers) {
    if (ctx.Err()) break;
    // Each version is listed with its own root and generation; a listing that fails simply adds no
    // names.
    if (auto l = trees_.readdirFige(ctx, p.InodeRoot, p.TreeGeneration, d)) noterNoms(*l, oldNames);
    if (auto l = trees_.readdirFige(ctx, s.InodeRoot, s.TreeGeneration, d)) noterNoms(*l, newNames);
  }
  for (const auto& [node, createdAt] : removed) {
    const auto nom = oldNames.find(node);
    r.list.push_back(signalOf(GenreSupprime, le, node, createdAt,
                              nom != oldNames.end() ? nom->second : std::string()));
  }
  for (const auto& [node, avant] : oldNames) {
    const auto after = newNames.find(node);
    // A file missing from the newer listings gives nothing here, nor does one found under the same
    // name, even in another directory. Age is not tested, so a young file's rename is reported
    // too.
    if (after == newNames.end() || after->second == avant || removed.contains(node)) continue;
    r.list.push_back(signalOf(GenreRenomme, le, node, {}, avant, after->second));
  }
  return r;
}

}  // namespace velmorfs::volume
