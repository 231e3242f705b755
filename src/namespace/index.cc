/*
 * Maps directory names to slot numbers through pages of entries sorted by key, where a key is a
 * truncated HMAC of the folded name. At level 0 an entry carries a slot number, at other levels
 * the address of a child page. Search finds the first position for a key, and Insert, Remove and
 * Matching build on it, so they depend on Entries staying sorted. Equal keys may stand side by
 * side, which is why a lookup returns a run of candidates. Marshal and UnmarshalIndexPage both
 * check the order and the number of entries.
 */
#include "namespace/index.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>

#include "base/endian.h"
#include "block/block.h"
#include "crypto/primitives.h"
#include "namespace/errors.h"
#include "namespace/names.h"

namespace velmorfs::namespace_ {
namespace {

using base::BigEndian;

constexpr size_t kOffLevel = 20;
constexpr size_t kOffReserved = 21;
constexpr size_t kOffCount = 24;

// Keeps only the first key.size() bytes; a shortened MAC can be equal for two different names, so
// a match on the key alone does not prove the name.
IndexKey truncatedMAC(const crypto::Digest256& mac) {
  IndexKey key;
  std::copy_n(mac.begin(), key.size(), key.begin());
  return key;
}

}  // namespace

// Folding before the MAC gives names with the same folded form the same key; a name that Fold
// rejects fails here without a key.
base::Result<IndexKey> DeriveIndexKey(base::ByteView dirIndexKey, std::string_view name) {
  VELMORFS_ASSIGN_OR_RETURN(std::string folded, Fold(name));
  return truncatedMAC(crypto::HMACSHA256(dirIndexKey, base::AsBytes(folded)));
}

base::Result<IndexKey> DeriveIndexKey(const crypto::HMACSHA256Key& dirIndexKey,
                                      std::string_view name) {
  VELMORFS_ASSIGN_OR_RETURN(std::string folded, Fold(name));
  return truncatedMAC(dirIndexKey.MAC({base::AsBytes(folded)}));
}

size_t CapacityFor(uint8_t level) { return level == 0 ? kLeafCapacity : kInnerCapacity; }

IndexPage NewIndexPage(uint64_t generation) {
  IndexPage p;
  p.TreeGeneration = generation;
  return p;
}

// Position is the first entry whose key is not below the wanted one, also when nothing matches:
// with keys 2, 5, 5, 8, searching 5 gives 1 and found, 6 gives 3 and not found, 9 gives 4, the
// end.
IndexSearch IndexPage::Search(const IndexKey& key) const {
  auto it = std::lower_bound(Entries.begin(), Entries.end(), key,
                             [](const IndexEntry& e, const IndexKey& k) { return e.Key < k; });
  IndexSearch s;
  s.Position = static_cast<size_t>(std::distance(Entries.begin(), it));
  s.Found = it != Entries.end() && it->Key == key;
  return s;
}

base::Error IndexPage::Insert(const IndexKey& key, uint64_t slot, base::Bytes addr) {
  if (IsFull()) return base::Errorf("{}: page pleine au niveau {}", ErrEntryCount, Level);
  // The lower bound keeps the page sorted; an entry whose key is already present goes in front of
  // its equals and is not refused.
  const size_t pos = Search(key).Position;
  Entries.insert(Entries.begin() + static_cast<ptrdiff_t>(pos),
                 IndexEntry{key, slot, std::move(addr)});
  return {};
}

base::Error IndexPage::Remove(const IndexKey& key, uint64_t slot) {
  // Several slots can share a key, so the run of equal keys is walked until the slot matches too.
  for (size_t i = Search(key).Position; i < Entries.size() && Entries[i].Key == key; ++i) {
    if (Entries[i].Offset == slot) {
      Entries.erase(Entries.begin() + static_cast<ptrdiff_t>(i));
      return {};
    }
  }
  return ErrNameNotFound;
}

// The span views Entries directly, so a later Insert or Remove can invalidate it; Candidates
// copies the slot numbers out instead. No match gives an empty span.
std::span<const IndexEntry> IndexPage::Matching(const IndexKey& key) const {
  const size_t from = Search(key).Position;
  size_t to = from;
  while (to < Entries.size() && Entries[to].Key == key) ++to;
  return std::span(Entries).subspan(from, to - from);
}

std::vector<uint64_t> IndexPage::Candidates(const IndexKey& key) const {
  std::vector<uint64_t> slots;
  for (const IndexEntry& e : Matching(key)) slots.push_back(e.Offset);
  return slots;
}

base::Result<base::Bytes> IndexPage::Marshal() const {
  const size_t capacity = CapacityFor(Level);
  if (Entries.size() > capacity) {
    return base::Fail(base::Errorf("{}: {} entrees, capacite {} au niveau {}", ErrEntryCount,
                                   Entries.size(), capacity, Level));
  }
  // Entries edited directly bypass Insert; never write a page that the
  // parser would refuse.
  for (size_t i = 1; i < Entries.size(); ++i) {
    // Equal neighbours pass, since only a strictly smaller key breaks the order.
    if (Entries[i].Key < Entries[i - 1].Key) {
      return base::Fail(base::Errorf("{}: entree {} desordonnee", ErrEntryCount, i));
    }
  }
  base::Bytes out(block::kPlaintextSize, 0);
  VELMORFS_TRY(block::MarshalHeader(
      out, block::Header{block::MagicDirIndex, block::kLayout, TreeGeneration}));
  base::BigEndianWriter w(std::span<uint8_t>(out).subspan(kOffLevel), ErrShortBuffer);
  VELMORFS_TRY(w.U8(Level));
  VELMORFS_TRY(w.Zeros(3));
  VELMORFS_TRY(w.U32(static_cast<uint32_t>(Entries.size())));
  for (size_t i = 0; i < Entries.size(); ++i) {
    const IndexEntry& e = Entries[i];
    VELMORFS_TRY(w.Append(e.Key));
    if (Level != 0) {
      // Insert takes an address as given, so its length is checked here; one of another length
      // would shift the entries written after it.
      if (e.Addr.size() != kChildAddrLen) {
        return base::Fail(base::Errorf("{}: entree {}, adresse de {} octets, attendu {}",
                                       ErrEntryCount, i, e.Addr.size(), kChildAddrLen));
      }
      VELMORFS_TRY(w.Append(e.Addr));
    } else {
      VELMORFS_TRY(w.U64(e.Offset));
    }
  }
  return out;
}

base::Result<IndexPage> UnmarshalIndexPage(base::ByteView buf) {
  const size_t len = buf.size();
  if (len < kIndexPageHeaderSize) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, len, kIndexPageHeaderSize));
  }
  VELMORFS_ASSIGN_OR_RETURN(block::Header h, block::UnmarshalHeader(buf, block::MagicDirIndex));
  if (buf[21] != 0 || buf[22] != 0 || buf[23] != 0) {
    return base::Fail(base::Errorf("{}: offset {}", ErrReservedZone, kOffReserved));
  }
  // Every level is held to the leaf capacity first; the size check below
  // then bounds inner pages by the buffer.
  const uint32_t count = BigEndian::U32(buf, kOffCount);
  if (count > kLeafCapacity) {
    return base::Fail(
        base::Errorf("{}: {} annoncees, capacite {}", ErrEntryCount, count, kLeafCapacity));
  }
  const size_t leafNeed = kIndexPageHeaderSize + kLeafEntrySize * count;
  // This test comes before the level is read, so a buffer too short for count leaf entries yields
  // ErrShortBuffer at any level; one that fails only the level's own entry size yields
  // ErrEntryCount.
  if (len < leafNeed) {
    return base::Fail(base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, len, leafNeed));
  }
  const uint8_t level = buf[kOffLevel];
  const size_t entrySize = level != 0 ? kInnerEntrySize : kLeafEntrySize;
  if (len < kIndexPageHeaderSize + entrySize * count) {
    return base::Fail(base::Errorf("{}: {} entrees au niveau {}, tampon de {} octets",
                                   ErrEntryCount, count, level, len));
  }

  IndexPage page;
  page.TreeGeneration = h.Generation;
  page.Level = level;
  page.Entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t p = kIndexPageHeaderSize + entrySize * i;
    IndexEntry e;
    std::copy_n(buf.begin() + static_cast<ptrdiff_t>(p), kIndexKeyLen, e.Key.begin());
    // The first entry has no predecessor, and back() on the empty vector would be undefined.
    if (i >= 1 && e.Key < page.Entries.back().Key) {
      return base::Fail(base::Errorf("{}: entree {} desordonnee", ErrEntryCount, i));
    }
    const size_t rest = p + kIndexKeyLen;
    if (level != 0) {
      e.Addr.assign(buf.begin() + static_cast<ptrdiff_t>(rest),
                    buf.begin() + static_cast<ptrdiff_t>(rest + kChildAddrLen));
    } else {
      e.Offset = BigEndian::U64(buf, rest);
    }
    page.Entries.push_back(std::move(e));
  }
  return page;
}

}  // namespace velmorfs::namespace_
