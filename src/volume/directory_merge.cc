/*
 * Merges one directory changed on two devices, working on entry lists and treating the other
 * device's block and index page as the copy to edit. fusionnerDossier drives it: it reads the
 * three inodes, refuses on their types, key generations and attributes, then loads the entry
 * blocks. ajusterNotre settles refusals and name clashes in our list, calculerDelta turns that
 * list into additions and removals against the base, and appliquerDelta plays them on the other
 * device's block and page. verifierInvariant then recomputes the expected outcome from the lists,
 * and no block is queued until it passes. The deviceSync methods at the end run the same functions
 * over the live volume.
 */
#include "volume/directory_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/log.h"
#include "crypto/derive.h"
#include "namespace/names.h"
#include "volume/conflict_names.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

using namespace_::Entry;

// An empty address also counts as absent, since all_of is true on an empty range; callers need no
// separate length test.
bool absent(base::ByteView addr) {
  return std::all_of(addr.begin(), addr.end(), [](uint8_t b) { return b == 0; });
}

// Equality of these pairs is what the merge means by "same entry". A change of case alone, "Name"
// to "NAME" under NodeID 7, gives equal pairs, so it is neither an addition nor a removal and the
// other device's spelling stays. A name that cannot be folded fails the caller.
base::Result<paire> pairOf(const Entry& e) {
  VELMORFS_ASSIGN_OR_RETURN(std::string pli, namespace_::Fold(e.Name));
  return paire{std::move(pli), e.NodeID};
}

// The pairs of the live entries of a list.
base::Result<std::set<paire>> pairesDe(const std::vector<Entry>& entries) {
  std::set<paire> out;
  for (const Entry& e : entries) {
    if (e.IsDeleted()) continue;
    VELMORFS_ASSIGN_OR_RETURN(paire p, pairOf(e));
    out.insert(std::move(p));
  }
  return out;
}

base::Error invariantFailure(uint64_t directory, std::string_view condition) {
  return mergeRefusal(directory, invariantMotive(condition));
}

// Only an error carrying an errFusion is logged; a failed read or derivation goes up without this
// line.
void logRefusal(const base::Error& err) {
  if (const errFusion* r = base::As<errFusion>(err)) {
    base::Log("[velmorfs] fusion du dossier {} refusee ({}) : repli general, copies de conflit",
              r->nodeID, r->motif);
  }
}

// A version's entry block, read under its own generation.
base::Result<namespace_::EntryBlock> entryBlockOf(const base::Context& ctx, mergeSource& source,
                                                  uint64_t directory, const inode::Inode& ino) {
  // Built with Errorf and not mergeRefusal, so this error carries no errFusion for the rebase to
  // find.
  if (ino.Direct[0].empty() || absent(ino.Direct[0])) {
    return base::Fail(base::Errorf("volume: repertoire {} sans bloc d entrees", directory));
  }
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p,
                            source.readStructure(ctx, ino.Direct[0], ino.TreeGeneration));
  return namespace_::UnmarshalEntryBlock(*p);
}

// `ours` is not optional because readMergeVersions refuses a request without it. A missing `base`
// makes all our entries additions; a missing `theirs` makes the merge start from an empty
// directory.
struct versions {
  std::optional<inode::Inode> base;
  inode::Inode ours;
  std::optional<inode::Inode> theirs;
};

