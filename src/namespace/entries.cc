/*
 * Holds a directory's entries as a growing array of numbered slots and converts that array to and
 * from one fixed-size block plaintext. Append adds at the end and MarkDeleted blanks in place, so
 * a slot number handed out earlier stays usable as an index. Get, LiveAt and Live recognise a
 * tombstone by its NodeID of 0 and do not return it. Marshal repeats the limits on name length and
 * type that UnmarshalEntryBlock enforces, because Entries can be edited directly. Reading walks
 * the slots one after another, since a slot's position depends on the name lengths before it.
 */
#include "namespace/entries.h"

#include <span>
#include <utility>

#include "base/endian.h"
#include "block/block.h"
#include "namespace/errors.h"
#include "namespace/names.h"

namespace velmorfs::namespace_ {
namespace {

using base::BigEndian;

constexpr size_t kOffTotal = 20;
constexpr size_t kOffLive = 24;

// Type 0 fails here, and a tombstone made by MarkDeleted carries it, so Marshal and the parser ask
// this of live slots only.
bool validType(Type t) { return t >= 1 && t <= kTypeMax; }

base::Error slotRange(uint64_t slot, size_t count) {
  return base::Errorf("{}: offset {}, {} entrees", ErrEntryCount, slot, count);
}

}  // namespace

EntryBlock NewEntryBlock(uint64_t generation) {
  EntryBlock b;
  b.TreeGeneration = generation;
  return b;
}

// The checks run in the order NodeID, type, name, and the push comes last, so a refused call
// leaves Entries untouched. A NodeID of 0 is refused because the slot would read as a tombstone.
base::Result<uint64_t> EntryBlock::Append(uint64_t nodeID, namespace_::Type type,
                                          std::string_view name) {
  if (nodeID == 0) return base::Fail(ErrNodeInvalidID);
  if (!validType(type)) return base::Fail(base::Errorf("{}: 0x{:02X}", ErrEntryType, type));
  VELMORFS_ASSIGN_OR_RETURN(std::string stored, Normalize(name));
  Entries.push_back(Entry{nodeID, type, std::move(stored)});
  return static_cast<uint64_t>(Entries.size() - 1);
}

base::Error EntryBlock::MarkDeleted(uint64_t slot) {
  if (slot >= Entries.size()) return slotRange(slot, Entries.size());
  Entry& e = Entries[slot];
  if (e.IsDeleted()) return ErrNameNotFound;
  // Overwriting the whole entry drops the name and type too, so the slot shrinks to its 12 header
  // bytes on store; erasing it from the vector would renumber the later slots.
  e = Entry{};
  return {};
}

base::Result<Entry> EntryBlock::Get(uint64_t slot) const {
  if (slot >= Entries.size()) return base::Fail(slotRange(slot, Entries.size()));
  const Entry* e = LiveAt(slot);
  if (e == nullptr) return base::Fail(ErrNameNotFound);
  return *e;
}

// The pointer goes into Entries, so an Append that reallocates the vector leaves it dangling.
const Entry* EntryBlock::LiveAt(uint64_t slot) const {
  if (slot >= Entries.size() || Entries[slot].IsDeleted()) return nullptr;
  return &Entries[slot];
}

size_t EntryBlock::LiveCount() const {
  size_t n = 0;
  for (const Entry& e : Entries) n += e.IsDeleted() ? 0 : 1;
  return n;
}

std::vector<Entry> EntryBlock::Live() const {
  std::vector<Entry> out;
  out.reserve(LiveCount());
  for (const Entry& e : Entries) {
    if (!e.IsDeleted()) out.push_back(e);
  }
  return out;
}

base::Result<base::Bytes> EntryBlock::Marshal() const {
  size_t size = kEntryBlockHeaderSize;
  for (const Entry& e : Entries) size += e.size();
  if (size > block::kPlaintextSize) {
    return base::Fail(
        base::Errorf("{}: {} octets, capacite {}", ErrEntryCount, size, block::kPlaintextSize));
  }
  // Slots edited directly in Entries bypass Append; never write a block
  // that the parser would refuse.
  for (size_t i = 0; i < Entries.size(); ++i) {
    const Entry& e = Entries[i];
    if (e.Name.size() > kMaxNameLen) {
      return base::Fail(base::Errorf("{}: entree {}, {} octets", ErrNameTooLong, i, e.Name.size()));
    }
    if (!e.IsDeleted() && !validType(e.Type)) {
      return base::Fail(base::Errorf("{}: entree {}, 0x{:02X}", ErrEntryType, i, e.Type));
    }
  }

  base::Bytes out(block::kPlaintextSize, 0);
  VELMORFS_TRY(block::MarshalHeader(
      out, block::Header{block::MagicDirEntries, block::kLayout, TreeGeneration}));
  base::BigEndianWriter w(std::span<uint8_t>(out).subspan(kOffTotal), ErrShortBuffer);
  VELMORFS_TRY(w.U32(static_cast<uint32_t>(Entries.size())));
  VELMORFS_TRY(w.U32(static_cast<uint32_t>(LiveCount())));
  for (const Entry& e : Entries) {
    VELMORFS_TRY(w.U64(e.NodeID));
    VELMORFS_TRY(w.U8(e.Type));
    VELMORFS_TRY(w.U8(0));
    VELMORFS_TRY(w.U16(static_cast<uint16_t>(e.Name.size())));
    VELMORFS_TRY(w.Append(base::AsBytes(e.Name)));
  }
  return out;
}

base::Result<EntryBlock> UnmarshalEntryBlock(base::ByteView buf) {
  const size_t len = buf.size();
  if (len < kEntryBlockHeaderSize) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, len, kEntryBlockHeaderSize));
  }
  VELMORFS_ASSIGN_OR_RETURN(block::Header h, block::UnmarshalHeader(buf, block::MagicDirEntries));

  const uint32_t total = BigEndian::U32(buf, kOffTotal);
  // A slot takes at least 12 bytes, so a 65,536-byte buffer holds at most 65,508 / 12 = 5,459 of
  // them. Checking total against this before reserve keeps the allocation in proportion to the
  // buffer.
  const size_t maxSlots = (len - kEntryBlockHeaderSize) / kSlotHeaderSize;
  if (total > maxSlots) {
    return base::Fail(base::Errorf("{}: {} annoncees, maximum {}", ErrEntryCount, total, maxSlots));
  }
  const uint32_t live = BigEndian::U32(buf, kOffLive);
  if (live > total) {
    return base::Fail(base::Errorf("{}: {} vivantes pour {} totales", ErrEntryCount, live, total));
  }

  EntryBlock b;
  b.TreeGeneration = h.Generation;
  b.Entries.reserve(total);
  size_t counted = 0;
  size_t p = kEntryBlockHeaderSize;
  for (uint32_t i = 0; i < total; ++i) {
    // The bound above assumes empty names, so longer ones can still exhaust the buffer: with 85
    // bytes, 4 slots pass (57 / 12 = 4), but if the first three end at 74, the fourth header would
    // need 86.
    if (p + kSlotHeaderSize > len) {
      return base::Fail(base::Errorf("{}: entree {}", ErrShortBuffer, i));
    }
    if (buf[p + 9] != 0) return base::Fail(base::Errorf("{}: entree {}", ErrReservedZone, i));
    const uint16_t n = BigEndian::U16(buf, p + 10);
    if (n > kMaxNameLen) {
      return base::Fail(base::Errorf("{}: entree {}, {} octets", ErrNameTooLong, i, n));
    }
    if (p + kSlotHeaderSize + n > len) {
      return base::Fail(base::Errorf("{}: nom de l entree {}", ErrShortBuffer, i));
    }
    Entry e;
    e.NodeID = BigEndian::U64(buf, p);
    e.Type = buf[p + 8];
    if (!e.IsDeleted()) {
      if (!validType(e.Type)) {
        return base::Fail(base::Errorf("{}: entree {}, 0x{:02X}", ErrEntryType, i, e.Type));
      }
      // Taken as stored: normalizing again could change a slot's bytes.
      e.Name = std::string(base::AsText(buf.subspan(p + kSlotHeaderSize, n)));
      ++counted;
    }
    b.Entries.push_back(std::move(e));
    // A tombstone's name is not kept, yet its n bytes must be stepped over to reach the next slot.
    p += kSlotHeaderSize + n;
  }
  if (counted != live) {
    return base::Fail(base::Errorf("{}: {} entrees vivantes comptees, {} annoncees", ErrEntryCount,
                                   counted, live));
  }
  return b;
}

}  // namespace velmorfs::namespace_
