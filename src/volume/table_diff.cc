/*
 * Finds the NodeIDs whose inode address differs between two trees by descending both at once from
 * their roots. Pairs of pages with the same address are skipped; elsewhere the walk gathers leaf
 * entries into two maps, one for each side. The maps are joined once the walk has ended, because a
 * NodeID may have moved to another page and so be met at different moments on each side. A page
 * budget shared by both sides ends the walk early without an error.
 */
#include "volume/table_diff.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "volume/errors.h"

namespace velmorfs::volume {
namespace {

// The roots are at depth 0, so pages down to depth 32 are accepted and one at depth 33 is an
// error, unlike the page budget, which truncates.
constexpr int kMaxDepth = 32;

struct entreeTable {
  base::Bytes addr;
  uint64_t generation = 0;
};

using side = std::unordered_map<uint64_t, entreeTable>;

class comparateurTable {
 public:
  comparateurTable(const PublishedTrees& trees, const base::Context& ctx, size_t limit)
      : trees_(trees), ctx_(ctx), limit_(limit) {}

  base::Error paire(base::ByteView a, uint64_t ga, base::ByteView b, uint64_t gb, int depth) {
    if (truncated_ || std::ranges::equal(a, b)) return {};
    if (fresh_.size() > limit_) return {};
    if (depth > kMaxDepth) return ErrTableTooDeep;
    if (base::Error err = ctx_.Err()) return err;
    VELMORFS_ASSIGN_OR_RETURN(const std::optional<inode::Page> pa, lire(a, ga));
    VELMORFS_ASSIGN_OR_RETURN(const std::optional<inode::Page> pb, lire(b, gb));
    if (!pa || !pb) return {};
    if (pa->IsLeaf() && pb->IsLeaf()) {
      leaves(*pa, *pb);
      return {};
    }
    // Pages of different shape have no children to pair by key, so both are listed in full.
    // Entries that did not change land in both maps with the same address, and resultat drops
    // them.
    if (pa->IsLeaf() || pb->IsLeaf() || pa->Level != pb->Level) {
      VELMORFS_TRY(enumerer(*pa, old_, depth));
      return enumerer(*pb, fresh_, depth);
    }
    // Inner pages of one level: children matched by key.
    size_t i = 0, j = 0;
    // The merge needs entries in ascending NodeID order. With old keys 1, 50 and new keys 1, 30,
    // 50, the 1s and the 50s are paired and the subtree under 30 is listed whole. NodeID 40, moved
    // from under 1 to under 30, reaches old_ through the first pair and fresh_ through that
    // listing.
    while (i < pa->Entries.size() || j < pb->Entries.size()) {
      const inode::Entry* ea = i < pa->Entries.size() ? &pa->Entries[i] : nullptr;
      const inode::Entry* eb = j < pb->Entries.size() ? &pb->Entries[j] : nullptr;
      if (ea != nullptr && eb != nullptr && ea->NodeID == eb->NodeID) {
        VELMORFS_TRY(paire(ea->Addr, pa->TreeGeneration, eb->Addr, pb->TreeGeneration, depth + 1));
        ++i, ++j;
      } else if (eb != nullptr && (ea == nullptr || eb->NodeID < ea->NodeID)) {
        VELMORFS_TRY(sousArbre(eb->Addr, pb->TreeGeneration, fresh_, depth + 1));
        ++j;
      } else {
        VELMORFS_TRY(sousArbre(ea->Addr, pa->TreeGeneration, old_, depth + 1));
        ++i;
      }
    }
    return {};
  }