// The refusals that look only at the three inodes, in their order; gives
// whether this device changed the directory's attributes.
base::Result<bool> checkVersions(uint64_t directory, const versions& v, uint64_t generation) {
  // An absent version passes this test and the generation test below; only versions that exist are
  // judged.
  const auto notDirectory = [](const std::optional<inode::Inode>& ino) {
    return ino.has_value() && ino->Type != inode::Type::Directory;
  };
  if (v.ours.Type != inode::Type::Directory || notDirectory(v.theirs) || notDirectory(v.base)) {
    return base::Fail(mergeRefusal(directory, std::string(kNotDirectoriesMotive)));
  }
  const auto otherGeneration = [&](const std::optional<inode::Inode>& ino) {
    return ino.has_value() && ino->TreeGeneration != generation;
  };
  // The merge has one index key, derived from f.kTree, to find entries in the other device's page
  // and to add ours. A page made under another generation's tree key could not be edited with it,
  // so mixed generations are refused before any entry is read.
  if (v.ours.TreeGeneration != generation || otherGeneration(v.theirs) || otherGeneration(v.base)) {
    return base::Fail(mergeRefusal(directory, std::string(kOtherGenerationMotive)));
  }
  // The answer does not matter here: without the other version, writeMergedDirectory takes our
  // inode anyway.
  if (!v.theirs.has_value()) return false;
  // Without a base the other device's inode is the reference, so it counts as unchanged: the
  // refusal below cannot happen and differing attributes are settled in our favour.
  const inode::Inode& ref = v.base.has_value() ? *v.base : *v.theirs;
  const bool oursUnchanged = memesAttributs(v.ours, ref);
  // Refused only when both sides moved away from the reference to different values. If both made
  // the same change, the third test is false and the merge goes on.
  if (!oursUnchanged && !memesAttributs(*v.theirs, ref) && !memesAttributs(v.ours, *v.theirs)) {
    return base::Fail(mergeRefusal(directory, std::string(kAttributesBothSidesMotive)));
  }
  return !oursUnchanged;
}

}  // namespace

base::Error mergeRefusal(uint64_t nodeID, std::string motif) {
  // The text is formatted before `motif` is moved into the errFusion; the other order would print
  // an emptied string.
  std::string text = fmt::format("volume: fusion du dossier {} refusee: {}", nodeID, motif);
  return base::MakeTypedError(std::move(text), errFusion{nodeID, std::move(motif)});
}

std::string invariantMotive(std::string_view condition) {
  return fmt::format("{} ({})", kInvariantMotive, condition);
}

base::Result<inode::Inode> lireInodeToutesGenerations(const base::Context& ctx, mergeSource& source,
                                                      const keyring::Provider& keys,
                                                      base::ByteView addr, uint64_t generation) {
  auto first = source.readStructure(ctx, addr, generation);
  // The first block that opens decides: if its plaintext does not decode as an inode, that error
  // is returned and no other generation is tried.
  if (first) return inode::Unmarshal(**first);
  std::vector<uint64_t> known = keys.KnownGenerations();
  // Sorting through reverse iterators gives descending order. With `generation` 5, known {3, 4, 5,
  // 6} and current 5, the reads are 5, then 4, then 3: 5 is not repeated and 6 is above the
  // current one.
  std::sort(known.rbegin(), known.rend());
  const uint64_t current = keys.CurrentGeneration();
  for (const uint64_t g : known) {
    if (g == generation || g > current) continue;
    if (auto p = source.readStructure(ctx, addr, g)) return inode::Unmarshal(**p);
  }
  return base::Fail(first.error());
}

// Every doubt ends in 1 because verifierInvariant asks only about a NodeID found under two names
// or more: 1 is then too low and the merge is refused, where a guessed higher count would let it
// through.
uint32_t compteurLiens(const base::Context& ctx, mergeSource& source, uint64_t nodeID) {
  const std::optional<entreeCache> pending = source.pendingInode(nodeID);
  // A deleted marker names no inode.
  if (!pending.has_value() || absent(pending->addr)) return 1;
  auto p = source.readStructure(ctx, pending->addr, pending->generation);
  if (!p) return 1;
  auto ino = inode::Unmarshal(**p);
  if (!ino || ino->LinkCount == 0) return 1;
  return ino->LinkCount;
}

