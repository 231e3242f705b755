/*
 * Writes a node ID as a big-endian opaque and reads it back, so node 3 travels as seven zero bytes
 * and a 3.
 */
#include "nfs/filehandle.h"

#include "base/endian.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

void EcrireFilehandle(uint64_t nodeID, Ecrivain& e) {
  uint8_t octets[kFilehandleLength];
  base::BigEndian::Put(octets, nodeID);
  e.OpaqueVariable(octets);
}

std::pair<uint64_t, uint32_t> LireFilehandle(Lecteur& l) {
  const base::Bytes fh = l.OpaqueVariable();
  // Tested before the length, which means nothing after a failed decode.
  if (l.Err()) return {0, NFS4ERR_BADXDR};
  if (fh.size() != kFilehandleLength) return {0, NFS4ERR_BADHANDLE};
  const uint64_t id = base::BigEndian::U64(fh, 0);
  if (id == 0) return {0, NFS4ERR_BADHANDLE};
  return {id, NFS4_OK};
}

}  // namespace velmorfs::nfs
