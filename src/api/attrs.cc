/*
 * Converts the attribute record to and from its big-endian bytes. Both directions check the size
 * first and then walk the fields in the same order, so that order is the wire format and has to
 * change on both sides at once.
 */
#include "api/attrs.h"

#include "api/errors.h"
#include "base/endian.h"

namespace velmorfs::api {

base::Error Attrs::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < kAttrsSize) {
    return base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, buf.size(), kAttrsSize);
  }
  // The writer is held to the record itself, so the rest of a longer buffer stays untouched.
  base::BigEndianWriter w(buf.first(kAttrsSize), ErrShortBuffer);
  VELMORFS_TRY(w.U64(NodeID));
  VELMORFS_TRY(w.U64(RealSize));
  VELMORFS_TRY(w.U64(AllocSize));
  VELMORFS_TRY(w.I64(CreateSec));
  VELMORFS_TRY(w.U32(CreateNs));
  VELMORFS_TRY(w.I64(ModifySec));
  VELMORFS_TRY(w.U32(ModifyNs));
  VELMORFS_TRY(w.I64(AccessSec));
  VELMORFS_TRY(w.U32(AccessNs));
  VELMORFS_TRY(w.I64(MetaSec));
  VELMORFS_TRY(w.U32(MetaNs));
  VELMORFS_TRY(w.U32(Mode));
  VELMORFS_TRY(w.U32(Flags));
  VELMORFS_TRY(w.U16(Type));
  VELMORFS_TRY(w.U16(Links));
  // The fields take 24 bytes of identifiers and sizes, 48 of times and 12 of the rest, 84 in all;
  // 88 - 84 leaves four zeros.
  return w.Zeros(kAttrsSize - kAttrsReservedOffset);
}

base::Error Attrs::UnmarshalInto(base::ByteView buf) {
  if (buf.size() < kAttrsSize) {
    return base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, buf.size(), kAttrsSize);
  }
  // Checked before any field is decoded. A non-zero byte at 86 is reported as offset 86, and the
  // first one found wins.
  for (size_t i = kAttrsReservedOffset; i < kAttrsSize; ++i) {
    if (buf[i] != 0) return base::Errorf("{}: offset {}", ErrReservedZone, i);
  }
  // Decoded into a copy so that *this changes only on success.
  base::BigEndianReader r(buf.first(kAttrsSize), ErrShortBuffer);
  Attrs a;
  VELMORFS_ASSIGN_OR_RETURN(a.NodeID, r.U64());
  VELMORFS_ASSIGN_OR_RETURN(a.RealSize, r.U64());
  VELMORFS_ASSIGN_OR_RETURN(a.AllocSize, r.U64());
  VELMORFS_ASSIGN_OR_RETURN(a.CreateSec, r.I64());
  VELMORFS_ASSIGN_OR_RETURN(a.CreateNs, r.U32());
  VELMORFS_ASSIGN_OR_RETURN(a.ModifySec, r.I64());
  VELMORFS_ASSIGN_OR_RETURN(a.ModifyNs, r.U32());
  VELMORFS_ASSIGN_OR_RETURN(a.AccessSec, r.I64());
  VELMORFS_ASSIGN_OR_RETURN(a.AccessNs, r.U32());
  VELMORFS_ASSIGN_OR_RETURN(a.MetaSec, r.I64());
  VELMORFS_ASSIGN_OR_RETURN(a.MetaNs, r.U32());
  VELMORFS_ASSIGN_OR_RETURN(a.Mode, r.U32());
  VELMORFS_ASSIGN_OR_RETURN(a.Flags, r.U32());
  VELMORFS_ASSIGN_OR_RETURN(a.Type, r.U16());
  VELMORFS_ASSIGN_OR_RETURN(a.Links, r.U16());
  *this = a;
  return {};
}

}  // namespace velmorfs::api