// A rename shows up as two changes: a = {("x", 7)} and b = {("y", 7)} give the addition ("y", 7)
// and the removal ("x", 7). Whole entries are returned, not pairs, because appliquerDelta needs
// the type and the spelling of what it adds.
base::Result<deltaDossier> calculerDelta(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  VELMORFS_ASSIGN_OR_RETURN(const std::set<paire> pa, pairesDe(a));
  VELMORFS_ASSIGN_OR_RETURN(const std::set<paire> pb, pairesDe(b));
  deltaDossier d;
  for (const Entry& e : b) {
    if (e.IsDeleted()) continue;
    VELMORFS_ASSIGN_OR_RETURN(const paire p, pairOf(e));
    if (!pa.contains(p)) d.ajouts.push_back(e);
  }
  for (const Entry& e : a) {
    if (e.IsDeleted()) continue;
    VELMORFS_ASSIGN_OR_RETURN(const paire p, pairOf(e));
    if (!pb.contains(p)) d.retraits.push_back(e);
  }
  return d;
}

// The result is a full list, not a delta: a refusal is expressed by making our list agree with the
// base again, so that calculerDelta finds nothing to do for that entry.
base::Result<ourAdjusted> ajusterNotre(const demandeFusion& request, const std::vector<Entry>& base,
                                       const std::vector<Entry>& ours,
                                       const std::vector<Entry>& theirs) {
  VELMORFS_ASSIGN_OR_RETURN(const std::set<paire> basePairs, pairesDe(base));
  VELMORFS_ASSIGN_OR_RETURN(const std::set<paire> ourPairs, pairesDe(ours));

  // The adjusted list with each entry's pair beside it.
  std::vector<std::pair<Entry, paire>> adjusted;
  for (const Entry& e : ours) {
    if (e.IsDeleted()) continue;
    VELMORFS_ASSIGN_OR_RETURN(paire p, pairOf(e));
    // The refusal goes by NodeID but touches additions only: an entry whose pair is in the base
    // stays, even if its NodeID is in ajoutsRefuses.
    if (!basePairs.contains(p) && request.ajoutsRefuses.contains(e.NodeID)) continue;
    adjusted.emplace_back(e, std::move(p));
  }
  for (const Entry& e : base) {
    if (e.IsDeleted()) continue;
    VELMORFS_ASSIGN_OR_RETURN(paire p, pairOf(e));
    // Putting the base entry back hides our removal of it from calculerDelta.
    if (!ourPairs.contains(p) && request.retraitsRefuses.contains(e.NodeID)) {
      adjusted.emplace_back(e, std::move(p));
    }
  }

  // Names of the other device's entries that our applicable removals do
  // not free.
  std::set<paire> kept;
  // Collected after the refused removals were put back, so that a name whose removal will not be
  // applied is not taken for a free one below.
  for (const auto& [e, p] : adjusted) kept.insert(p);
  std::map<std::string, uint64_t> theirNames;
  for (const Entry& e : theirs) {
    if (e.IsDeleted()) continue;
    VELMORFS_ASSIGN_OR_RETURN(paire p, pairOf(e));
    // The other device's entry leaves only if we removed that very pair. If the base had ("x", 7)
    // and the other device now has ("x", 9), our removal of 7 does not free "x".
    const bool removedByUs = basePairs.contains(p) && !kept.contains(p);
    if (!removedByUs) theirNames.emplace(std::move(p.pli), p.id);
  }
  // Folded names of the adjusted list as it stands, renames included.
  std::map<std::string, int> ourNames;
  // Counted, not just listed, because two entries can share a folded name for a while. Say the
  // removal of ("a", 5) is refused and we added ("a", 9): "a" counts 2, and once 9 is renamed it
  // still counts 1 and stays taken.
  for (const auto& [e, p] : adjusted) ++ourNames[p.pli];
  const auto taken = [&](const std::string& candidate) {
    // A candidate that cannot be folded is reported as taken, so it is not picked as a free name.
    auto pli = namespace_::Fold(candidate);
    return !pli || theirNames.contains(*pli) || ourNames.contains(*pli);
  };
  const auto rename = [&](paire& p, std::string pli) {
    // The old name's count drops before p.pli is overwritten, since p.pli is the key to it. The
    // caller sets the entry's own Name.
    if (--ourNames[p.pli] == 0) ourNames.erase(p.pli);
    ++ourNames[pli];
    p.pli = std::move(pli);
  };

  ourAdjusted out;
  for (auto& [e, p] : adjusted) {
    // Entries known to the base keep their names; only our additions give way to the other
    // device's.
    if (basePairs.contains(p)) continue;
    const auto it = theirNames.find(p.pli);
    // The same name with the same NodeID is one addition present on both sides, not a clash;
    // appliquerDelta skips it later.
    if (it == theirNames.end() || it->second == e.NodeID) continue;
    const std::string original = e.Name;
    std::string renamed =
        nomLibreParmi([&](int rang) { return nomConflit(original, request.le, rang); }, taken);
    VELMORFS_ASSIGN_OR_RETURN(std::string pli, namespace_::Fold(renamed));
    // Recorded at once, so that the next clash in this loop and the added entries below see the
    // new name as taken.
    rename(p, std::move(pli));
    e.Name = std::move(renamed);
    ++out.renommes;
  }
  // Runs after the renames, so an added entry avoids the names they chose, and each one counted
  // here is seen by the next. These names are not part of `renommes`.
  for (const entreeAjoutee& a : request.added) {
    Entry e = a.e;
    e.Name = nomLibreParmi(a.nom, taken);
    VELMORFS_ASSIGN_OR_RETURN(paire p, pairOf(e));
    ++ourNames[p.pli];
    adjusted.emplace_back(std::move(e), std::move(p));
  }
  out.entrees.reserve(adjusted.size());
  for (auto& [e, p] : adjusted) out.entrees.push_back(std::move(e));
  return out;
}