  DifferenceTable resultat(size_t limit) const {
    DifferenceTable d;
    for (const auto& [node, after] : fresh_) {
      const auto avant = old_.find(node);
      // Same address on both sides: the entry merely sits in another page now, and a different
      // page generation alone is no change.
      if (avant != old_.end() && avant->second.addr == after.addr) continue;
      ChangementTable c;
      c.NodeID = node;
      c.Apres = after.addr;
      c.GenApres = after.generation;
      if (avant != old_.end()) {
        c.Avant = avant->second.addr;
        c.GenAvant = avant->second.generation;
      }
      d.Changements.push_back(std::move(c));
    }
    std::ranges::sort(d.Changements, {}, &ChangementTable::NodeID);
    d.Tronque = truncated_ || d.Changements.size() > limit;
    return d;
  }

 private:
  // A page, or nothing once the page limit is hit (which truncates the
  // comparison without failing it).
  base::Result<std::optional<inode::Page>> lire(base::ByteView addr, uint64_t generation) {
    // Tested before counting, so the 4,096th page is still read and the next request truncates.
    if (pagesRead_ >= kPagesComparisonMax) {
      truncated_ = true;
      return std::nullopt;
    }
    ++pagesRead_;
    VELMORFS_ASSIGN_OR_RETURN(inode::Page p, trees_.readPage(ctx_, addr, generation));
    return std::optional<inode::Page>(std::move(p));
  }

  void leaves(const inode::Page& a, const inode::Page& b) {
    size_t i = 0, j = 0;
    while (i < a.Entries.size() || j < b.Entries.size()) {
      const inode::Entry* ea = i < a.Entries.size() ? &a.Entries[i] : nullptr;
      const inode::Entry* eb = j < b.Entries.size() ? &b.Entries[j] : nullptr;
      if (ea != nullptr && eb != nullptr && ea->NodeID == eb->NodeID) {
        if (ea->Addr != eb->Addr) {
          old_[ea->NodeID] = {ea->Addr, a.TreeGeneration};
          fresh_[eb->NodeID] = {eb->Addr, b.TreeGeneration};
        }
        ++i, ++j;
      } else if (eb != nullptr && (ea == nullptr || eb->NodeID < ea->NodeID)) {
        fresh_[eb->NodeID] = {eb->Addr, b.TreeGeneration};
        ++j;
      } else {
        // Kept although a removal is not reported: if the NodeID turns up in another new page,
        // resultat needs its former address.
        old_[ea->NodeID] = {ea->Addr, a.TreeGeneration};
        ++i;
      }
    }
  }

  base::Error sousArbre(base::ByteView addr, uint64_t generation, side& c, int depth) {
    if (truncated_) return {};
    if (depth > kMaxDepth) return ErrTableTooDeep;
    VELMORFS_ASSIGN_OR_RETURN(const std::optional<inode::Page> p, lire(addr, generation));
    if (!p) return {};
    return enumerer(*p, c, depth);
  }

  base::Error enumerer(const inode::Page& p, side& c, int depth) {
    if (!p.IsLeaf()) {
      for (const inode::Entry& e : p.Entries) {
        VELMORFS_TRY(sousArbre(e.Addr, p.TreeGeneration, c, depth + 1));
      }
      return {};
    }
    for (const inode::Entry& e : p.Entries) c[e.NodeID] = {e.Addr, p.TreeGeneration};
    return {};
  }

  const PublishedTrees& trees_;
  const base::Context& ctx_;
  const size_t limit_;
  size_t pagesRead_ = 0;
  bool truncated_ = false;
  side old_;
  side fresh_;
};

}  // namespace

base::Result<DifferenceTable> DifferencierTable(const PublishedTrees& trees,
                                                const base::Context& ctx, base::ByteView old,
                                                base::ByteView fresh, uint64_t generation,
                                                size_t limit) {
  // An empty address yields no changes, rather than the whole other table as new.
  if (old.empty() || fresh.empty() || std::ranges::equal(old, fresh)) {
    return DifferenceTable{};
  }
  comparateurTable c(trees, ctx, limit);
  VELMORFS_TRY(c.paire(old, generation, fresh, generation, 0));
  return c.resultat(limit);
}

}  // namespace velmorfs::volume
