#pragma once

// The child-to-parent table of folders, as far as SMB has seen them: every
// folder a path walk passes through and every folder renamed through SMB.
// Change reports carry each changed folder's chain of ancestors from it,
// so that a request watching a tree wakes for a change below it. It is
// never pruned entry by entry: once full it starts again empty, and an
// unknown ancestry then wakes every request watching a tree.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"

namespace velmorfs::smb {

inline constexpr size_t kParentCapacity = 65536;
inline constexpr size_t kChainLength = 256;

class tableParents {
 public:
  explicit tableParents(size_t capacity = kParentCapacity) : capacity_(capacity) {}

  void noter(uint64_t child, uint64_t parent);
  // Appends to `chaine` the folder, its parent, that parent's parent and so
  // on; true when it reached the root within 256 NodeIDs.
  bool chaine(std::vector<uint64_t>& chaine, uint64_t departure) const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards parents_; leaf
  std::unordered_map<uint64_t, uint64_t> parents_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::smb