// Edits the block and the page in place and stops at the first failure, which can leave both half
// changed: the caller must then drop them. Removals go first to free their names: removing ("a",
// 7) and adding ("a", 9) works in this order, while the reverse would be refused with
// kNameStillTakenMotive.
base::Error appliquerDelta(uint64_t directory, const deltaDossier& delta,
                           namespace_::EntryBlock& bloc, namespace_::IndexPage& page,
                           const indexKeyFunc& cle) {
  std::map<paire, uint64_t> slots;
  std::map<std::string, uint64_t> names;  // folded name -> NodeID
  for (uint64_t slot = 0; slot < bloc.Entries.size(); ++slot) {
    const Entry& e = bloc.Entries[slot];
    if (e.IsDeleted()) continue;
    VELMORFS_ASSIGN_OR_RETURN(paire p, pairOf(e));
    // `names` is filled before the pair is moved into `slots`, as the move empties p.pli.
    names[p.pli] = p.id;
    slots[std::move(p)] = slot;
  }

  for (const Entry& e : delta.retraits) {
    VELMORFS_ASSIGN_OR_RETURN(const paire p, pairOf(e));
    const auto it = slots.find(p);
    if (it == slots.end()) continue;  // the other device removed it already
    const uint64_t slot = it->second;
    // The spelling comes from the other device's block, whose index holds this entry, and may
    // differ in case from the one in our base. It is copied before the slot is marked deleted.
    const std::string stored = bloc.Entries[slot].Name;
    if (bloc.MarkDeleted(slot)) return mergeRefusal(directory, std::string(kInvariantMotive));
    VELMORFS_ASSIGN_OR_RETURN(const namespace_::IndexKey key, cle(stored));
    // The slot goes with the key, so the page entry dropped is the one for this slot of the block;
    // leaving it would make the index count disagree with the live entries.
    if (page.Remove(key, slot)) return mergeRefusal(directory, std::string(kInvariantMotive));
    slots.erase(it);
    // The name is freed only if it still belongs to this NodeID, so that another entry's claim to
    // it is not lost.
    if (const auto n = names.find(p.pli); n != names.end() && n->second == p.id) names.erase(n);
  }

  for (const Entry& e : delta.ajouts) {
    VELMORFS_ASSIGN_OR_RETURN(paire p, pairOf(e));
    if (const auto n = names.find(p.pli); n != names.end()) {
      // Both devices made the same addition: the other device's entry is kept and no second slot
      // is used.
      if (n->second == p.id) continue;
      // ajusterNotre has already renamed the clashes it saw; one that remains is refused here
      // instead of giving two entries one name.
      return mergeRefusal(directory, std::string(kNameStillTakenMotive));
    }
    const auto full = [&] { return mergeRefusal(directory, std::string(kIndexFullMotive)); };
    // The merged index stays a single page. A full page, a block that takes no more entries and a
    // failed insertion all end in the same refusal, and nothing here splits a page.
    if (page.IsFull()) return full();
    auto slot = bloc.Append(e.NodeID, e.Type, e.Name);
    if (!slot) return full();
    VELMORFS_ASSIGN_OR_RETURN(const namespace_::IndexKey key, cle(e.Name));
    if (page.Insert(key, *slot)) return full();
    names[p.pli] = p.id;
    slots[std::move(p)] = *slot;
  }
  return {};
}

