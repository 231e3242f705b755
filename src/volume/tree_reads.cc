// Reading the tree: structure blocks through the caches, inodes by NodeID,
// directories, names and listings, in the served tree (pending changes
// overlaid) and in any published tree.

#include <algorithm>

#include "block/block.h"
#include "crypto/derive.h"
#include "namespace/errors.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

// Pages read before a descent is taken for a cycle or a corrupt tree.
constexpr int kTableDepth = 32;
// Limits leafFor to eight index pages, the root included: a leaf met as the eighth page is still
// returned, while a branch there ends in ErrIndexTooDeep.
constexpr int kIndexDepth = 8;
// A read of the served tree runs on the state it found at its start, without
// the write lock. A publication installs its superblock and then empties the
// pending-inode cache, so a read that took the previous state and met the
// emptied cache sees neither the pending change nor its publication: it is
// read again on the new state. Bounded so that a read always ends.
constexpr int kRereadsMax = 8;

// A removed node keeps an entry in the table whose address is this marker. Finding an entry
// therefore doesn't prove that the node exists, and the address must be tested before it is read
// as a block.
bool isMarker(base::ByteView addr) { return std::ranges::equal(addr, RemovedMarker()); }

// Used both for a NodeID that has no entry and for one marked removed: callers of the inode reads
// can't tell the two apart. EtatDansArbre can.
base::Error nodeAbsent(uint64_t nodeID) {
  return base::Errorf("{}: NodeID {}", ErrNodeAbsent, nodeID);
}

base::Error tooDeep(uint64_t nodeID) {
  return base::Errorf("volume: arbre trop profond pour le NodeID {}", nodeID);
}

// Where a descent of the inode table ended.
struct descentOutcome {
  // kAbsent is the default, so an empty descentOutcome{} means that no entry was found.
  enum What { kAbsent, kFound, kTooDeep } what = kAbsent;
  base::Bytes addr;         // kFound: the leaf entry's address (maybe the marker)
  uint64_t generation = 0;  // kFound: the leaf's generation
};

}  // namespace

std::string_view String(EtatInode e) {
  switch (e) {
    case EtatAbsent:
      return "absent de la table";
    case EtatSupprime:
      return "marque supprime";
    case EtatPresent:
      return "present";
  }
  // Reached for a value outside the three enumerators, which a cast can produce.
  return "etat inconnu";
}

// --- Structure blocks -----------------------------------------------------------

base::Result<base::Secret> treeReader::generationKey(uint64_t generation) const {
  // Checked first, even for a block in memory: a dropped generation reads
  // nothing.
  base::Result<base::Secret> cle = e_.cfg().Keys->TreeKey(generation);
  // The generation is added to the message because the callers often read with a page's or an
  // inode's own generation, not the one they were given.
  if (!cle) return base::Fail(base::Errorf("volume: generation {}: {}", generation, cle.error()));
  return cle;
}

