/*
 * Derives the index key of a directory from a tree key and keeps it in memory, both raw and as a
 * ready HMAC key, so that later requests skip the derivation. Both getters go through one lookup
 * that answers from the map under the mutex, or derives unlocked and then stores the result. Kept
 * keys are wiped when their entry goes.
 */
#include "volume/directory_index_keys.h"

#include <algorithm>

#include "base/secret.h"

namespace velmorfs::volume {

directoryIndexKeys::~directoryIndexKeys() {
  std::scoped_lock lock(mu_);
  wipeLocked();
}

directoryIndexKeys::held::~held() {
  base::Wipe(treeKey);
  base::Wipe(dirKey);
}

// Clearing runs each entry's destructor, which does the wiping; mu_ must be held.
void directoryIndexKeys::wipeLocked() { keys_.clear(); }

// Two threads missing on the same pair both derive and both count; the later one overwrites the
// entry.
base::Result<directoryIndexKeys::held> directoryIndexKeys::find(const crypto::Suite& suite,
                                                                base::ByteView salt,
                                                                uint64_t generation,
                                                                base::ByteView treeKey,
                                                                uint64_t dir) {
  // A tree key of another length than kept ones is never kept: compared
  // byte for byte below, it could not match.
  const bool keepable = treeKey.size() == crypto::Derived{}.size();
  if (keepable) {
    std::scoped_lock lock(mu_);
    auto it = keys_.find({generation, dir});
    // The same generation and directory under another tree key is a miss, and the new derivation
    // then replaces the entry.
    if (it != keys_.end() && std::ranges::equal(it->second.treeKey, treeKey)) {
      ++counts_.kept;
      return held{{}, it->second.dirKey, it->second.keyed};
    }
  }
  // Derived outside the lock: a leaf holds no derivation.
  VELMORFS_ASSIGN_OR_RETURN(crypto::Derived kDir,
                            crypto::DeriveDirIndexKey(suite, treeKey, salt, dir));
  held found{{}, kDir, std::make_shared<const crypto::HMACSHA256Key>(kDir)};
  base::Wipe(kDir);
  std::scoped_lock lock(mu_);
  ++counts_.derived;
  if (!keepable) return found;
  // A full map is emptied whole, even if this pair is already in it. Results handed out earlier
  // survive, being copies or shared pointers.
  if (keys_.size() >= capacity_) wipeLocked();
  held& h = keys_[{generation, dir}];
  // Stays in bounds because keepable fixed the length.
  std::ranges::copy(treeKey, h.treeKey.begin());
  h.dirKey = found.dirKey;
  h.keyed = found.keyed;
  return found;
}

base::Result<crypto::Derived> directoryIndexKeys::get(const crypto::Suite& suite,
                                                      base::ByteView salt, uint64_t generation,
                                                      base::ByteView treeKey, uint64_t dir) {
  VELMORFS_ASSIGN_OR_RETURN(held h, find(suite, salt, generation, treeKey, dir));
  return h.dirKey;
}

base::Result<std::shared_ptr<const crypto::HMACSHA256Key>> directoryIndexKeys::keyed(
    const crypto::Suite& suite, base::ByteView salt, uint64_t generation, base::ByteView treeKey,
    uint64_t dir) {
  VELMORFS_ASSIGN_OR_RETURN(held h, find(suite, salt, generation, treeKey, dir));
  return std::move(h.keyed);
}

directoryIndexKeys::counts directoryIndexKeys::seen() const {
  std::scoped_lock lock(mu_);
  return counts_;
}

}  // namespace velmorfs::volume
