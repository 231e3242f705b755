#include "volume/table_diff.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "volume/errors.h"

namespace velmorfs::volume {
namespace {

constexpr int kProfondeurMax = 32;

struct entreeTable {
  base::Bytes addr;
  uint64_t generation = 0;
};

using cote = std::unordered_map<uint64_t, entreeTable>;

class comparateurTable {
 public:
  comparateurTable(const PublishedTrees& arbres, const base::Context& ctx, size_t limite)
      : arbres_(arbres), ctx_(ctx), limite_(limite) {}

  base::Error paire(base::ByteView a, uint64_t ga, base::ByteView b, uint64_t gb, int profondeur) {
    if (tronque_ || std::ranges::equal(a, b)) return {};
    if (nouveau_.size() > limite_) return {};
    if (profondeur > kProfondeurMax) return ErrTableTropProfonde;
    if (base::Error err = ctx_.Err()) return err;
    VELMORFS_ASSIGN_OR_RETURN(const std::optional<inode::Page> pa, lire(a, ga));
    VELMORFS_ASSIGN_OR_RETURN(const std::optional<inode::Page> pb, lire(b, gb));
    if (!pa || !pb) return {};
    if (pa->IsLeaf() && pb->IsLeaf()) {
      feuilles(*pa, *pb);
      return {};
    }
    if (pa->IsLeaf() || pb->IsLeaf() || pa->Level != pb->Level) {
      VELMORFS_TRY(enumerer(*pa, ancien_, profondeur));
      return enumerer(*pb, nouveau_, profondeur);
    }
    // Inner pages of one level: children matched by key.
    size_t i = 0, j = 0;
    while (i < pa->Entries.size() || j < pb->Entries.size()) {
      const inode::Entry* ea = i < pa->Entries.size() ? &pa->Entries[i] : nullptr;
      const inode::Entry* eb = j < pb->Entries.size() ? &pb->Entries[j] : nullptr;
      if (ea != nullptr && eb != nullptr && ea->NodeID == eb->NodeID) {
        VELMORFS_TRY(
            paire(ea->Addr, pa->TreeGeneration, eb->Addr, pb->TreeGeneration, profondeur + 1));
        ++i, ++j;
      } else if (eb != nullptr && (ea == nullptr || eb->NodeID < ea->NodeID)) {
        VELMORFS_TRY(sousArbre(eb->Addr, pb->TreeGeneration, nouveau_, profondeur + 1));
        ++j;
      } else {
        VELMORFS_TRY(sousArbre(ea->Addr, pa->TreeGeneration, ancien_, profondeur + 1));
        ++i;
      }
    }
    return {};
  }

  DifferenceTable resultat(size_t limite) const {
    DifferenceTable d;
    for (const auto& [node, apres] : nouveau_) {
      const auto avant = ancien_.find(node);
      if (avant != ancien_.end() && avant->second.addr == apres.addr) continue;
      ChangementTable c;
      c.NodeID = node;
      c.Apres = apres.addr;
      c.GenApres = apres.generation;
      if (avant != ancien_.end()) {
        c.Avant = avant->second.addr;
        c.GenAvant = avant->second.generation;
      }
      d.Changements.push_back(std::move(c));
    }
    std::ranges::sort(d.Changements, {}, &ChangementTable::NodeID);
    d.Tronque = tronque_ || d.Changements.size() > limite;
    return d;
  }

 private:
  // A page, or nothing once the page limit is hit (which truncates the
  // comparison without failing it).
  base::Result<std::optional<inode::Page>> lire(base::ByteView addr, uint64_t generation) {
    if (pagesLues_ >= kPagesComparaisonMax) {
      tronque_ = true;
      return std::nullopt;
    }
    ++pagesLues_;
    VELMORFS_ASSIGN_OR_RETURN(inode::Page p, arbres_.readPage(ctx_, addr, generation));
    return std::optional<inode::Page>(std::move(p));
  }

  void feuilles(const inode::Page& a, const inode::Page& b) {
    size_t i = 0, j = 0;
    while (i < a.Entries.size() || j < b.Entries.size()) {
      const inode::Entry* ea = i < a.Entries.size() ? &a.Entries[i] : nullptr;
      const inode::Entry* eb = j < b.Entries.size() ? &b.Entries[j] : nullptr;
      if (ea != nullptr && eb != nullptr && ea->NodeID == eb->NodeID) {
        if (ea->Addr != eb->Addr) {
          ancien_[ea->NodeID] = {ea->Addr, a.TreeGeneration};
          nouveau_[eb->NodeID] = {eb->Addr, b.TreeGeneration};
        }
        ++i, ++j;
      } else if (eb != nullptr && (ea == nullptr || eb->NodeID < ea->NodeID)) {
        nouveau_[eb->NodeID] = {eb->Addr, b.TreeGeneration};
        ++j;
      } else {
        ancien_[ea->NodeID] = {ea->Addr, a.TreeGeneration};
        ++i;
      }
    }
  }

  base::Error sousArbre(base::ByteView addr, uint64_t generation, cote& c, int profondeur) {
    if (tronque_) return {};
    if (profondeur > kProfondeurMax) return ErrTableTropProfonde;
    VELMORFS_ASSIGN_OR_RETURN(const std::optional<inode::Page> p, lire(addr, generation));
    if (!p) return {};
    return enumerer(*p, c, profondeur);
  }

  base::Error enumerer(const inode::Page& p, cote& c, int profondeur) {
    if (!p.IsLeaf()) {
      for (const inode::Entry& e : p.Entries) {
        VELMORFS_TRY(sousArbre(e.Addr, p.TreeGeneration, c, profondeur + 1));
      }
      return {};
    }
    for (const inode::Entry& e : p.Entries) c[e.NodeID] = {e.Addr, p.TreeGeneration};
    return {};
  }

  const PublishedTrees& arbres_;
  const base::Context& ctx_;
  const size_t limite_;
  size_t pagesLues_ = 0;
  bool tronque_ = false;
  cote ancien_;
  cote nouveau_;
};

}  // namespace

base::Result<DifferenceTable> DifferencierTable(const PublishedTrees& arbres,
                                                const base::Context& ctx, base::ByteView ancienne,
                                                base::ByteView nouvelle, uint64_t generation,
                                                size_t limite) {
  if (ancienne.empty() || nouvelle.empty() || std::ranges::equal(ancienne, nouvelle)) {
    return DifferenceTable{};
  }
  comparateurTable c(arbres, ctx, limite);
  VELMORFS_TRY(c.paire(ancienne, generation, nouvelle, generation, 0));
  return c.resultat(limite);
}

}  // namespace velmorfs::volume