// The places are tried from memory outwards and the first hit wins: waiting directories, kept
// inodes, the structure cache, recent blocks, then the write queue and the store. What the first
// places hold is already plaintext; a block from the queue or the store has to be opened with the
// generation's key.
base::Result<Plaintext> treeReader::lireNoeud(const base::Context& ctx, base::ByteView addr,
                                              uint64_t generation, bool keep) {
  VELMORFS_ASSIGN_OR_RETURN(const base::Secret cle, generationKey(generation));
  // A directory that waits to be sealed is read where it waits.
  if (Plaintext p = e_.deferred().read(addr)) return p;
  if (Plaintext p = e_.keptInodes().read(addr)) return p;
  if (Plaintext p = e_.keptInodes().readIndirect(addr, *e_.cfg().Suite)) return p;
  if (Plaintext p = e_.structure().lire(addr)) return p;
  if (Plaintext p = e_.fileBlocs().recents().lire(addr)) return p;

  // A queued block is in the same sealed form as in the store, so both go through block::Open
  // below. Looking here first lets a read find a block that may not have reached the store yet.
  const std::optional<base::SharedBytes> queued = e_.fileBlocs().chercher(addr);
  base::Bytes lu;
  if (!queued) {
    // Counted just before the store is asked, so a read that fails counts too, while a block found
    // in memory or in the queue doesn't.
    countStructureRead();
    auto r = e_.superblockReads().readStoreBlock(ctx, addr);
    if (!r) return base::Fail(base::Errorf("volume: lecture du bloc: {}", r.error()));
    lu = std::move(*r);
  }
  // The view points into `queued` or `lu`, both of which live until the function returns.
  auto plain = block::Open(queued ? base::ByteView(*queued) : base::ByteView(lu), cle.View());
  if (!plain) return base::Fail(base::Errorf("volume: dechiffrement: {}", plain.error()));
  auto p = std::make_shared<const base::Bytes>(std::move(*plain));
  // Reached for blocks that had to be opened; a hit in one of the earlier places returns before
  // this and isn't copied into the structure cache.
  if (keep) e_.structure().poser(addr, p);
  return p;
}

base::Result<Plaintext> treeReader::readNode(const base::Context& ctx, base::ByteView addr,
                                             uint64_t generation) {
  return lireNoeud(ctx, addr, generation, true);
}

// Returns a page of the caller's own, which it may change, unlike sharedPage, whose result is
// shared and must stay as it is.
base::Result<inode::Page> treeReader::readPage(const base::Context& ctx, base::ByteView addr,
                                               uint64_t generation) {
  // Only the pending root, read under the write lock, leads to a page kept
  // in memory.
  if (std::optional<uint64_t> n = deferredDirectories::pageNumber(addr)) {
    VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const inode::Page> page, e_.waitingPage(*n));
    // With room for the entry an insertion adds: a page's entries grown
    // past their capacity all move to fresh memory.
    inode::Page copy = inode::NewPage(page->TreeGeneration, page->Level);
    // Reserved before the copy, since assigning keeps a capacity that is already large enough. A
    // page of 100 entries gets room for 101, and the insertion then moves nothing.
    copy.Entries.reserve(page->Entries.size() + 1);
    copy.Entries.assign(page->Entries.begin(), page->Entries.end());
    return copy;
  }
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p, readNode(ctx, addr, generation));
  // Parsed afresh at each call and not taken from parsedCache, since the caller gets a page it can
  // modify.
  return inode::UnmarshalPage(*e_.cfg().Suite, *p);
}

base::Result<std::shared_ptr<const inode::Page>> treeReader::sharedPage(const base::Context& ctx,
                                                                        base::ByteView addr,
                                                                        uint64_t generation) {
  if (std::optional<uint64_t> n = deferredDirectories::pageNumber(addr)) return e_.waitingPage(*n);
  // A parse kept for the page's content address stands for reading it
  // again; the generation's key is checked as a read checks it.
  if (std::shared_ptr<const inode::Page> known = e_.parsedCache().knownPage(addr)) {
    VELMORFS_TRY(generationKey(generation));
    return known;
  }
  // The parse is handed over with its address and its plaintext, so that later lookups can find it
  // through knownPage above.
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p, readNode(ctx, addr, generation));
  return e_.parsedCache().page(*e_.cfg().Suite, addr, p);
}

// --- Inodes -------------------------------------------------------------------------

