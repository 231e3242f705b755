/*
 * Derives a directory's index key, parses its entry block and index page, then finds names: the
 * key derived from a name picks candidate slots, and the entry block settles which one is live and
 * bears that name.
 */
#include "namespace/directory.h"

#include "crypto/derive.h"
#include "namespace/errors.h"
#include "namespace/names.h"

namespace velmorfs::namespace_ {

base::Result<Directory> LoadDirectory(const crypto::Suite& suite, base::ByteView treeKey,
                                      base::ByteView salt, uint64_t dirNodeID,
                                      base::ByteView entryBlock, base::ByteView indexPage) {
  // The key comes first, so a bad salt is reported ahead of any fault in the block or page.
  auto kDir = crypto::DeriveDirIndexKey(suite, treeKey, salt, dirNodeID);
  if (!kDir) return base::Fail(kDir.error());
  Directory d;
  d.NodeID = dirNodeID;
  d.kDir_ = base::Secret(base::ByteView(*kDir));
  // The wipe must come after kDir_ has been filled from these bytes.
  base::Wipe(*kDir);
  VELMORFS_ASSIGN_OR_RETURN(d.entries_, UnmarshalEntryBlock(entryBlock));
  VELMORFS_ASSIGN_OR_RETURN(d.index_, UnmarshalIndexPage(indexPage));
  return d;
}

base::Result<uint64_t> FindName(const EntryBlock& entries, const IndexPage& index,
                                const IndexKey& key, std::string_view name) {
  // The candidates in page order, read in place: each lookup comes here.
  for (const IndexEntry& candidate : index.Matching(key)) {
    // Tombstones and slots out of range are stale candidates, not faults.
    const Entry* entry = entries.LiveAt(candidate.Offset);
    // Different names may share a key, so the name itself must match too.
    if (entry != nullptr && SameName(entry->Name, name)) return entry->NodeID;
  }
  return base::Fail(ErrNameNotFound);
}

base::Result<uint64_t> Directory::Lookup(std::string_view name) const {
  VELMORFS_ASSIGN_OR_RETURN(const IndexKey key, DeriveIndexKey(kDir_.View(), name));
  return FindName(entries_, index_, key, name);
}

}  // namespace velmorfs::namespace_
