#pragma once

// A directory loaded for a lookup: its entry block together with the index
// leaf that covers the names sought.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/suite.h"
#include "namespace/entries.h"
#include "namespace/index.h"

namespace velmorfs::namespace_ {

class Directory {
 public:
  // The NodeID of the live entry whose name is the same name as `name`
  // (case and normalization aside). ErrNameNotFound when none; an
  // invalid name fails with the errors of Normalize. Only the one index
  // page held here is examined.
  base::Result<uint64_t> Lookup(std::string_view name) const;

  uint64_t NodeID = 0;

 private:
  friend base::Result<Directory> LoadDirectory(const crypto::Suite&, base::ByteView, base::ByteView,
                                               uint64_t, base::ByteView, base::ByteView);
  base::Secret kDir_;  // the directory's index key
  EntryBlock entries_;
  IndexPage index_;
};

// The NodeID of the live entry of `entries` whose name is the same name as
// `name`, among the slots that `index` gives under `key`, the name's index
// key. ErrNameNotFound when none. What Directory::Lookup does, for a
// caller that holds the parsed block and page and the key already.
base::Result<uint64_t> FindName(const EntryBlock& entries, const IndexPage& index,
                                const IndexKey& key, std::string_view name);

// Derives the directory's index key and parses both plaintexts; any error
// is returned unchanged.
base::Result<Directory> LoadDirectory(const crypto::Suite& suite, base::ByteView treeKey,
                                      base::ByteView salt, uint64_t dirNodeID,
                                      base::ByteView entryBlock, base::ByteView indexPage);

}  // namespace velmorfs::namespace_
