#pragma once

// The attribute record that describes a node in answers and in the setattr
// request. 88 bytes, big-endian; seconds are signed (times before 1970 are
// negative), and there is no user or group identifier.
//
//   0  8 NodeID      8  8 RealSize    16  8 AllocSize
//  24  8 CreateSec  32  4 CreateNs
//  36  8 ModifySec  44  4 ModifyNs
//  48  8 AccessSec  56  4 AccessNs
//  60  8 MetaSec    68  4 MetaNs
//  72  4 Mode       76  4 Flags       80  2 Type (2 directory, 1 other)
//  82  2 Links (never 0)              84  4 reserved, zero

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::api {

inline constexpr size_t kAttrsSize = 88;
inline constexpr size_t kAttrsReservedOffset = 84;

struct Attrs {
  uint64_t NodeID = 0;
  uint64_t RealSize = 0;
  uint64_t AllocSize = 0;
  int64_t CreateSec = 0;
  uint32_t CreateNs = 0;
  int64_t ModifySec = 0;
  uint32_t ModifyNs = 0;
  int64_t AccessSec = 0;
  uint32_t AccessNs = 0;
  int64_t MetaSec = 0;
  uint32_t MetaNs = 0;
  uint32_t Mode = 0;
  uint32_t Flags = 0;
  uint16_t Type = 0;
  uint16_t Links = 0;

  // Writes the 88 bytes at the start of `buf`, the reserved ones as zero.
  base::Error Marshal(std::span<uint8_t> buf) const;
  // Reads the first 88 bytes of `buf`; a refused record leaves *this as it
  // was. A non-zero reserved byte reports its offset within the record.
  base::Error UnmarshalInto(base::ByteView buf);

  bool operator==(const Attrs&) const = default;
};

}  // namespace velmorfs::api
