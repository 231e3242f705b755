#include "commit/cow.h"

#include <algorithm>
#include <span>
#include <vector>

#include "commit/errors.h"
#include "inode/errors.h"

namespace velmorfs::commit {
namespace {

// Position of the child a NodeID goes to in a non-empty inner page.
size_t route(const inode::Page& page, uint64_t nodeID) {
  const inode::PageSearch s = page.Search(nodeID);
  size_t p = s.Position;
  if (!s.Found && p > 0) --p;
  return p;
}

base::Error emptyInternalPage(uint64_t nodeID) {
  return base::Errorf("{}: NodeID {} sous une page interne vide", inode::ErrNodeIDNotFound, nodeID);
}

class ascension {
 public:
  ascension(const crypto::Suite& suite, const Writes& writes, const PageReader& read,
            const PageWriter& write, Stats& stats)
      : suite_(suite), writes_(writes), read_(read), write_(write), stats_(stats) {}

  // Rewrites the page at `addr` for `ids` (sorted, all routed here) and
  // gives its new address.
  base::Result<base::Bytes> walk(base::ByteView addr, int depth, std::span<const uint64_t> ids) {
    // Content addresses make a cycle impossible, but a deep chain of pages
    // would still exhaust the stack: stop where lookups stop.
    if (depth >= kMaxDepth) return base::Fail(ErrTreeTooDeep);
    auto read = read_(addr);
    if (!read) return base::Fail(base::Errorf("commit: lecture de page: {}", read.error()));
    inode::Page page = std::move(*read);
    stats_.LevelsTraversed = std::max<int64_t>(stats_.LevelsTraversed, depth + 1);

    if (page.IsLeaf()) {
      for (uint64_t id : ids) {
        const inode::PageSearch s = page.Search(id);
        if (!s.Found) {
          return base::Fail(
              base::Errorf("{}: NodeID {} absent de la feuille", inode::ErrNodeIDNotFound, id));
        }
        page.Entries[s.Position].Addr = entryAddr(writes_.at(id));
      }
      if (ids.size() >= 2) ++stats_.PagesShared;
    } else {
      if (page.Entries.empty()) return base::Fail(emptyInternalPage(ids.front()));
      // Routing is monotonic in the NodeID, so each child's NodeIDs form
      // one run of the sorted list.
      std::vector<std::pair<size_t, std::span<const uint64_t>>> groups;
      size_t start = 0;
      while (start < ids.size()) {
        const size_t pos = route(page, ids[start]);
        size_t end = start + 1;
        while (end < ids.size() && route(page, ids[end]) == pos) ++end;
        groups.emplace_back(pos, ids.subspan(start, end - start));
        start = end;
      }
      if (groups.size() >= 2) ++stats_.PagesShared;
      for (const auto& [pos, group] : groups) {
        const base::Bytes child = page.Entries[pos].Addr;
        VELMORFS_ASSIGN_OR_RETURN(page.Entries[pos].Addr, walk(child, depth + 1, group));
      }
    }
    ++stats_.PagesRewritten;
    return write_(std::move(page));
  }

 private:
  // The address a leaf entry gets: an empty one is the tombstone too.
  base::Bytes entryAddr(const base::Bytes& written) const {
    if (written.empty()) return base::Bytes(static_cast<size_t>(suite_.AddressLen), 0);
    return written;
  }

  const crypto::Suite& suite_;
  const Writes& writes_;
  const PageReader& read_;
  const PageWriter& write_;
  Stats& stats_;
};

// What one level of an insertion hands to its parent: the page's new
// address and, when it split, the entry that files its right half.
struct inserted {
  base::Bytes addr;
  std::optional<inode::Entry> split;
  uint64_t leftFirst = 0;  // with a split: the first NodeID left in the page
};

class insertion {
 public:
  insertion(const crypto::Suite& suite, const PageReader& read, const PageWriter& write)
      : suite_(suite), read_(read), write_(write) {}

