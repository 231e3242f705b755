#pragma once

// The table of NFS clients: records made by SETCLIENTID, confirmed by
// SETCLIENTID_CONFIRM, checked by RENEW. Nothing expires; the table is
// bounded, and a client that restarted (same identifier, new verifier)
// replaces its earlier record once the new one is confirmed.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace velmorfs::nfs {

using Verifier = std::array<uint8_t, 8>;

struct clientNFS {
  Verifier verifieur{};
  std::string identifier;
  bool confirme = false;
  uint64_t order = 0;  // creation order, to find the oldest unconfirmed
};

class ClientTable {
 public:
  static constexpr size_t kMax = 4096;

  // A new unconfirmed record under an id from `draw` (drawn again while
  // taken): its id and 0. When the table is full the oldest unconfirmed
  // record makes room; with every record confirmed, RESOURCE and no id.
  std::pair<uint64_t, uint32_t> Create(const Verifier& v, std::string identifier,
                                       const std::function<uint64_t()>& draw);
  // 0 and the ids of the earlier confirmed records of the same identifier
  // with another verifier, removed (their state is the caller's to drop);
  // STALE_CLIENTID for an unknown id, CLID_INUSE for another verifier.
  std::pair<uint32_t, std::vector<uint64_t>> Confirm(uint64_t id, const Verifier& v);
  // 0 for a known, confirmed client, else STALE_CLIENTID.
  uint32_t Renew(uint64_t id) const;
  // Whether the id names a confirmed client.
  bool Confirmed(uint64_t id) const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;  // guards clients_ and order_; leaf
  std::map<uint64_t, clientNFS> clients_ VELMORFS_GUARDED_BY(mu_);
  uint64_t order_ VELMORFS_GUARDED_BY(mu_) = 0;
};

}  // namespace velmorfs::nfs
