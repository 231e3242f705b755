// Statistics of the mounted volume: the chain's length and, in the current
// version, the inodes and every block they reach, through their indirect
// blocks too (as compaction marks them). Both walks stop at fixed limits;
// content blocks are counted by address, never read; indirect blocks are
// read to find what they name.

#include <set>

#include "extent/errors.h"
#include "extent/indirect.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "store/errors.h"
#include "versions/catalog.h"
#include "versions/internal.h"
#include "volume/errors.h"

namespace velmorfs::versions {

namespace {

bool dropped(base::ByteView addr) {
  return addr.size() == volume::RemovedMarker().size() && endOfChain(addr);
}

// The walk of one inode table.
class inodeCounter {
 public:
  inodeCounter(volume::PublishedTrees trees, int maxEntries, Stats& s)
      : trees_(trees), maxEntries_(maxEntries), s_(s) {}

  base::Error page(const base::Context& ctx, base::ByteView addr, uint64_t generation) {
    if (entrees_ >= maxEntries_) {
      s_.ParcoursBorne = true;
      return {};
    }
    base::Result<inode::Page> p = trees_.readPage(ctx, addr, generation);
    if (!p) return base::Errorf("volume: page de l arbre d inodes: {}", p.error());
    ++s_.BlocsStructure;
    if (!p->IsLeaf()) {
      for (const auto& e : p->Entries) {
        VELMORFS_TRY(page(ctx, e.Addr, p->TreeGeneration));
        if (s_.ParcoursBorne) break;
      }
      return {};
    }
    for (const auto& e : p->Entries) {
      if (entrees_ >= maxEntries_) {
        s_.ParcoursBorne = true;
        return {};
      }
      ++entrees_;
      leaf(ctx, e.Addr, p->TreeGeneration);
    }
    return {};
  }

 private:
  // One leaf entry: a tombstone, or an inode block (skipped silently when it
  // cannot be read or decoded).
  void leaf(const base::Context& ctx, base::ByteView addr, uint64_t generation) {
    if (dropped(addr)) {
      ++s_.Supprimes;
      ++s_.BlocsStructure;
      return;
    }
    base::Result<volume::Plaintext> plain = trees_.lireNoeud(ctx, addr, generation, true);
    if (!plain) return;
    base::Result<inode::Inode> ino = inode::Unmarshal(**plain);
    if (!ino) return;
    ++s_.BlocsStructure;
    if (ino->Type == inode::Type::File) {
      ++s_.Fichiers;
      s_.TailleUtile += ino->RealSize;
      for (const base::Bytes& d : ino->Direct) {
        if (!d.empty() && vus_.insert(d).second) ++s_.BlocsContenu;
      }
      indirect(ctx, ino->Indirect1, generation, 1);
      indirect(ctx, ino->Indirect2, generation, 2);
      indirect(ctx, ino->Indirect3, generation, 3);
    } else if (ino->Type == inode::Type::Directory) {
      ++s_.Repertoires;
      for (const base::Bytes& d : ino->Direct) {
        if (!d.empty() && vus_.insert(d).second) ++s_.BlocsStructure;
      }
      if (ino->DirIndex && !ino->DirIndex->Addr.empty() &&
          vus_.insert(ino->DirIndex->Addr).second) {
        ++s_.BlocsStructure;
      }
    }
  }

  // One indirect block of a file at `niveau` (1: it names data blocks),
  // counted as structure, and what it names; one that cannot be read or
  // decoded is counted alone, as an unreadable inode is skipped.
  void indirect(const base::Context& ctx, base::ByteView addr, uint64_t generation, int niveau) {
    if (addr.empty() || !vus_.emplace(addr.begin(), addr.end()).second) return;
    ++s_.BlocsStructure;
    base::Result<volume::Plaintext> plain = trees_.lireNoeud(ctx, addr, generation, true);
    if (!plain) return;
    const crypto::Suite& suite = *trees_.config().Suite;
    base::Result<extent::IndirectBlock> bloc = extent::UnmarshalIndirect(suite, **plain);
    if (!bloc) return;
    const int64_t slots = extent::PointersPerBlock(suite);
    for (int64_t i = 0; i < slots; ++i) {
      base::Result<base::Bytes> pointer = bloc->Get(i);
      if (!pointer) {
        if (base::Is(pointer.error(), extent::ErrHole)) continue;
        return;
      }
      if (niveau > 1) {
        indirect(ctx, *pointer, generation, niveau - 1);
      } else if (vus_.insert(*pointer).second) {
        ++s_.BlocsContenu;
      }
    }
  }

  volume::PublishedTrees trees_;
  const int maxEntries_;
  Stats& s_;
  int entrees_ = 0;
  // Content blocks, indirect blocks, entry blocks and index roots met so
  // far.
  std::set<base::Bytes> vus_;
};

}  // namespace

void Catalog::compterChaine(const base::Context& ctx, base::ByteView tete,
                            versions::Stats& s) const {
  base::Bytes adresse(tete.begin(), tete.end());
  while (true) {
    if (s.Superblocs >= limits_.StatsSuperblocks) {
      s.ChaineBornee = true;
      return;
    }
    if (endOfChain(adresse)) return;
    ++s.Superblocs;
    base::Result<commit::Superblock> sb = trees_.readSuperblock(ctx, adresse);
    if (!sb) return;
    adresse = std::move(sb->PrevBlock);
  }
}

base::Error Catalog::compterInodes(const base::Context& ctx, base::ByteView root,
                                   uint64_t generation, versions::Stats& s) const {
  if (root.empty()) return {};
  inodeCounter c(trees_, limits_.StatsEntries, s);
  base::Error err = c.page(ctx, root, generation);
  // A page deleted under the walk leaves the counts made so far.
  if (base::Is(err, store::ErrBlockNotFound)) return {};
  return err;
}

base::Result<versions::Stats> Catalog::Stats(const base::Context& ctx) const {
  const auto [sb, tete] = trees_.etat();
  if (sb == nullptr) return base::Fail(volume::ErrNotMounted);
  versions::Stats s;
  const base::TimePoint debut = trees_.horloge().Now();
  compterChaine(ctx, tete, s);
  VELMORFS_TRY(compterInodes(ctx, sb->InodeRoot, sb->TreeGeneration, s));
  s.Duree = trees_.horloge().Now() - debut;
  return s;
}

}  // namespace velmorfs::versions
