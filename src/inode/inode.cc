/*
 * Converts an inode record to its big-endian plaintext and back. Marshal validates the fields,
 * writes the header and fixed part into a zeroed buffer, then adds the variable zone. Unmarshal
 * checks size, header, reserved bytes, NodeID and type before it fills the record and parses the
 * zone. Both directions share the offset table, so a changed offset moves writer and parser
 * together and makes records already written unreadable or misread.
 */
#include "inode/inode.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/endian.h"
#include "block/block.h"
#include "inode/errors.h"
#include "inode/variable.h"

namespace velmorfs::inode {

using base::BigEndian;
using base::Bytes;
using base::ByteView;

namespace {

constexpr size_t kOffNodeID = 20;
constexpr size_t kOffType = 28;
constexpr size_t kOffLinkCount = 32;
constexpr size_t kOffRealSize = 36;
constexpr size_t kOffCreated = 44;
constexpr size_t kOffModified = 56;
constexpr size_t kOffChanged = 68;
constexpr size_t kOffAccessed = 80;
constexpr size_t kOffMode = 92;
constexpr size_t kOffUID = 96;
constexpr size_t kOffGID = 100;
constexpr size_t kOffWindowsAtt = 104;
constexpr size_t kOffBlockGeneration = 112;
constexpr size_t kOffWrappedKey = 120;
// Twelve addresses of 48 bytes fill 224 to 799, so Indirect1 starts at 224 + 576 = 800.
constexpr size_t kOffDirect = 224;
constexpr size_t kOffIndirect1 = 800;
constexpr size_t kOffIndirect2 = 848;
constexpr size_t kOffIndirect3 = 896;

struct Reserved {
  size_t from;
  size_t len;
  bool reportFirst;  // the offset of the first non-zero byte, or `from`
};
// Checked in this order.
constexpr Reserved kReserved[] = {{29, 3, false}, {108, 4, false}, {192, 32, true}};

// Compares the raw value, since 3 and 4 are valid but have no enumerator.
bool validType(Type t) {
  const auto v = static_cast<uint8_t>(t);
  return v >= 1 && v <= 4;
}

bool allZero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Takes 12 bytes at off. Negative seconds are stored as two's complement: -1 becomes eight 0xFF
// bytes, and getTime casts it back.
void putTime(std::span<uint8_t> b, size_t off, const Timestamp& t) {
  BigEndian::PutU64(b, off, static_cast<uint64_t>(t.Seconds));
  BigEndian::PutU32(b, off + 8, t.Nanos);
}

Timestamp getTime(ByteView b, size_t off) {
  return Timestamp{static_cast<int64_t>(BigEndian::U64(b, off)), BigEndian::U32(b, off + 8)};
}

// Zero bytes stand for an absent pointer, so they come back as an empty Bytes, the form Marshal
// skips. A present address is copied and no longer depends on the input buffer.
Bytes getPointer(ByteView b, size_t off) {
  ByteView p = b.subspan(off, kAddressLen);
  if (allZero(p)) return {};
  return Bytes(p.begin(), p.end());
}

base::Error nodeIDError() { return base::Errorf("{}: 0 est reserve", ErrNodeInvalidID); }
base::Error typeError(Type t) {
  return base::Errorf("{}: 0x{:02X}", ErrInvalidType, static_cast<unsigned>(t));
}

// Measures the serialised list, overhead included: one blob with a 1-byte name and a 16,373-byte
// value takes 4 + 6 + 1 + 16,373 = 16,384 bytes, which still passes. tooBig only selects the error
// to report.
base::Error checkBlobList(const std::vector<NamedBlob>& blobs, const base::Error& tooBig) {
  const size_t size = blobListSize(blobs);
  if (size > kMaxBlobList)
    return base::Errorf("{}: {} octets, maximum {}", tooBig, size, kMaxBlobList);
  return {};
}

// The zone written must read back: a directory index or a kept section that
// the parser would refuse would make the inode unreadable once published.
base::Error checkReadable(const Inode& ino) {
  if (ino.DirIndex) {
    const size_t len = ino.DirIndex->Addr.size() + 1;
    if (len < 2) {
      return base::MakeError(
          fmt::format("inode: index de repertoire de {} octets, trop court", len), {});
    }
    if (ino.DirIndex->Depth == 0) {
      return base::MakeError("inode: index de repertoire de profondeur nulle", {});
    }
  }
  // The four known types belong to their fields; a kept section may not
  // carry one of them nor repeat a type.
  std::set<uint16_t> seen = {1, 2, 3, 4};
  for (const Section& s : ino.Unknown) {
    // insert gives false in second when the type is already in the set, so one test catches both a
    // known type and a repeat.
    if (!seen.insert(static_cast<uint16_t>(s.Type)).second) {
      return base::Errorf("{}: type {} en double", ErrZoneVariable, String(s.Type));
    }
  }
  return {};
}

}  // namespace

Inode New(uint64_t generation, uint64_t nodeID, Type type, Timestamp now) {
  Inode ino;
  ino.TreeGeneration = generation;
  ino.NodeID = nodeID;
  ino.Type = type;
  ino.LinkCount = 1;
  ino.Created = ino.Modified = ino.Changed = ino.Accessed = now;
  return ino;
}

// Stops at the first rule broken, and the tests rely on the order: NodeID, type, ACL size, both
// list sizes, then names, with streams before xattrs. Pointer lengths and the zone are left to
// Marshal, so success here does not mean that Marshal succeeds.
base::Error Inode::Validate() const {
  if (NodeID == 0) return nodeIDError();
  if (!validType(Type)) return typeError(Type);
  if (ACL.size() > kMaxACL) {
    return base::Errorf("{}: {} octets, maximum {}", ErrACLTooLarge, ACL.size(), kMaxACL);
  }
  VELMORFS_TRY(checkBlobList(Streams, ErrStreamTooLarge));
  VELMORFS_TRY(checkBlobList(Xattrs, ErrXattrsTooLarge));
  for (const auto* list : {&Streams, &Xattrs}) {
    for (const NamedBlob& b : *list) {
      if (b.Name.size() > kMaxNameLen) {
        return base::Errorf("{}: {} octets, maximum {}", ErrNameTooLong, b.Name.size(),
                            kMaxNameLen);
      }
    }
  }
  return {};
}

base::Result<Bytes> Inode::Marshal() const {
  VELMORFS_TRY(Validate());

  // The zero fill does real work: the inode's reserved ranges, absent pointers and the tail after
  // the zone are not written below and must read as zero.
  Bytes out(block::kPlaintextSize, 0);
  std::span<uint8_t> b(out);
  block::Header h;
  h.Magic = block::MagicInode;
  h.Layout = block::kLayout;
  h.Generation = TreeGeneration;
  VELMORFS_TRY(block::MarshalHeader(b, h));
  BigEndian::PutU64(b, kOffNodeID, NodeID);
  b[kOffType] = static_cast<uint8_t>(Type);
  BigEndian::PutU32(b, kOffLinkCount, LinkCount);
  BigEndian::PutU64(b, kOffRealSize, RealSize);
  putTime(b, kOffCreated, Created);
  putTime(b, kOffModified, Modified);
  putTime(b, kOffChanged, Changed);
  putTime(b, kOffAccessed, Accessed);
  BigEndian::PutU32(b, kOffMode, ModePOSIX);
  BigEndian::PutU32(b, kOffUID, UID);
  BigEndian::PutU32(b, kOffGID, GID);
  BigEndian::PutU32(b, kOffWindowsAtt, WindowsAtt);
  BigEndian::PutU64(b, kOffBlockGeneration, BlockGeneration);
  std::copy(WrappedKey.begin(), WrappedKey.end(), b.begin() + kOffWrappedKey);

  for (size_t i = 0; i < kDirectPointers; ++i) {
    const Bytes& p = Direct[i];
    if (p.empty()) continue;
    // A longer address would run into the next slot, and a shorter one would read back padded with
    // zeros.
    if (p.size() != kAddressLen) {
      return base::Fail(
          base::MakeError(fmt::format("inode: pointeur direct {} de {} octets, attendu {}", i,
                                      p.size(), kAddressLen),
                          {}));
    }
    std::copy(p.begin(), p.end(), b.begin() + static_cast<ptrdiff_t>(kOffDirect + kAddressLen * i));
  }
  // An indirect pointer of another length is refused like a direct one:
  // dropping it would lose the file's blocks beyond the twelfth.
  const std::pair<const Bytes*, size_t> indirect[] = {
      {&Indirect1, kOffIndirect1}, {&Indirect2, kOffIndirect2}, {&Indirect3, kOffIndirect3}};
  for (size_t level = 0; level < 3; ++level) {
    const auto& [p, off] = indirect[level];
    if (p->empty()) continue;
    if (p->size() != kAddressLen) {
      return base::Fail(
          base::MakeError(fmt::format("inode: pointeur indirect {} de {} octets, attendu {}",
                                      level + 1, p->size(), kAddressLen),
                          {}));
    }
    std::copy(p->begin(), p->end(), b.begin() + static_cast<ptrdiff_t>(off));
  }

  const Bytes zone = marshalSections(*this);
  // Must come before the copy at the end: 944 + 64,592 = 65,536, so one more byte would be written
  // past the buffer.
  if (zone.size() > kZoneCapacity) {
    return base::Fail(
        base::Errorf("{}: {} octets, capacite {}", ErrZoneVariable, zone.size(), kZoneCapacity));
  }
  VELMORFS_TRY(checkReadable(*this));
  std::copy(zone.begin(), zone.end(), b.begin() + kFixedSize);
  return out;
}

base::Result<Inode> Unmarshal(ByteView p) {
  // The fixed offsets read directly below all lie under 944, so this one check covers them.
  if (p.size() < kFixedSize) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, p.size(), kFixedSize));
  }
  VELMORFS_ASSIGN_OR_RETURN(const block::Header h, block::UnmarshalHeader(p, block::MagicInode));
  for (const Reserved& r : kReserved) {
    for (size_t i = r.from; i < r.from + r.len; ++i) {
      if (p[i] != 0) {
        // A byte set at 31 is reported as offset 29, the start of its range, while one at 200 is
        // reported as 200.
        return base::Fail(
            base::Errorf("{}: offset {}", ErrReservedZone, r.reportFirst ? i : r.from));
      }
    }
  }
  Inode ino;
  ino.NodeID = BigEndian::U64(p, kOffNodeID);
  if (ino.NodeID == 0) return base::Fail(nodeIDError());
  ino.Type = static_cast<Type>(p[kOffType]);
  if (!validType(ino.Type)) return base::Fail(typeError(ino.Type));

  ino.TreeGeneration = h.Generation;
  ino.LinkCount = BigEndian::U32(p, kOffLinkCount);
  ino.RealSize = BigEndian::U64(p, kOffRealSize);
  ino.Created = getTime(p, kOffCreated);
  ino.Modified = getTime(p, kOffModified);
  ino.Changed = getTime(p, kOffChanged);
  ino.Accessed = getTime(p, kOffAccessed);
  ino.ModePOSIX = BigEndian::U32(p, kOffMode);
  ino.UID = BigEndian::U32(p, kOffUID);
  ino.GID = BigEndian::U32(p, kOffGID);
  ino.WindowsAtt = BigEndian::U32(p, kOffWindowsAtt);
  ino.BlockGeneration = BigEndian::U64(p, kOffBlockGeneration);
  std::copy_n(p.begin() + kOffWrappedKey, kWrappedKeyLen, ino.WrappedKey.begin());
  for (size_t i = 0; i < kDirectPointers; ++i) {
    ino.Direct[i] = getPointer(p, kOffDirect + kAddressLen * i);
  }
  ino.Indirect1 = getPointer(p, kOffIndirect1);
  ino.Indirect2 = getPointer(p, kOffIndirect2);
  ino.Indirect3 = getPointer(p, kOffIndirect3);

  // A record of exactly 944 bytes has no zone and keeps its section fields empty; from 945 bytes
  // on, the rest must parse.
  if (p.size() > kFixedSize) VELMORFS_TRY(unmarshalSections(ino, p.subspan(kFixedSize), true));
  return ino;
}

Timestamp Timestamp::From(base::TimePoint t) {
  const auto since = t.time_since_epoch();
  // floor, not duration_cast, which rounds towards zero: 1 ns before 1970 becomes second -1 and
  // 999,999,999 ns. Rounded to second 0 it would leave -1 ns, which the unsigned Nanos cannot
  // hold.
  const auto sec = std::chrono::floor<std::chrono::seconds>(since);
  const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec);
  return Timestamp{sec.count(), static_cast<uint32_t>(nsec.count())};
}

}  // namespace velmorfs::inode