namespace {

// Children of a page, and the inode blocks of a leaf, are read with that
// page's generation.
base::Result<descentOutcome> descendre(
    const std::function<base::Result<std::shared_ptr<const inode::Page>>(base::ByteView, uint64_t)>&
        loadPage,
    base::ByteView root, uint64_t generation, uint64_t nodeID) {
  // Walks from the root to the leaf that can hold the NodeID. The address is an owned copy because
  // it is replaced at each level, after the page it came from has been let go.
  base::Bytes addr(root.begin(), root.end());
  uint64_t g = generation;
  for (int pagesRead = 0; pagesRead < kTableDepth; ++pagesRead) {
    VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const inode::Page> lue, loadPage(addr, g));
    const inode::Page& page = *lue;
    // On a miss the position is where the NodeID would be inserted. With children starting at 1,
    // 100 and 200, a search for 150 gives position 2, and stepping back one leads to the child
    // that starts at 100. A NodeID below the first entry stays at position 0, and the leaf then
    // reports it missing.
    auto [position, found] = page.Search(nodeID);
    if (!page.IsLeaf()) {
      // The child whose first NodeID is below the one sought.
      if (!found && position > 0) --position;
      // After the step back this can hold only for a branch with no entries, which leads nowhere:
      // the node is absent.
      if (position >= page.Entries.size()) return descentOutcome{};
      addr = page.Entries[position].Addr;
      // From here on the page's own generation counts, not the caller's: a newer root may point to
      // children written under an older generation, whose key is a different one.
      g = page.TreeGeneration;
      continue;
    }
    if (!found) return descentOutcome{};
    // The entry is reported as found even if its address is the removal marker. The descent leaves
    // that test to its callers, which treat the marker differently.
    return descentOutcome{descentOutcome::kFound, page.Entries[position].Addr, page.TreeGeneration};
  }
  // The page limit ran out without reaching a leaf. This is kept apart from kAbsent so that a
  // damaged tree isn't mistaken for a missing node.
  return descentOutcome{descentOutcome::kTooDeep, {}, 0};
}

}  // namespace

base::Result<std::shared_ptr<const inode::Inode>> treeReader::parsedInode(const base::Context& ctx,
                                                                          base::ByteView addr,
                                                                          uint64_t generation) {
  // A known parse saves both the read and the parsing, but not the key check: an inode of a
  // dropped generation must fail here just as it would in lireNoeud.
  if (std::shared_ptr<const inode::Inode> known = e_.parsedCache().knownInode(addr)) {
    VELMORFS_TRY(generationKey(generation));
    return known;
  }
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p, readNode(ctx, addr, generation));
  return e_.parsedCache().inode(addr, p);
}

// Looks in the given table alone; changes that are pending for the node aren't seen. findInode is
// the form that puts them first.
base::Result<std::shared_ptr<const inode::Inode>> treeReader::sharedInodeDansArbre(
    const base::Context& ctx, base::ByteView root, uint64_t generation, uint64_t nodeID) {
  VELMORFS_ASSIGN_OR_RETURN(
      const descentOutcome fin,
      descendre([&](base::ByteView a, uint64_t g) { return sharedPage(ctx, a, g); }, root,
                generation, nodeID));
  if (fin.what == descentOutcome::kTooDeep) return base::Fail(ErrTableTooDeep);
  // The marker test must come before parsedInode, which would otherwise try to read the marker as
  // the address of an inode block.
  if (fin.what == descentOutcome::kAbsent || isMarker(fin.addr)) {
    return base::Fail(nodeAbsent(nodeID));
  }
  // Uses the generation of the leaf where the descent ended, which may differ from the one passed
  // in for the root.
  return parsedInode(ctx, fin.addr, fin.generation);
}

base::Result<inode::Inode> treeReader::inodeDansArbre(const base::Context& ctx, base::ByteView root,
                                                      uint64_t generation, uint64_t nodeID) {
  VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const inode::Inode> ino,
                            sharedInodeDansArbre(ctx, root, generation, nodeID));
  // A copy, so the caller may change it without touching the parsed inode that other lookups
  // share.
  return *ino;
}

