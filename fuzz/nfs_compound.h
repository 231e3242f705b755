#pragma once
// What the NFS harnesses share: a COMPOUND request written from operations
// and their encoded arguments, a service method bound as an operation, and
// the check that a COMPOUND reply reads back whole, result by result.

#include <cstdint>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "fuzz.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"
#include "nfs/xdr.h"

namespace velmorfs::fuzz {

// The operations the harnesses send, by number.
inline constexpr uint32_t kOpClose = 4, kOpCommit = 5, kOpGetfh = 10, kOpLock = 12, kOpLockt = 13,
                          kOpLocku = 14, kOpLookup = 15, kOpOpen = 18, kOpOpenConfirm = 20,
                          kOpPutrootfh = 24, kOpRead = 25, kOpRenew = 30, kOpRestorefh = 31,
                          kOpSavefh = 32, kOpSetattr = 34, kOpSetclientid = 35,
                          kOpSetclientidConfirm = 36, kOpWrite = 38, kOpReleaseLockowner = 39;

// One operation's arguments, written by `fill`.
inline nfs::Ecrivain NfsArgs(auto&& fill) {
  nfs::Ecrivain e;
  fill(e);
  return e;
}

// A COMPOUND with tag "seed" and minor version 0.
inline base::Bytes NfsCompound(const std::vector<std::pair<uint32_t, nfs::Ecrivain>>& ops) {
  nfs::Ecrivain e;
  e.Chaine("seed");
  e.Uint32(0);
  e.Uint32(uint32_t(ops.size()));
  for (const auto& [op, args] : ops) {
    e.Uint32(op);
    e.Opaque(args.Octets());
  }
  return std::move(e).Prendre();
}

// A method of `service` as the server registers an operation.
template <class Service, class Method>
auto NfsBind(Service& service, Method method) {
  return [&service, method](nfs::Contexte& c, nfs::Lecteur& l, nfs::Ecrivain& e) {
    return (service.*method)(c, l, e);
  };
}

// The reply: a status, the tag, then results that stop at the first
// failure, whose status is the reply's; `readBody(l, op, status)` reads one
// result's body. Nothing may be left over.
inline void CheckNfsReply(base::ByteView reply, auto&& readBody) {
  nfs::Lecteur l(reply);
  const uint32_t status = l.Uint32();
  (void)l.OpaqueVariable();
  const uint32_t n = l.Uint32();
  VELMORFS_FUZZ_CHECK(!l.Err() && n <= nfs::kOperationsMax);
  if (n > 0) Accept();
  uint32_t last = nfs::NFS4_OK;
  for (uint32_t i = 0; i < n; ++i) {
    VELMORFS_FUZZ_CHECK(last == nfs::NFS4_OK);
    const uint32_t op = l.Uint32();
    last = l.Uint32();
    readBody(l, op, last);
  }
  VELMORFS_FUZZ_CHECK(!l.Err() && l.Reste() == 0);
  if (last != nfs::NFS4_OK) VELMORFS_FUZZ_CHECK(status == last);
}

}  // namespace velmorfs::fuzz
