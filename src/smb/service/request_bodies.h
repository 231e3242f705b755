/*
 * Lays out little-endian command bodies at fixed byte positions, ready to be passed to
 * Service::Servir without a header. Each builder starts from a zeroed fixed part, fills in the
 * fields it sets, and appends a name, data or list after it. The stored offset of that tail is
 * therefore the constant 64 plus the fixed size, and must change whenever the fixed size does.
 * Bodies that name an open start from withId, which puts the identifier at the position the
 * command expects. Lengths are narrowed to the field's width without a check.
 */
#pragma once

// Request bodies of the file service's commands as a client writes them
// (offsets of names and buffers count from the 64-byte header), for the
// service's tests and its fuzz harness.

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/endian.h"
#include "smb/ntlm/utf16.h"
#include "smb/session.h"

namespace velmorfs::smb {

// FILE_READ_DATA, FILE_READ_EA, FILE_READ_ATTRIBUTES, READ_CONTROL, SYNCHRONIZE.
inline constexpr uint32_t kReadAccess = 0x00120089;

// The name's length is stored in bytes of UTF-16, not characters: "abc" gives 6, at offset 120.
// The declared size is 57 although the fixed part holds 56 bytes, because the protocol counts one
// byte of the variable part.
inline base::Bytes bodyCreate(std::string_view nom, uint32_t disposition, uint32_t options = 0,
                              uint32_t acces = kReadAccess) {
  const base::Bytes n = ntlm::versUTF16(nom);
  base::Bytes b(56, 0);
  base::LittleEndian::PutU16(b, 0, 57);
  base::LittleEndian::PutU32(b, 24, acces);
  base::LittleEndian::PutU32(b, 36, disposition);
  base::LittleEndian::PutU32(b, 40, options);
  base::LittleEndian::PutU16(b, 44, 64 + 56);
  base::LittleEndian::PutU16(b, 46, static_cast<uint16_t>(n.size()));
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

// The copy is unchecked: offset + 16 must not exceed taille. A close, with 24 and 8, fills the
// body exactly to its end.
inline base::Bytes withId(size_t taille, size_t offset, const FileID& id) {
  base::Bytes b(taille, 0);
  std::copy(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}
inline base::Bytes bodyClose(const FileID& id, uint16_t drapeaux = 0) {
  base::Bytes b = withId(24, 8, id);
  base::LittleEndian::PutU16(b, 0, 24);
  base::LittleEndian::PutU16(b, 2, drapeaux);
  return b;
}
inline base::Bytes bodyFlush(const FileID& id) { return withId(24, 8, id); }
// A nonzero minimum turns a short read into a failure. On a file of 100 bytes, offset 90 and
// length 20 leave 10 bytes: they are returned with minimum 0, but refused as end of file with
// minimum 15.
inline base::Bytes bodyRead(const FileID& id, uint64_t offset, uint32_t longueur,
                            uint32_t minimum = 0) {
  base::Bytes b = withId(49, 16, id);
  base::LittleEndian::PutU16(b, 0, 49);
  base::LittleEndian::PutU32(b, 4, longueur);
  base::LittleEndian::PutU64(b, 8, offset);
  base::LittleEndian::PutU32(b, 32, minimum);
  return b;
}
// The service takes the 64 back off the data offset and checks the end against the body's size.
// With 5 bytes of data, 112 - 64 + 5 = 53, exactly the size built here.
inline base::Bytes bodyWrite(const FileID& id, uint64_t offset, base::ByteView donnees) {
  base::Bytes b = withId(48, 16, id);
  base::LittleEndian::PutU16(b, 0, 49);
  base::LittleEndian::PutU16(b, 2, 64 + 48);
  base::LittleEndian::PutU32(b, 4, static_cast<uint32_t>(donnees.size()));
  base::LittleEndian::PutU64(b, 8, offset);
  b.insert(b.end(), donnees.begin(), donnees.end());
  return b;
}
inline base::Bytes bodyQuery(const FileID& id, uint8_t type, uint8_t infoClass) {
  base::Bytes b = withId(40, 24, id);
  base::LittleEndian::PutU16(b, 0, 41);
  b[2] = type;
  b[3] = infoClass;
  base::LittleEndian::PutU32(
      b, 4, 1);  // an output buffer of one byte: the whole structure comes back anyway
  return b;
}

// An empty pattern still stores offset 96, with length 0.
inline base::Bytes bodyQueryDirectory(const FileID& id, std::string_view motif, uint32_t limit,
                                      uint8_t drapeaux = 0, uint8_t infoClass = 0x25) {
  const base::Bytes n = ntlm::versUTF16(motif);
  base::Bytes b = withId(32, 8, id);
  base::LittleEndian::PutU16(b, 0, 33);
  b[2] = infoClass;
  b[3] = drapeaux;
  base::LittleEndian::PutU16(b, 24, 64 + 32);
  base::LittleEndian::PutU16(b, 26, static_cast<uint16_t>(n.size()));
  base::LittleEndian::PutU32(b, 28, limit);
  b.insert(b.end(), n.begin(), n.end());
  return b;
}
inline base::Bytes bodySetInfo(const FileID& id, uint8_t type, uint8_t infoClass,
                               base::ByteView buffer) {
  base::Bytes b = withId(32, 16, id);
  base::LittleEndian::PutU16(b, 0, 33);
  b[2] = type;
  b[3] = infoClass;
  base::LittleEndian::PutU32(b, 4, static_cast<uint32_t>(buffer.size()));
  base::LittleEndian::PutU16(b, 8, 64 + 32);
  b.insert(b.end(), buffer.begin(), buffer.end());
  return b;
}
// FileRenameInformation.
inline base::Bytes renameBuffer(std::string_view chemin, bool replace) {
  // The path starts at byte 20, right after its length in bytes. The result is a payload for
  // bodySetInfo, not a whole body.
  const base::Bytes n = ntlm::versUTF16(chemin);
  base::Bytes b(20, 0);
  b[0] = replace ? 1 : 0;
  base::LittleEndian::PutU32(b, 16, static_cast<uint32_t>(n.size()));
  b.insert(b.end(), n.begin(), n.end());
  return b;
}
// One element of a LOCK request.
struct ElementLock {
  uint64_t offset;
  uint64_t longueur;
  uint32_t drapeaux;  // 0x2 exclusive, 0x4 unlock, neither: shared
};
// The declared size stays 48 whatever the count: 24 bytes of fixed part plus one element. Two
// elements make a body of 72 bytes.
inline base::Bytes bodyLock(const FileID& id, const std::vector<ElementLock>& elements) {
  base::Bytes b = withId(24, 8, id);
  base::LittleEndian::PutU16(b, 0, 48);
  base::LittleEndian::PutU16(b, 2, static_cast<uint16_t>(elements.size()));
  for (const ElementLock& e : elements) {
    base::Bytes x(24, 0);
    base::LittleEndian::PutU64(x, 0, e.offset);
    base::LittleEndian::PutU64(x, 8, e.longueur);
    base::LittleEndian::PutU32(x, 16, e.drapeaux);
    b.insert(b.end(), x.begin(), x.end());
  }
  return b;
}
inline base::Bytes le64(uint64_t v) {
  base::Bytes b(8);
  base::LittleEndian::PutU64(b, 0, v);
  return b;
}

}  // namespace velmorfs::smb