// The pending change for a node, if there is one, wins over the table; `root` and `generation`
// serve only when nothing is pending. In the result either inMemory is set, or parsed points to an
// inode, so callers test inMemory first and may then use parsed without a null check.
base::Result<treeReader::foundInode> treeReader::findInode(const base::Context& ctx,
                                                           base::ByteView root, uint64_t generation,
                                                           uint64_t nodeID) {
  if (std::optional<entreeCache> e = e_.enAttente().lire(nodeID)) {
    // Removed by a change not yet published: absent, as it will be once
    // published (no store read of the marker).
    if (isMarker(e->addr)) return base::Fail(nodeAbsent(nodeID));
    // An inode waiting in memory is given as it waits: serialising it into
    // a whole plaintext to parse it back cost more than the rest of a look.
    std::optional<inode::Inode> inMemory = e_.deferred().inodeAt(e->addr);
    // An inode in memory can wait in either of two places; the kept inodes are asked once the
    // waiting directories have no answer.
    if (!inMemory) inMemory = e_.keptInodes().inodeAt(e->addr);
    if (inMemory) {
      // Nothing is decrypted here, but the key is still required, so that an inode in memory obeys
      // the same rule as a block that is read.
      if (auto cle = generationKey(e->generation); !cle) return base::Fail(cle.error());
      return foundInode{std::move(inMemory), nullptr};
    }
    VELMORFS_ASSIGN_OR_RETURN(std::shared_ptr<const inode::Inode> parsed,
                              parsedInode(ctx, e->addr, e->generation));
    return foundInode{std::nullopt, std::move(parsed)};
  }
  VELMORFS_ASSIGN_OR_RETURN(std::shared_ptr<const inode::Inode> inTree,
                            sharedInodeDansArbre(ctx, root, generation, nodeID));
  return foundInode{std::nullopt, std::move(inTree)};
}

base::Result<inode::Inode> treeReader::inodeOf(const base::Context& ctx, base::ByteView root,
                                               uint64_t generation, uint64_t nodeID) {
  VELMORFS_ASSIGN_OR_RETURN(foundInode found, findInode(ctx, root, generation, nodeID));
  // The in-memory inode is already a private copy and can be moved out. The parsed one below is
  // shared and has to be copied.
  if (found.inMemory) return std::move(*found.inMemory);
  return *found.parsed;
}

base::Result<std::shared_ptr<const inode::Inode>> treeReader::sharedInodeOf(
    const base::Context& ctx, base::ByteView root, uint64_t generation, uint64_t nodeID) {
  VELMORFS_ASSIGN_OR_RETURN(foundInode found, findInode(ctx, root, generation, nodeID));
  // Wraps the private copy in a new shared object, so two calls for a waiting inode give two
  // objects, while calls for a parsed inode can share one.
  if (found.inMemory) return std::make_shared<const inode::Inode>(std::move(*found.inMemory));
  return std::move(found.parsed);
}

base::Result<inode::Inode> treeReader::InodeOf(const base::Context& ctx, uint64_t nodeID) {
  // The state is taken again at each attempt; retrying on the old superblock would meet the same
  // mismatch. At most eight attempts are made.
  for (int attempt = 1;; ++attempt) {
    auto [sb, addr] = e_.etat();
    if (sb == nullptr) return base::Fail(ErrNotMounted);
    // Built inside the loop, so each attempt is timed and reported as a read of its own.
    mesureLecture measure(e_.horloge());
    auto r = inodeOf(ctx, sb->InodeRoot, sb->TreeGeneration, nodeID);
    measure.rendre("inodeof");
    // Errors go through the same test as successes: a node reported absent may only be the effect
    // of a state replaced during the read. On the last attempt the result is returned whatever
    // happened to the state.
    if (attempt >= kRereadsMax || !e_.replacedState(sb)) return r;
  }
}

