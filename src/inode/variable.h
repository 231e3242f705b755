#pragma once

// Inside the package: the variable zone's codec, used by the inode record.

#include <cstddef>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "inode/inode.h"
#include "inode/sections.h"

namespace velmorfs::inode {

// The zone's bytes; the caller checks its length against the capacity.
base::Bytes marshalSections(const Inode& ino);
base::Bytes marshalBlobs(std::span<const NamedBlob> blobs);
// Serialised size of a blob list, its count included.
size_t blobListSize(std::span<const NamedBlob> blobs);
// Fills the section fields of `ino`; sections of other types go to Unknown
// only when `keepOthers`.
base::Error unmarshalSections(Inode& ino, base::ByteView zone, bool keepOthers);
// Parses a blob list at `pos`, advancing it; refuses a list above `limit`.
base::Result<std::vector<NamedBlob>> readBlobs(base::ByteView data, size_t& pos, size_t limit);

}  // namespace velmorfs::inode
