#pragma once

// The index keys of directories (`DeriveDirIndexKey`), kept once derived: a
// lookup, a creation and a removal need the key of their directory, and an
// HKDF at each of them was a fifth of a lookup. The key depends on the
// suite and the container salt, the volume's for its whole life, and on the
// tree key of a key generation and the directory's NodeID: it is kept under
// the generation and the NodeID, and under the tree key's bytes, so that a
// provider giving another key for a generation is never answered with the
// old one. The caller asks the provider for the tree key first, so that a
// generation dropped by the provider still reads nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "crypto/derive.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"

namespace velmorfs::volume {

inline constexpr size_t kDirectoryIndexKeysCapacity = 4096;

class directoryIndexKeys {
 public:
  explicit directoryIndexKeys(size_t capacity = kDirectoryIndexKeysCapacity)
      : capacity_(capacity) {}
  ~directoryIndexKeys();
  directoryIndexKeys(const directoryIndexKeys&) = delete;
  directoryIndexKeys& operator=(const directoryIndexKeys&) = delete;

  // The directory's index key: kept, or derived now and kept. The caller
  // wipes its copy (base::Wipe).
  base::Result<crypto::Derived> get(const crypto::Suite& suite, base::ByteView salt,
                                    uint64_t generation, base::ByteView treeKey, uint64_t dir);
  // The same key's HMAC states, kept beside it (names' index keys are
  // MACs under it, one per lookup); wiped when its last holder lets go.
  base::Result<std::shared_ptr<const crypto::HMACSHA256Key>> keyed(const crypto::Suite& suite,
                                                                   base::ByteView salt,
                                                                   uint64_t generation,
                                                                   base::ByteView treeKey,
                                                                   uint64_t dir);

  // Keys derived, and keys given from what was kept.
  struct counts {
    uint64_t derived = 0, kept = 0;
  };
  counts seen() const;

 private:
  struct held {
    ~held();  // wipes the keys' bytes
    crypto::Derived treeKey{};
    crypto::Derived dirKey{};
    std::shared_ptr<const crypto::HMACSHA256Key> keyed;
  };
  // The key and its states: kept, or derived now (and kept when it can be).
  base::Result<held> find(const crypto::Suite& suite, base::ByteView salt, uint64_t generation,
                          base::ByteView treeKey, uint64_t dir);
  void wipeLocked() VELMORFS_REQUIRES(mu_);

  const size_t capacity_;
  mutable std::mutex mu_;  // leaf: guards keys_ and counts_
  // By (generation, NodeID). Emptied when full: a working set of more
  // directories than that costs a derivation per directory as before.
  std::map<std::pair<uint64_t, uint64_t>, held> keys_ VELMORFS_GUARDED_BY(mu_);
  counts counts_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::volume