// Tells a node that was never in the table from one that is marked removed, which the inode reads
// both report as absent. It looks at the given tree alone, without pending changes, and doesn't
// read the inode block itself.
base::Result<EtatInode> treeReader::EtatDansArbre(const base::Context& ctx, base::ByteView root,
                                                  uint64_t generation, uint64_t nodeID) {
  auto fin = descendre([&](base::ByteView a, uint64_t g) { return sharedPage(ctx, a, g); }, root,
                       generation, nodeID);
  if (!fin) return base::Fail(base::Errorf("volume: descente pour etat: {}", fin.error()));
  switch (fin->what) {
    case descentOutcome::kTooDeep:
      return base::Fail(tooDeep(nodeID));
    case descentOutcome::kAbsent:
      return EtatAbsent;
    case descentOutcome::kFound:
      break;
  }
  // The descent found an entry, so the address alone decides: the marker means removed, anything
  // else present.
  return isMarker(fin->addr) ? EtatSupprime : EtatPresent;
}

base::Result<base::Bytes> treeReader::adresseDansArbre(const base::Context& ctx,
                                                       base::ByteView root, uint64_t generation,
                                                       uint64_t nodeID) {
  auto fin = descendre([&](base::ByteView a, uint64_t g) { return sharedPage(ctx, a, g); }, root,
                       generation, nodeID);
  if (!fin) return base::Fail(base::Errorf("volume: descente pour diff: {}", fin.error()));
  if (fin->what == descentOutcome::kTooDeep) return base::Fail(tooDeep(nodeID));
  // An absent node and a removed one both give an empty address, which is a success and not an
  // error. The caller must test for it before using the address for a read.
  if (fin->what == descentOutcome::kAbsent || isMarker(fin->addr)) return base::Bytes{};
  return std::move(fin->addr);
}

// --- Directories ------------------------------------------------------------------

base::Result<std::shared_ptr<const namespace_::IndexPage>> treeReader::leafFor(
    const base::Context& ctx, const std::optional<inode::DirIndexRoot>& index, uint64_t generation,
    const namespace_::IndexKey& cle) {
  // Walks down the directory's index to the leaf whose range covers the key. The result doesn't
  // prove that the name exists: that is settled afterwards, when the name is searched for in the
  // leaf.
  if (!index.has_value()) return base::Fail(ErrDirectoryWithoutIndex);
  base::Bytes addr = index->Addr;
  for (int pagesRead = 0; pagesRead < kIndexDepth; ++pagesRead) {
    std::shared_ptr<const namespace_::IndexPage> lue = e_.parsedCache().knownIndex(addr);
    if (lue != nullptr) {
      // A page already parsed skips the read, so the key check that a read makes is repeated here,
      // with the same message prefix as the read error below.
      if (auto k = generationKey(generation); !k) {
        return base::Fail(base::Errorf("volume: page d index: {}", k.error()));
      }
    } else {
      auto p = readNode(ctx, addr, generation);
      if (!p) return base::Fail(base::Errorf("volume: page d index: {}", p.error()));
      VELMORFS_ASSIGN_OR_RETURN(lue, e_.parsedCache().index(addr, *p));
    }
    const namespace_::IndexPage& page = *lue;
    // Level 0 is a leaf, returned before any search: the search in this loop only picks the child
    // of a branch.
    if (page.Level == 0) return lue;
    auto [position, found] = page.Search(cle);
    // The same step back as in the inode table: on a miss, take the last child that starts before
    // the key, or the first child if none does.
    if (!found && position > 0) --position;
    // A branch with no entries can't lead to the name, so this is an ordinary "not found" and not
    // a damaged index.
    if (position >= page.Entries.size()) return base::Fail(namespace_::ErrNameNotFound);
    if (page.Entries[position].Addr.empty()) {
      return base::Fail(base::Errorf("volume: branche sans adresse au niveau {}", page.Level));
    }
    // Only the address changes from level to level. Unlike the inode table's descent, all pages of
    // one index are read with the generation passed in.
    addr = page.Entries[position].Addr;
  }
  return base::Fail(ErrIndexTooDeep);
}

