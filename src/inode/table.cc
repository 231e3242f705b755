/*
 * Builds, searches, divides and serialises the pages of the NodeID table. Search gives the
 * position at which Insert places an entry, and Split relies on Insert for the entry that did not
 * fit. Marshal and UnmarshalPage share one layout, whose entry width and capacity come from the
 * suite's address length. The parser enforces the increasing order that Search needs, while
 * Marshal leaves that order to whoever filled the page.
 */
#include "inode/table.h"

#include <algorithm>
#include <iterator>

#include "base/endian.h"
#include "block/block.h"
#include "inode/errors.h"

namespace velmorfs::inode {
namespace {

using base::BigEndian;

constexpr size_t kOffLevel = 20;
constexpr size_t kOffReserved = 21;
constexpr size_t kOffCount = 24;
constexpr size_t kNodeIDLen = 8;

size_t addressLen(const crypto::Suite& suite) { return static_cast<size_t>(suite.AddressLen); }
// With 48-byte addresses an entry takes 48 + 8 = 56 bytes.
size_t entrySize(const crypto::Suite& suite) { return addressLen(suite) + kNodeIDLen; }

base::Error addressLengthError(const crypto::Suite& suite, base::ByteView addr) {
  return base::Errorf("{}: {} octets, attendu {}", ErrAddressLength, addr.size(), suite.AddressLen);
}

}  // namespace

// The division rounds down: 65,508 / 56 leaves room for 1,169 whole entries and 44 spare bytes at
// the end.
size_t PageCapacity(const crypto::Suite& suite) {
  return (block::kPlaintextSize - kPageHeaderSize) / entrySize(suite);
}

Page NewPage(uint64_t generation, uint8_t level) {
  Page p;
  p.TreeGeneration = generation;
  p.Level = level;
  return p;
}

PageSearch Page::Search(uint64_t nodeID) const {
  auto it = std::lower_bound(Entries.begin(), Entries.end(), nodeID,
                             [](const Entry& e, uint64_t id) { return e.NodeID < id; });
  PageSearch s;
  s.Position = static_cast<size_t>(std::distance(Entries.begin(), it));
  // The end test comes first because a NodeID above every entry, or an empty page, gives an
  // iterator that must not be read.
  s.Found = it != Entries.end() && it->NodeID == nodeID;
  return s;
}

bool Page::IsFull(const crypto::Suite& suite) const {
  return Entries.size() >= PageCapacity(suite);
}

base::Error Page::Insert(const crypto::Suite& suite, uint64_t nodeID, base::ByteView addr) {
  if (addr.size() != addressLen(suite)) return addressLengthError(suite, addr);
  if (IsFull(suite)) return ErrPageFull;
  const PageSearch s = Search(nodeID);
  if (s.Found) return base::Errorf("{}: {}", ErrNodeIDPresent, nodeID);
  // Every refusal has been returned by now, so the vector changes only on success. Inserting at
  // the lower bound keeps the NodeIDs strictly increasing.
  Entries.insert(Entries.begin() + static_cast<ptrdiff_t>(s.Position), Entry{nodeID, addr});
  return {};
}

base::Result<Page> Page::Split(const crypto::Suite& suite, uint64_t nodeID, base::ByteView addr) {
  if (Entries.empty()) return base::Fail(ErrEntryCount);
  if (addr.size() != addressLen(suite)) return base::Fail(addressLengthError(suite, addr));

  Page right = NewPage(TreeGeneration, Level);
  // Tables filled with ever-growing NodeIDs keep their full pages behind
  // them instead of leaving two half-empty ones.
  if (Entries.back().NodeID < nodeID) {
    VELMORFS_TRY(right.Insert(suite, nodeID, addr));
    return right;
  }

  // A full page of 1,169 entries keeps 584 and hands 585 to the right page. With an odd count the
  // right page gets the extra one, so it has at least one entry even when this page had a single
  // one.
  const size_t keep = Entries.size() / 2;
  right.Entries.assign(std::make_move_iterator(Entries.begin() + static_cast<ptrdiff_t>(keep)),
                       std::make_move_iterator(Entries.end()));
  // The entries past this point have been moved from and are dropped here.
  Entries.resize(keep);
  // A NodeID equal to the right page's first goes right, where Insert reports it as present.
  Page& target = nodeID < right.Entries.front().NodeID ? *this : right;
  VELMORFS_TRY(target.Insert(suite, nodeID, addr));
  return right;
}

base::Result<base::Bytes> Page::Marshal(const crypto::Suite& suite) const {
  const size_t capacity = PageCapacity(suite);
  if (Entries.size() > capacity) {
    return base::Fail(
        base::Errorf("{}: {} entrees, capacite {}", ErrEntryCount, Entries.size(), capacity));
  }
  // Starting from zeros fills the space after the last entry without a separate step.
  base::Bytes out(block::kPlaintextSize, 0);
  VELMORFS_TRY(block::MarshalHeader(
      out, block::Header{block::MagicInodeTable, block::kLayout, TreeGeneration}));
  // The writer starts right after the block header: 1 level byte, 3 zeros and 4 count bytes bring
  // it to offset 28, where the entries begin.
  base::BigEndianWriter w(std::span<uint8_t>(out).subspan(kOffLevel), ErrShortBuffer);
  VELMORFS_TRY(w.U8(Level));
  VELMORFS_TRY(w.Zeros(3));
  VELMORFS_TRY(w.U32(static_cast<uint32_t>(Entries.size())));
  for (size_t i = 0; i < Entries.size(); ++i) {
    const Entry& e = Entries[i];
    if (e.Addr.size() != addressLen(suite)) {
      return base::Fail(base::Errorf("{}: entree {} de {} octets, attendu {}", ErrAddressLength, i,
                                     e.Addr.size(), suite.AddressLen));
    }
    VELMORFS_TRY(w.U64(e.NodeID));
    VELMORFS_TRY(w.Append(e.Addr));
  }
  return out;
}

base::Result<Page> UnmarshalPage(const crypto::Suite& suite, base::ByteView buf) {
  const size_t len = buf.size();
  if (len < kPageHeaderSize) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, len, kPageHeaderSize));
  }
  VELMORFS_ASSIGN_OR_RETURN(block::Header h, block::UnmarshalHeader(buf, block::MagicInodeTable));
  if (buf[21] != 0 || buf[22] != 0 || buf[23] != 0) {
    return base::Fail(base::Errorf("{}: offset {}", ErrReservedZone, kOffReserved));
  }
  const size_t capacity = PageCapacity(suite);
  const uint32_t count = BigEndian::U32(buf, kOffCount);
  // The count comes from the buffer, so it is bounded before it sizes the reservation or the
  // length computed below.
  if (count > capacity) {
    return base::Fail(
        base::Errorf("{}: {} annoncees, capacite {}", ErrEntryCount, count, capacity));
  }
  const size_t esize = entrySize(suite);
  // Three entries need 28 + 56 * 3 = 196 bytes; a buffer ending there is accepted.
  const size_t need = kPageHeaderSize + esize * count;
  if (len < need) {
    return base::Fail(base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, len, need));
  }

  Page page = NewPage(h.Generation, buf[kOffLevel]);
  // Room for one more: most pages read are read to insert an entry.
  page.Entries.reserve(count + 1);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kPageHeaderSize + esize * i;
    const uint64_t id = BigEndian::U64(buf, at);
    // Equal NodeIDs are refused as well as decreasing ones, since Search can reach only one of
    // them. The first entry has no predecessor to compare with.
    if (i > 0 && id <= page.Entries.back().NodeID) {
      return base::Fail(base::Errorf("{}: entree {} de valeur {} apres {}", ErrEntryCount, i, id,
                                     page.Entries.back().NodeID));
    }
    const base::ByteView addr = buf.subspan(at + kNodeIDLen, addressLen(suite));
    page.Entries.push_back(Entry{id, addr});
  }
  return page;
}

Allocator::Allocator(uint64_t next) : next_(std::max(next, kRootNodeID)) {}

uint64_t Allocator::Peek() const {
  std::scoped_lock lock(mu_);
  return next_;
}

std::unique_ptr<Allocator> NewAllocatorFrom(uint64_t nodeID) {
  return std::make_unique<Allocator>(nodeID);
}

}  // namespace velmorfs::inode