// Does not look at the delta or at what appliquerDelta reported: it derives the rules again from
// the lists, so a mistake in either step is caught before writing. `ours` must be the adjusted
// list, or refused changes would look like errors, and `theirs` the entries as they were before
// the block was edited.
base::Error verifierInvariant(uint64_t directory, const std::vector<Entry>& base,
                              const std::vector<Entry>& ours, const namespace_::EntryBlock& bloc,
                              const namespace_::IndexPage& page, const std::vector<Entry>& theirs,
                              const indexKeyFunc& cle, const linkCountFunc& links) {
  const auto fail = [directory](std::string_view condition) {
    return invariantFailure(directory, condition);
  };
  const std::vector<Entry> live = bloc.Live();
  auto pb = pairesDe(base);
  if (!pb) return fail(invariant::kBaseUnreadable);
  auto po = pairesDe(ours);
  if (!po) return fail(invariant::kOursUnreadable);
  auto pt = pairesDe(theirs);
  if (!pt) return fail(invariant::kTheirsUnreadable);
  auto pr = pairesDe(live);
  if (!pr) return fail(invariant::kResultUnreadable);

  for (const paire& p : *pt) {
    // Our removal is the only accepted reason for an entry of the other device to be missing from
    // the result.
    const bool removedByUs = pb->contains(p) && !po->contains(p);
    if (!removedByUs && !pr->contains(p)) return fail(invariant::kTheirEntryLost);
  }
  for (const paire& p : *po) {
    if (!pb->contains(p) && !pr->contains(p)) return fail(invariant::kAdditionMissing);
  }
  for (const paire& p : *pb) {
    if (!po->contains(p) && pr->contains(p)) return fail(invariant::kRemovalStillPresent);
  }

  // Maps (index key, slot) to the number of page entries still expected for it, which is one per
  // live slot.
  std::map<std::pair<namespace_::IndexKey, uint64_t>, int> counted;
  for (uint64_t slot = 0; slot < bloc.Entries.size(); ++slot) {
    if (bloc.Entries[slot].IsDeleted()) continue;
    auto key = cle(bloc.Entries[slot].Name);
    if (!key) return fail(invariant::kIndexKey);
    ++counted[{*key, slot}];
  }
  if (pr->size() != page.Entries.size()) return fail(invariant::kIndexSizeMismatch);
  for (const namespace_::IndexEntry& ie : page.Entries) {
    const auto it = counted.find({ie.Key, ie.Offset});
    if (it == counted.end() || it->second == 0) return fail(invariant::kIndexIncoherent);
    // Using up the count catches repeats. If the page lists slot 4 twice and omits slot 5, the
    // sizes agree, but the second visit to slot 4 finds 0 and fails.
    --it->second;
  }

  std::map<uint64_t, uint32_t> namesPerNode;
  for (const paire& p : *pr) ++namesPerNode[p.id];
  for (const auto& [id, k] : namesPerNode) {
    // The link count is asked for only when a NodeID has several names here, which spares a read
    // for the others. A NodeID under "a" and "b" passes with a count of 2 or more: more is normal,
    // since its other names may be in other directories.
    if (k > 1 && links(id) < k) return fail(invariant::kSeveralNames);
  }
  std::set<std::string> folded;
  for (const paire& p : *pr) {
    if (!pt->contains(p) && !po->contains(p)) return fail(invariant::kInventedEntry);
  }
  for (const paire& p : *pr) {
    // `pr` is a set of pairs, so a folded name met twice here belongs to two different NodeIDs.
    if (!folded.insert(p.pli).second) return fail(invariant::kDuplicateName);
  }
  return {};
}