base::Result<treeReader::loadedDirectory> treeReader::loadDirectoryFor(const base::Context& ctx,
                                                                       base::ByteView root,
                                                                       uint64_t generation,
                                                                       uint64_t dir,
                                                                       std::string_view nom) {
  // Goes through sharedInodeOf, so a pending change to the directory is taken into account before
  // its blocks are chosen.
  VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const inode::Inode> shared,
                            sharedInodeOf(ctx, root, generation, dir));
  const inode::Inode& ino = *shared;
  if (ino.Type != inode::Type::Directory) return base::Fail(namespaceOps::notADirectory(dir));
  // The first direct address leads to the directory's entry block; without it there is nothing to
  // read, and this is reported as an error and not as an empty directory.
  if (ino.Direct[0].empty()) {
    return base::Fail(base::Errorf("volume: repertoire {} sans bloc d entrees", dir));
  }
  std::shared_ptr<const namespace_::EntryBlock> bloc = e_.parsedCache().knownEntries(ino.Direct[0]);
  Plaintext entrees;
  // The block is read now but parsed after the index descent. A failed read is thus reported
  // before an index error, and a failed parse after it.
  if (bloc == nullptr) {
    auto p = readNode(ctx, ino.Direct[0], ino.TreeGeneration);
    if (!p) return base::Fail(base::Errorf("volume: entrees du repertoire {}: {}", dir, p.error()));
    entrees = std::move(*p);
  } else if (auto k = generationKey(ino.TreeGeneration); !k) {
    return base::Fail(base::Errorf("volume: entrees du repertoire {}: {}", dir, k.error()));
  }
  // Takes the key of the directory's own generation, not of the `generation` argument: the index
  // keys must be derived as they were for the index this inode points to.
  VELMORFS_ASSIGN_OR_RETURN(const base::Secret kTree, e_.cfg().Keys->TreeKey(ino.TreeGeneration));
  // The derived key depends on the directory's NodeID as well as on the generation and the salt,
  // so an index key worked out for one directory can't be used to search another.
  VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const crypto::HMACSHA256Key> kDir,
                            e_.dirIndexKeys().keyed(*e_.cfg().Suite, e_.cfg().Salt,
                                                    ino.TreeGeneration, kTree.View(), dir));
  auto cle = namespace_::DeriveIndexKey(*kDir, nom);
  if (!cle) return base::Fail(cle.error());
  VELMORFS_ASSIGN_OR_RETURN(std::shared_ptr<const namespace_::IndexPage> leafPage,
                            leafFor(ctx, ino.DirIndex, ino.TreeGeneration, *cle));
  // Parsed after the descent, whose errors come first.
  if (bloc == nullptr) {
    // `entrees` is filled whenever `bloc` is null, because the branch above either read it or
    // returned an error.
    VELMORFS_ASSIGN_OR_RETURN(bloc, e_.parsedCache().entries(ino.Direct[0], entrees));
  }
  return loadedDirectory{std::move(bloc), std::move(leafPage), *cle};
}

base::Result<uint64_t> treeReader::lookup(const base::Context& ctx, base::ByteView root,
                                          uint64_t generation, uint64_t dir, std::string_view nom) {
  VELMORFS_ASSIGN_OR_RETURN(const loadedDirectory d,
                            loadDirectoryFor(ctx, root, generation, dir, nom));
  // The search needs both structures from the same directory inode, which is why loadDirectoryFor
  // returns them together with the key.
  return namespace_::FindName(*d.entries, *d.leaf, d.key, nom);
}

