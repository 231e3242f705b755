#pragma once

// Whether a published tree holds together: every live NodeID of the
// inode table is reachable from the root, and every entry names a live
// node. A node left under no directory is lost to every device (the
// orphan sweep reclaims its blocks), an entry naming a deleted node is a
// name nobody can open: both are faults a rebase must never publish.

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "inode/table.h"
#include "namespace/entries.h"
#include "volume/published_trees.h"
#include "volume/volume.h"

namespace velmorfs::volume {

// The faults of v's current published tree, one line each; none when it
// holds together.
inline std::vector<std::string> treeFaults(Volume& v, const base::Context& ctx) {
  std::vector<std::string> faults;
  const PublishedTrees trees(v);
  const auto [sb, unused] = trees.etat();
  if (sb == nullptr) return {"not mounted"};

  // Live NodeIDs of the inode table.
  std::set<uint64_t> live;
  std::vector<std::pair<base::Bytes, uint64_t>> pages{{sb->InodeRoot, sb->TreeGeneration}};
  while (!pages.empty()) {
    const auto [addr, generation] = pages.back();
    pages.pop_back();
    auto page = trees.readPage(ctx, addr, generation);
    if (!page) return {"inode table: " + page.error().Text()};
    for (const inode::Entry& e : page->Entries) {
      const bool deleted = std::ranges::all_of(e.Addr, [](uint8_t b) { return b == 0; });
      if (!page->IsLeaf()) {
        pages.emplace_back(e.Addr, page->TreeGeneration);
      } else if (!deleted) {
        live.insert(e.NodeID);
      }
    }
  }

  // What the root reaches.
  std::set<uint64_t> reached{inode::kRootNodeID};
  std::vector<std::pair<uint64_t, std::string>> dirs{{inode::kRootNodeID, ""}};
  while (!dirs.empty()) {
    const auto [dir, path] = dirs.back();
    dirs.pop_back();
    auto entries = trees.readdirFige(ctx, sb->InodeRoot, sb->TreeGeneration, dir);
    if (!entries) {
      faults.push_back(fmt::format("{}/: {}", path, entries.error().Text()));
      continue;
    }
    for (const namespace_::Entry& e : *entries) {
      const std::string at = path + "/" + e.Name;
      if (!live.contains(e.NodeID)) {
        faults.push_back(fmt::format("{} names NodeID {}, which is deleted", at, e.NodeID));
        continue;
      }
      if (!reached.insert(e.NodeID).second) {
        faults.push_back(fmt::format("{}: NodeID {} under a second name", at, e.NodeID));
        continue;
      }
      if (e.Type == namespace_::kTypeDir) dirs.emplace_back(e.NodeID, at);
    }
  }
  for (const uint64_t n : live) {
    if (!reached.contains(n)) faults.push_back(fmt::format("NodeID {} unreachable", n));
  }
  return faults;
}

}  // namespace velmorfs::volume
