/*
 * Turns an inode's optional parts into one big-endian zone and back: a 4-byte section count, then
 * each section's type, length and data. marshalSections gathers the parts, packing streams and
 * xattrs with marshalBlobs; unmarshalSections walks the zone and gives the same two kinds of
 * section to readBlobs. A blob list carries its own count inside its section. On the way in, a
 * section's length is compared with the bytes that remain before it is used to slice.
 */
#include "inode/variable.h"

#include <set>
#include <utility>

#include "base/endian.h"
#include "inode/errors.h"

namespace velmorfs::inode {

using base::BigEndian;
using base::Bytes;
using base::ByteView;

namespace {

constexpr size_t kSectionHeader = 6;  // type (2) and length (4)
constexpr size_t kBlobHeader = 6;     // name length (2) and value length (4)

base::Error plain(std::string text) { return base::MakeError(std::move(text), {}); }

}  // namespace

// Has to follow the layout marshalBlobs writes, which reserves by it: one blob with a 1-byte name
// and a 3-byte value gives 4 + 6 + 1 + 3 = 14.
size_t blobListSize(std::span<const NamedBlob> blobs) {
  size_t n = 4;
  for (const NamedBlob& b : blobs) n += kBlobHeader + b.Name.size() + b.Value.size();
  return n;
}

Bytes marshalBlobs(std::span<const NamedBlob> blobs) {
  Bytes out;
  out.reserve(blobListSize(blobs));
  base::BigEndianAppender a(out);
  a.U32(static_cast<uint32_t>(blobs.size()));
  for (const NamedBlob& b : blobs) {
    // The 6 header bytes are not contiguous: the name sits between its own length and the value's.
    a.U16(static_cast<uint16_t>(b.Name.size()));
    a.Append(base::AsBytes(b.Name));
    a.U32(static_cast<uint32_t>(b.Value.size()));
    a.Append(b.Value);
  }
  return out;
}

Bytes marshalSections(const Inode& ino) {
  struct Piece {
    SectionType type;
    ByteView data;
  };
  // Piece only holds views, so these buffers must outlive the last Append and stay unchanged once
  // their view is taken.
  Bytes streams, xattrs, dirIndex;
  std::vector<Piece> pieces;
  // The push order is the order written: known types first, then Unknown as it stands. An empty
  // part gets no section at all.
  if (!ino.ACL.empty()) pieces.push_back({SectionType::ACL, ino.ACL});
  if (!ino.Streams.empty()) {
    streams = marshalBlobs(ino.Streams);
    pieces.push_back({SectionType::Streams, streams});
  }
  if (!ino.Xattrs.empty()) {
    xattrs = marshalBlobs(ino.Xattrs);
    pieces.push_back({SectionType::Xattrs, xattrs});
  }
  if (ino.DirIndex) {
    dirIndex = ino.DirIndex->Addr;
    // The depth goes last, after an address of any length, so the reader can split them without a
    // length field.
    dirIndex.push_back(ino.DirIndex->Depth);
    pieces.push_back({SectionType::DirIndex, dirIndex});
  }
  for (const Section& s : ino.Unknown) pieces.push_back({s.Type, s.Data});

  size_t size = 4;
  for (const Piece& p : pieces) size += kSectionHeader + p.data.size();
  Bytes out;
  out.reserve(size);
  base::BigEndianAppender a(out);
  a.U32(static_cast<uint32_t>(pieces.size()));
  for (const Piece& p : pieces) {
    a.U16(static_cast<uint16_t>(p.type));
    a.U32(static_cast<uint32_t>(p.data.size()));
    a.Append(p.data);
  }
  return out;
}

// `pos` moves only on success; after a refusal it still marks the start of the list.
base::Result<std::vector<NamedBlob>> readBlobs(ByteView data, size_t& pos, size_t limit) {
  // `pos` is tested first because the unsigned subtraction would wrap if it lay past the end.
  if (pos > data.size() || data.size() - pos < 4) return base::Fail(ErrShortBuffer);
  base::BigEndianReader r(data.subspan(pos), ErrShortBuffer);
  const uint32_t count = *r.U32();
  std::vector<NamedBlob> blobs;
  if (count == 0) {
    pos += r.Offset();
    return blobs;
  }
  // Every blob takes at least 6 bytes: a count the data cannot hold is
  // refused before anything is allocated for it.
  if (uint64_t{kBlobHeader} * count > uint64_t{r.Remaining()} + kBlobHeader) {
    return base::Fail(base::Errorf("{}: compteur incoherent", ErrShortBuffer));
  }
  blobs.reserve(count);
  size_t total = 4;
  for (uint32_t i = 0; i < count; ++i) {
    VELMORFS_ASSIGN_OR_RETURN(const uint16_t nameLen, r.U16());
    if (nameLen > kMaxNameLen) {
      return base::Fail(
          base::Errorf("{}: {} octets, maximum {}", ErrNameTooLong, nameLen, kMaxNameLen));
    }
    VELMORFS_ASSIGN_OR_RETURN(const ByteView name, r.Take(nameLen));
    VELMORFS_ASSIGN_OR_RETURN(const uint32_t valueLen, r.U32());
    VELMORFS_ASSIGN_OR_RETURN(const ByteView value, r.Take(valueLen));
    // Counts as blobListSize does. Name and value are still views here, so the blob that crosses
    // the limit is refused before it is copied.
    total += kBlobHeader + name.size() + value.size();
    if (total > limit) {
      return base::Fail(plain(fmt::format("inode: liste de {} octets, maximum {}", total, limit)));
    }
    blobs.push_back(NamedBlob{std::string(base::AsText(name)), Bytes(value.begin(), value.end())});
  }
  pos += r.Offset();
  return blobs;
}

// Fields are written section by section, so after an error `ino` may hold those already read. A
// part missing from the zone leaves its field as it was, and Unknown is appended to.
base::Error unmarshalSections(Inode& ino, ByteView zone, bool keepOthers) {
  if (zone.size() < 4) return {};
  const uint32_t n = BigEndian::U32(zone, 0);
  const size_t most = (zone.size() - 4) / kSectionHeader;
  if (n > most) {
    return base::Errorf("{}: {} sections annoncees, maximum {}", ErrZoneVariable, n, most);
  }
  std::set<uint16_t> seen;
  size_t pos = 4;
  for (uint32_t i = 0; i < n; ++i) {
    // The count check above only made room for headers; the data of earlier sections may have used
    // up the space.
    if (zone.size() - pos < kSectionHeader)
      return base::Errorf("{}: section {}", ErrShortBuffer, i);
    const auto type = static_cast<SectionType>(BigEndian::U16(zone, pos));
    const uint32_t len = BigEndian::U32(zone, pos + 2);
    pos += kSectionHeader;
    if (len > zone.size() - pos) {
      return base::Errorf("{}: section {} de type {}", ErrShortBuffer, i, String(type));
    }
    // Checked ahead of the switch, so a repeated type is refused even when its sections are
    // dropped.
    if (!seen.insert(static_cast<uint16_t>(type)).second) {
      return base::Errorf("{}: type {} en double", ErrZoneVariable, String(type));
    }
    const ByteView data = zone.subspan(pos, len);
    pos += len;

    switch (type) {
      case SectionType::ACL:
        if (len > kMaxACL) {
          return base::Errorf("{}: {} octets, maximum {}", ErrACLTooLarge, len, kMaxACL);
        }
        ino.ACL.assign(data.begin(), data.end());
        break;
      case SectionType::Streams: {
        size_t at = 0;
        auto blobs = readBlobs(data, at, kMaxBlobList);
        if (!blobs) return base::Errorf("inode: flux alternatifs: {}", blobs.error());
        ino.Streams = std::move(*blobs);
        break;
      }
      case SectionType::Xattrs: {
        size_t at = 0;
        auto blobs = readBlobs(data, at, kMaxBlobList);
        if (!blobs) return base::Errorf("inode: attributs etendus: {}", blobs.error());
        ino.Xattrs = std::move(*blobs);
        break;
      }
      case SectionType::DirIndex:
        if (len < 2)
          return plain(fmt::format("inode: index de repertoire de {} octets, trop court", len));
        if (data.back() == 0) return plain("inode: index de repertoire de profondeur nulle");
        ino.DirIndex = DirIndexRoot{Bytes(data.begin(), data.end() - 1), data.back()};
        break;
      default:
        if (keepOthers) ino.Unknown.push_back(Section{type, Bytes(data.begin(), data.end())});
        break;
    }
  }
  return {};
}

}  // namespace velmorfs::inode