// Adding or removing an entry moves the block and index pointers and the times; if they were
// compared, two devices that each added a file would be refused for conflicting attributes.
// Stripping copies, instead of listing fields to compare, leaves every field not named here in the
// comparison.
bool memesAttributs(const inode::Inode& a, const inode::Inode& b) {
  const auto stripped = [](inode::Inode i) {
    i.TreeGeneration = 0;
    i.Direct[0].clear();
    i.DirIndex.reset();
    i.Modified = {};
    i.Changed = {};
    i.Accessed = {};
    i.WrappedKey = {};
    return i;
  };
  return stripped(a) == stripped(b);
}

// Nanos count only when Seconds are equal: 10 s and 900 ns against 11 s and 5 ns gives the second.
inode::Timestamp plusRecent(inode::Timestamp a, inode::Timestamp b) {
  if (a.Seconds != b.Seconds) return a.Seconds > b.Seconds ? a : b;
  return a.Nanos > b.Nanos ? a : b;
}

namespace {

// The three inodes of a merge request, each read with the first known
// generation that opens it (none where the request names none); refused
// when this device's is absent.
base::Result<versions> readMergeVersions(const base::Context& ctx, mergeSource& source,
                                         const formatter& f, const demandeFusion& request) {
  // Absent and unreadable are kept apart: only an empty or zero address gives no inode, while a
  // failed read ends the merge.
  const auto read = [&](base::ByteView addr) -> base::Result<std::optional<inode::Inode>> {
    if (absent(addr)) return std::nullopt;
    VELMORFS_ASSIGN_OR_RETURN(
        inode::Inode ino, lireInodeToutesGenerations(ctx, source, *f.cfg.Keys, addr, f.generation));
    return ino;
  };
  versions v;
  VELMORFS_ASSIGN_OR_RETURN(const std::optional<inode::Inode> ours, read(request.ours));
  VELMORFS_ASSIGN_OR_RETURN(v.theirs, read(request.theirs));
  VELMORFS_ASSIGN_OR_RETURN(v.base, read(request.base));
  // Tested after the three reads, so a read failure of another version is reported ahead of this
  // refusal.
  if (!ours.has_value()) {
    return base::Fail(mergeRefusal(request.directory, std::string(kNotDirectoriesMotive)));
  }
  v.ours = *ours;
  return v;
}

// The entry block and index page a merge applies its changes to.
struct mergeTarget {
  namespace_::EntryBlock bloc;
  namespace_::IndexPage page;
};

// The other side's entry block and index page, or empty ones of
// `generation` when it has none; refused when its index is deeper than one
// page.
base::Result<mergeTarget> theirDirectory(const base::Context& ctx, mergeSource& source,
                                         uint64_t dir, const std::optional<inode::Inode>& theirs,
                                         uint64_t generation) {
  mergeTarget t{namespace_::NewEntryBlock(generation), namespace_::NewIndexPage(generation)};
  // With an empty start our removals find nothing to remove, and only our additions reach the
  // result.
  if (!theirs.has_value()) return t;
  // Depth 1 means that the page at DirIndex->Addr is the whole index, the only shape that
  // appliquerDelta and verifierInvariant handle.
  if (!theirs->DirIndex.has_value() || theirs->DirIndex->Depth != 1) {
    return base::Fail(mergeRefusal(dir, std::string(kIndexFullMotive)));
  }
  VELMORFS_ASSIGN_OR_RETURN(t.bloc, entryBlockOf(ctx, source, dir, *theirs));
  VELMORFS_ASSIGN_OR_RETURN(
      const Plaintext p, source.readStructure(ctx, theirs->DirIndex->Addr, theirs->TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(t.page, namespace_::UnmarshalIndexPage(*p));
  return t;
}

// Writes the merged directory through f: its entry block and index page
// (both encoded before either is queued, so that a refusal queues
// nothing), then its inode, with this device's attributes unless only the
// other side changed them, and the later of each time. Gives the inode's
// address.
base::Result<store::Address> writeMergedDirectory(const base::Context& ctx, formatter& f,
                                                  uint64_t dir, const versions& v,
                                                  bool ourAttributes, mergeTarget& t) {
  // Set before Marshal, so that the encoded block and page carry the generation whose key,
  // f.kTree, they are written under.
  t.bloc.TreeGeneration = f.generation;
  t.page.TreeGeneration = f.generation;
  auto blockPlain = t.bloc.Marshal();
  auto pagePlain = t.page.Marshal();
  if (!blockPlain || !pagePlain) {
    return base::Fail(mergeRefusal(dir, std::string(kIndexFullMotive)));
  }
  VELMORFS_ASSIGN_OR_RETURN(const store::Address blockAddr,
                            f.writeBlockClasse(ctx, *blockPlain, f.kTree.View(), 0));
  VELMORFS_ASSIGN_OR_RETURN(const store::Address pageAddr,
                            f.writeBlockClasse(ctx, *pagePlain, f.kTree.View(), 0));

  // The inode is copied whole from one side, so the fields that memesAttributs ignores and that
  // are not set below, such as WrappedKey, come from that side too.
  inode::Inode merged = v.theirs.has_value() && !ourAttributes ? *v.theirs : v.ours;
  merged.TreeGeneration = f.generation;
  merged.Direct[0] = blockAddr;
  // Both addresses must be known first, hence the inode is written last. Depth 1 matches the
  // single page and lets a later merge accept this directory.
  merged.DirIndex = inode::DirIndexRoot{pageAddr, 1};
  if (v.theirs.has_value()) {
    merged.Modified = plusRecent(v.ours.Modified, v.theirs->Modified);
    merged.Changed = plusRecent(v.ours.Changed, v.theirs->Changed);
    merged.Accessed = plusRecent(v.ours.Accessed, v.theirs->Accessed);
  }
  auto addr = f.writeInode(ctx, merged);
  if (!addr) {
    return base::Fail(
        base::Errorf("volume: ecriture du dossier fusionne {}: {}", dir, addr.error()));
  }
  return std::move(*addr);
}

}  // namespace

// The order matters: inode checks before entries are read, adjustment before the delta, and the
// invariant check before the first write. A refusal therefore leaves nothing queued, and the
// edited block and page are dropped with `t`.
base::Result<issueFusion> fusionnerDossier(const base::Context& ctx, mergeSource& source,
                                           formatter& f, const demandeFusion& request) {
  const uint64_t dir = request.directory;
  VELMORFS_ASSIGN_OR_RETURN(const versions v, readMergeVersions(ctx, source, f, request));
  VELMORFS_ASSIGN_OR_RETURN(const bool ourAttributes, checkVersions(dir, v, f.generation));

  // Stays empty when there is no base, so that each of our entries counts as an addition.
  namespace_::EntryBlock baseBlock = namespace_::NewEntryBlock(f.generation);
  if (v.base.has_value()) {
    VELMORFS_ASSIGN_OR_RETURN(baseBlock, entryBlockOf(ctx, source, dir, *v.base));
  }
  VELMORFS_ASSIGN_OR_RETURN(const namespace_::EntryBlock ourBlock,
                            entryBlockOf(ctx, source, dir, v.ours));
  VELMORFS_ASSIGN_OR_RETURN(mergeTarget t,
                            theirDirectory(ctx, source, dir, v.theirs, f.generation));

  // The three lists are taken before appliquerDelta edits t.bloc; theirEntries would otherwise
  // hold the merged result and verifierInvariant would compare it with itself.
  const std::vector<Entry> baseEntries = baseBlock.Live();
  // With oursDeleted, a base of {a, b} against an empty list gives two removals, less those that
  // ajusterNotre puts back because they are refused.
  const std::vector<Entry> ourEntries =
      request.oursDeleted ? std::vector<Entry>{} : ourBlock.Live();
  const std::vector<Entry> theirEntries = t.bloc.Live();
  VELMORFS_ASSIGN_OR_RETURN(const ourAdjusted adjusted,
                            ajusterNotre(request, baseEntries, ourEntries, theirEntries));
  VELMORFS_ASSIGN_OR_RETURN(const deltaDossier delta, calculerDelta(baseEntries, adjusted.entrees));

  VELMORFS_ASSIGN_OR_RETURN(
      crypto::Derived kDir,
      crypto::DeriveDirIndexKey(*f.cfg.Suite, f.kTree.View(), f.cfg.Salt, dir));
  // Holds kDir by reference, so it must not be called after the wipe below.
  const indexKeyFunc cle = [&kDir](std::string_view nom) {
    return namespace_::DeriveIndexKey(kDir, nom);
  };
  base::Error err = appliquerDelta(dir, delta, t.bloc, t.page, cle);
  if (!err) {
    err = verifierInvariant(dir, baseEntries, adjusted.entrees, t.bloc, t.page, theirEntries, cle,
                            [&](uint64_t id) { return compteurLiens(ctx, source, id); });
  }
  // Placed after verifierInvariant, the last user of `cle`, and ahead of the error test, so that
  // the key is wiped on refusal as well as on success.
  base::Wipe(kDir);
  if (err) {
    logRefusal(err);
    return base::Fail(err);
  }

  VELMORFS_ASSIGN_OR_RETURN(store::Address addr,
                            writeMergedDirectory(ctx, f, dir, v, ourAttributes, t));
  // The numbers are the size of the delta, so they include changes the other device had already
  // made and appliquerDelta skipped.
  base::Log("[velmorfs] dossier {} fusionne au rebasage : {} ajouts, {} retraits", dir,
            delta.ajouts.size(), delta.retraits.size());
  return issueFusion{std::move(addr), adjusted.renommes};
}

namespace {

// The volume as the merge's source: blocks through its caches and write
// queue, pending inodes from its cache.
class engineMergeSource final : public mergeSource {
 public:
  // Keeps a reference to the engine and no state of its own; it is built on the stack for one call
  // and must not outlive the engine.
  explicit engineMergeSource(engine& v) : v_(v) {}
  base::Result<Plaintext> readStructure(const base::Context& ctx, base::ByteView addr,
                                        uint64_t generation) override {
    return v_.tree().readNode(ctx, addr, generation);
  }
  std::optional<entreeCache> pendingInode(uint64_t nodeID) override {
    return v_.enAttente().lire(nodeID);
  }

 private:
  engine& v_;
};

}  // namespace

base::Result<issueFusion> deviceSync::fusionnerDossier(const base::Context& ctx, formatter& f,
                                                       const demandeFusion& request) {
  engineMergeSource source(e_);
  // The `volume::` prefix is needed: without it the name finds this member function, which hides
  // the free one.
  return volume::fusionnerDossier(ctx, source, f, request);
}

base::Result<inode::Inode> deviceSync::lireInodeToutesGenerations(const base::Context& ctx,
                                                                  base::ByteView addr,
                                                                  uint64_t generation) {
  engineMergeSource source(e_);
  return volume::lireInodeToutesGenerations(ctx, source, *e_.cfg().Keys, addr, generation);
}

}  // namespace velmorfs::volume