  base::Result<base::Bytes> run(base::ByteView root, uint64_t id, base::ByteView value) {
    VELMORFS_ASSIGN_OR_RETURN(inserted top, at(root, 0, id, value));
    if (!top.split) return std::move(top.addr);
    // The root split: a new root one level up files both halves.
    VELMORFS_ASSIGN_OR_RETURN(inode::Page left, read_(top.addr));
    if (left.Entries.empty()) {
      return base::Fail(base::Errorf("{}: racine gauche vide", inode::ErrEntryCount));
    }
    if (left.Level == UINT8_MAX) return base::Fail(ErrTableTooDeep);
    inode::Page grown = inode::NewPage(left.TreeGeneration, static_cast<uint8_t>(left.Level + 1));
    grown.Entries.push_back(inode::Entry{left.Entries.front().NodeID, top.addr});
    grown.Entries.push_back(std::move(*top.split));
    return write_(std::move(grown));
  }

 private:
  base::Result<inserted> at(base::ByteView addr, int depth, uint64_t id, base::ByteView value) {
    if (depth > kMaxDepth) return base::Fail(ErrTableTooDeep);
    auto read = read_(addr);
    if (!read) return base::Fail(base::Errorf("commit: lecture de page: {}", read.error()));
    inode::Page page = std::move(*read);

    if (page.IsLeaf()) {
      if (page.Search(id).Found)
        return base::Fail(base::Errorf("commit: NodeID {} existe deja", id));
      return place(page, id, value);
    }
    if (page.Entries.empty()) return base::Fail(emptyInternalPage(id));
    const size_t pos = route(page, id);
    VELMORFS_ASSIGN_OR_RETURN(inserted below, at(page.Entries[pos].Addr, depth + 1, id, value));
    page.Entries[pos].Addr = std::move(below.addr);
    if (!below.split) {
      VELMORFS_ASSIGN_OR_RETURN(base::Bytes written, write_(std::move(page)));
      return inserted{std::move(written), std::nullopt};
    }
    // A first child may hold NodeIDs below its key, so its right half can
    // start at or below that key. Filing it as it is would put the halves
    // out of order and hide NodeIDs from every later walk; the first key
    // routes nothing, so it moves down to what the left half holds.
    if (below.split->NodeID <= page.Entries[pos].NodeID) {
      if (pos != 0) {
        return base::Fail(base::Errorf("{}: NodeID {} sous la cle {} de l entree {}",
                                       inode::ErrEntryCount, below.split->NodeID,
                                       page.Entries[pos].NodeID, pos));
      }
      page.Entries[pos].NodeID = below.leftFirst;
    }
    return place(page, below.split->NodeID, below.split->Addr);
  }

  // Puts the entry into the page, splitting it when full, and writes what
  // changed: the right half before the left.
  base::Result<inserted> place(inode::Page& page, uint64_t id, base::ByteView value) {
    if (!page.IsFull(suite_)) {
      VELMORFS_TRY(page.Insert(suite_, id, value));
      VELMORFS_ASSIGN_OR_RETURN(base::Bytes written, write_(std::move(page)));
      return inserted{std::move(written), std::nullopt};
    }
    VELMORFS_ASSIGN_OR_RETURN(inode::Page right, page.Split(suite_, id, value));
    const uint64_t rightFirst = right.Entries.front().NodeID;
    const uint64_t leftFirst = page.Entries.front().NodeID;
    VELMORFS_ASSIGN_OR_RETURN(base::Bytes rightAddr, write_(std::move(right)));
    VELMORFS_ASSIGN_OR_RETURN(base::Bytes leftAddr, write_(std::move(page)));
    return inserted{std::move(leftAddr), inode::Entry{rightFirst, std::move(rightAddr)}, leftFirst};
  }

