// The marking: every block a version's inode table reaches, recorded in one
// set. Pages, inodes and indirect blocks are read (through the structure
// cache) to find what they name; data blocks are recorded, never read. A
// block already in the set is not read again, so what versions share is
// walked once per set.
//
// The expired set also keeps its blocks in the order a run deletes them:
// each block after every block it names. A run stopped midway (or killed)
// has then deleted blocks from the bottom up: whatever is left is still
// named by a block that is left, up to a superblock the chain reaches, and
// a block found missing was deleted after everything under it.

#include <algorithm>

#include "compaction/internal.h"
#include "extent/errors.h"
#include "extent/indirect.h"
#include "inode/table.h"
#include "store/errors.h"

namespace velmorfs::compaction {

namespace {

bool dropped(base::ByteView a) {
  return a.size() == AddressSet::kLength &&
         std::ranges::all_of(a, [](uint8_t b) { return b == 0; });
}

// Records a named block; gives whether it was new. One the set cannot hold
// (not an address of the suite) is one the marking cannot follow.
bool noter(markedSet& e, base::ByteView a) {
  if (!AddressSet::Admissible(a)) {
    e.marker = true;
    return false;
  }
  return e.adresses.Add(a);
}

// Puts a block of the expired set in its deletion order, once every block
// it names is there.
void ranger(markedSet& e, base::ByteView a) {
  if (!e.expire) return;
  std::array<uint8_t, AddressSet::kLength> cle{};
  std::ranges::copy(a, cle.begin());
  e.ordre.push_back(cle);
}

// Records a block named by another and never read (a data block, a
// directory's entry block or index root).
void noteLeaf(markedSet& e, base::ByteView a) {
  if (noter(e, a)) ranger(e, a);
}

// A block an earlier run already deleted: its address stays in the set
// (the run finds it absent) and nothing under it is followed; the
// bottom-up order of the deletions removed what it alone named before it.
// This holds for a version retained now and expired for that run (a run
// without retention stopped midway, then a plan with retention).
bool alreadyRecovered(markedSet& e, base::ByteView a, const base::Error& err) {
  if (!base::Is(err, store::ErrBlockNotFound)) return false;
  ++e.absents;
  ranger(e, a);
  return true;
}

}  // namespace

base::Error Compaction::marquerArbre(const base::Context& ctx, base::ByteView root,
                                     uint64_t generation, markedSet& e) const {
  if (root.empty()) return {};
  return markPage(ctx, root, generation, e);
}

base::Error Compaction::markPage(const base::Context& ctx, base::ByteView adresse,
                                 uint64_t generation, markedSet& e) const {
  if (!noter(e, adresse)) return {};
  base::Result<inode::Page> page = trees_.readPage(ctx, adresse, generation);
  if (!page) {
    if (alreadyRecovered(e, adresse, page.error())) return {};
    return base::Errorf("volume: page de l arbre: {}", page.error());
  }
  if (!page->IsLeaf()) {
    for (const inode::Entry& child : page->Entries) {
      VELMORFS_TRY(markPage(ctx, child.Addr, page->TreeGeneration, e));
    }
    ranger(e, adresse);
    return {};
  }
  for (const inode::Entry& entry : page->Entries) {
    if (dropped(entry.Addr) || !noter(e, entry.Addr)) continue;
    base::Result<volume::Plaintext> plain =
        trees_.lireNoeud(ctx, entry.Addr, page->TreeGeneration, true);
    if (!plain) {
      if (alreadyRecovered(e, entry.Addr, plain.error())) continue;
      return base::Errorf("volume: inode illisible: {}", plain.error());
    }
    base::Result<inode::Inode> ino = inode::Unmarshal(**plain);
    if (!ino) return base::Errorf("volume: inode malforme: {}", ino.error());
    VELMORFS_TRY(marquerInode(ctx, *ino, generation, e));
    ranger(e, entry.Addr);
  }
  ranger(e, adresse);
  return {};
}

base::Error Compaction::marquerInode(const base::Context& ctx, const inode::Inode& ino,
                                     uint64_t generation, markedSet& e) const {
  for (const base::Bytes& d : ino.Direct) {
    if (!d.empty()) noteLeaf(e, d);
  }
  if (ino.DirIndex && !ino.DirIndex->Addr.empty()) {
    noteLeaf(e, ino.DirIndex->Addr);
    // The pages under a deeper index root are not followed.
    if (ino.DirIndex->Depth > 1) e.marker = true;
  }
  if (!ino.Unknown.empty()) e.marker = true;
  return marquerIndirection(ctx, ino, generation, e);
}

base::Error Compaction::marquerIndirection(const base::Context& ctx, const inode::Inode& ino,
                                           uint64_t generation, markedSet& e) const {
  VELMORFS_TRY(marquerBlocIndirect(ctx, ino.Indirect1, generation, 1, e));
  VELMORFS_TRY(marquerBlocIndirect(ctx, ino.Indirect2, generation, 2, e));
  return marquerBlocIndirect(ctx, ino.Indirect3, generation, 3, e);
}

base::Error Compaction::marquerBlocIndirect(const base::Context& ctx, base::ByteView adresse,
                                            uint64_t generation, int niveau, markedSet& e) const {
  if (adresse.empty() || !noter(e, adresse)) return {};
  base::Result<volume::Plaintext> plain = trees_.lireNoeud(ctx, adresse, generation, true);
  if (!plain) {
    if (alreadyRecovered(e, adresse, plain.error())) return {};
    return base::Errorf("volume: bloc d indirection: {}", plain.error());
  }
  const crypto::Suite& suite = *trees_.config().Suite;
  base::Result<extent::IndirectBlock> bloc = extent::UnmarshalIndirect(suite, **plain);
  if (!bloc) return base::Errorf("volume: bloc d indirection malforme: {}", bloc.error());
  // Every slot of the block's full shape: a block holding fewer fails on
  // the first slot past its count.
  const int64_t slots = extent::PointersPerBlock(suite);
  for (int64_t i = 0; i < slots; ++i) {
    base::Result<base::Bytes> pointer = bloc->Get(i);
    if (!pointer) {
      if (base::Is(pointer.error(), extent::ErrHole)) continue;
      return pointer.error();
    }
    if (niveau == 1) {
      noteLeaf(e, *pointer);
    } else {
      VELMORFS_TRY(marquerBlocIndirect(ctx, *pointer, generation, niveau - 1, e));
    }
  }
  ranger(e, adresse);
  return {};
}

}  // namespace velmorfs::compaction
