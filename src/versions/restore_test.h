#pragma once

// Reading the current tree by path, for the restore tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "inode/table.h"
#include "versions/fixture_test.h"
#include "versions/view.h"
#include "volume/errors.h"

namespace velmorfs::versions {

// The NodeID at `path` in the served tree; none when a component is
// missing.
inline std::optional<uint64_t> lookup(MountedVolume& m, std::string_view path) {
  uint64_t n = inode::kRootNodeID;
  const std::vector<std::string> components = decouperChemin(path).value();
  for (const std::string& name : components) {
    base::Result<uint64_t> next = m.v->Lookup(m.ctx, n, name);
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

// The whole content of the file at `path`; "<absent>" when there is none.
inline std::string readFile(MountedVolume& m, std::string_view path) {
  const std::optional<uint64_t> n = lookup(m, path);
  if (!n) return "<absent>";
  base::Result<inode::Inode> ino = m.v->InodeOf(m.ctx, *n);
  if (!ino) return "<illisible: " + ino.error().Text() + ">";
  base::Bytes all(ino->RealSize);
  const volume::IoCount c = m.v->ReadAt(m.ctx, *n, all, 0);
  if (c.Err && !base::Is(c.Err, volume::ErrEndOfFile)) return "<illisible: " + c.Err.Text() + ">";
  all.resize(c.N);
  return base::ToString(all);
}

// The names of a directory of the served tree, in slot order.
inline std::vector<std::string> namesOf(MountedVolume& m, std::string_view path) {
  std::vector<std::string> names;
  const std::optional<uint64_t> n = lookup(m, path);
  if (!n) return names;
  const std::vector<namespace_::Entry> entries = m.v->Readdir(m.ctx, *n).value();
  for (const namespace_::Entry& e : entries) names.push_back(e.Name);
  return names;
}

}  // namespace velmorfs::versions
