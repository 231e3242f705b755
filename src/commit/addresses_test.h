#pragma once

// The suite and the stand-in inode addresses the commit tests share.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/endian.h"
#include "crypto/suite.h"

namespace velmorfs::commit {

inline const crypto::Suite& suite() { return crypto::DefaultSuite(); }

// An address of `s`'s length standing for version `fill` of NodeID n.
inline base::Bytes addrOf(const crypto::Suite& s, uint64_t n, uint8_t fill) {
  base::Bytes a(static_cast<size_t>(s.AddressLen), fill);
  base::BigEndian::PutU64(a, 0, n);
  return a;
}
inline base::Bytes inodeAddr(uint64_t n, uint8_t fill = 0x11) { return addrOf(suite(), n, fill); }

}  // namespace velmorfs::commit