base::Result<uint64_t> treeReader::Lookup(const base::Context& ctx, uint64_t dir,
                                          std::string_view nom) {
  for (int attempt = 1;; ++attempt) {
    auto [sb, addr] = e_.etat();
    if (sb == nullptr) return base::Fail(ErrNotMounted);
    mesureLecture measure(e_.horloge());
    // A directory waiting in memory answers without being serialised.
    std::optional<base::Result<uint64_t>> waiting = e_.deferred().lookup(dir, nom);
    // An answer from the waiting directory is final, even when it is an error such as a missing
    // name. The tree is searched only when no directory waits under that NodeID, since its
    // published version would be out of date.
    auto r = waiting.has_value() ? std::move(*waiting)
                                 : lookup(ctx, sb->InodeRoot, sb->TreeGeneration, dir, nom);
    measure.rendre("lookup");
    // A waiting answer goes through the same test: if the state was replaced meanwhile, the name
    // is looked up again on the new one.
    if (attempt >= kRereadsMax || !e_.replacedState(sb)) return r;
  }
}

// Lists from the inode it is given, so the caller decides which version of the directory is seen:
// readdir passes the pending one if there is one, readdirFige the published one.
base::Result<std::vector<namespace_::Entry>> treeReader::entreesDe(const base::Context& ctx,
                                                                   const inode::Inode& dir) {
  if (dir.Type != inode::Type::Directory) {
    return base::Fail(namespaceOps::notADirectory(dir.NodeID));
  }
  if (dir.Direct[0].empty()) {
    return base::Fail(base::Errorf("volume: repertoire {} sans bloc d entrees", dir.NodeID));
  }
  // The plaintext is fetched even if its parse is already kept, and that read also makes the
  // generation's key check.
  auto p = readNode(ctx, dir.Direct[0], dir.TreeGeneration);
  if (!p) {
    return base::Fail(base::Errorf("volume: entrees du repertoire {}: {}", dir.NodeID, p.error()));
  }
  VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const namespace_::EntryBlock> bloc,
                            e_.parsedCache().entries(dir.Direct[0], *p));
  return bloc->Live();
}

base::Result<std::vector<namespace_::Entry>> treeReader::readdir(const base::Context& ctx,
                                                                 base::ByteView root,
                                                                 uint64_t generation,
                                                                 uint64_t dir) {
  VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const inode::Inode> ino,
                            sharedInodeOf(ctx, root, generation, dir));
  // `generation` served to find the inode; the entry block is then read with the generation
  // written in the inode itself.
  return entreesDe(ctx, *ino);
}

base::Result<std::vector<namespace_::Entry>> treeReader::Readdir(const base::Context& ctx,
                                                                 uint64_t dir) {
  for (int attempt = 1;; ++attempt) {
    auto [sb, addr] = e_.etat();
    if (sb == nullptr) return base::Fail(ErrNotMounted);
    mesureLecture measure(e_.horloge());
    // Unlike Lookup, there is no separate path for a waiting directory: its inode is found as
    // pending, and its entry block is served from memory by lireNoeud.
    auto r = readdir(ctx, sb->InodeRoot, sb->TreeGeneration, dir);
    measure.rendre("readdir");
    // The whole listing is read again if the state changed, so entries from two attempts are never
    // mixed.
    if (attempt >= kRereadsMax || !e_.replacedState(sb)) return r;
  }
}

base::Result<std::vector<namespace_::Entry>> treeReader::readdirFige(const base::Context& ctx,
                                                                     base::ByteView root,
                                                                     uint64_t generation,
                                                                     uint64_t dir) {
  // Goes straight to the table and so skips the pending inodes. That is the one difference from
  // readdir, and replacing this call with sharedInodeOf would let unpublished changes into the
  // listing.
  VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const inode::Inode> ino,
                            sharedInodeDansArbre(ctx, root, generation, dir));
  return entreesDe(ctx, *ino);
}

base::Result<std::vector<namespace_::Entry>> treeReader::readdirDansArbre(const base::Context& ctx,
                                                                          base::ByteView root,
                                                                          uint64_t generation,
                                                                          uint64_t dir) {
  return readdirFige(ctx, root, generation, dir);
}

}  // namespace velmorfs::volume