  const crypto::Suite& suite_;
  const PageReader& read_;
  const PageWriter& write_;
};

base::Error conflit(uint64_t id, std::string_view what) {
  return base::Errorf("{}: NodeID {} {}", ErrInodeConflict, id, what);
}

}  // namespace

bool isAbsent(base::ByteView addr) {
  return std::all_of(addr.begin(), addr.end(), [](uint8_t b) { return b == 0; });
}

base::Result<std::optional<base::Bytes>> chercherEntree(base::ByteView root, uint64_t nodeID,
                                                        const PageReader& read) {
  base::Bytes cur = base::CopyOf(root);
  for (int reads = 0;; ++reads) {
    if (reads >= kMaxDepth) return base::Fail(ErrTreeTooDeep);
    auto page = read(cur);
    if (!page) return base::Fail(base::Errorf("commit: descente: {}", page.error()));
    if (page->IsLeaf()) {
      const inode::PageSearch s = page->Search(nodeID);
      if (!s.Found) return std::optional<base::Bytes>();
      return std::optional<base::Bytes>(std::move(page->Entries[s.Position].Addr));
    }
    if (page->Entries.empty()) return std::optional<base::Bytes>();
    cur = std::move(page->Entries[route(*page, nodeID)].Addr);
  }
}

base::Result<std::optional<base::Bytes>> adresseInode(base::ByteView root, uint64_t nodeID,
                                                      const PageReader& read) {
  VELMORFS_ASSIGN_OR_RETURN(std::optional<base::Bytes> entry, chercherEntree(root, nodeID, read));
  if (entry && isAbsent(*entry)) entry.reset();
  return entry;
}

base::Result<base::Bytes> Ascend(const crypto::Suite& suite, base::ByteView root,
                                 const Writes& writes, const PageReader& read,
                                 const PageWriter& write, Stats* stats) {
  Stats local;
  Stats& st = stats ? *stats : local;
  st = Stats{};
  st.InodesUpdated = static_cast<int64_t>(writes.size());
  if (writes.empty()) return base::CopyOf(root);
  std::vector<uint64_t> ids;
  ids.reserve(writes.size());
  for (const auto& [id, addr] : writes) ids.push_back(id);  // a map walks them in order
  return ascension(suite, writes, read, write, st).walk(root, 0, ids);
}

base::Result<base::Bytes> Insert(const crypto::Suite& suite, base::ByteView root,
                                 const Writes& writes, const PageReader& read,
                                 const PageWriter& write) {
  base::Bytes cur = base::CopyOf(root);
  insertion ins(suite, read, write);
  for (const auto& [id, addr] : writes) {  // increasing NodeIDs
    VELMORFS_ASSIGN_OR_RETURN(cur, ins.run(cur, id, addr));
  }
  return cur;
}

base::Error disjointSauf(const crypto::Suite& /*suite*/, base::ByteView base, base::ByteView other,
                         const Writes& ours, const PageReader& read,
                         const std::optional<Writes>& published) {
  for (const auto& [id, unused] : ours) {
    if (published) {
      if (auto pub = published->find(id); pub != published->end()) {
        VELMORFS_ASSIGN_OR_RETURN(std::optional<base::Bytes> raw, chercherEntree(other, id, read));
        if (raw && *raw == pub->second) continue;
        if (!isAbsent(pub->second) || (raw && !isAbsent(*raw))) {
          return conflit(id, "modifie par un autre poste apres notre publication");
        }
        continue;
      }
    }
    VELMORFS_ASSIGN_OR_RETURN(std::optional<base::Bytes> avant, adresseInode(base, id, read));
    VELMORFS_ASSIGN_OR_RETURN(std::optional<base::Bytes> after, adresseInode(other, id, read));
    if (!avant && after) return conflit(id, "cree par un autre poste");
    if (avant && !after) return conflit(id, "supprime par un autre poste");
    if (avant && after && *avant != *after) return conflit(id, "modifie par un autre poste");
  }
  return {};
}

}  // namespace velmorfs::commit
