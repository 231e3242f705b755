/*
 * Keeps client records in one map, under one mutex that also covers the creation counter. Create
 * stores an unconfirmed record; Confirm marks it and, under the same lock, erases the confirmed
 * records it supersedes. Renew takes no lock of its own, since Confirmed locks the non-recursive
 * mutex.
 */
#include "nfs/client_table.h"

#include "nfs/statuses.h"

namespace velmorfs::nfs {

std::pair<uint64_t, uint32_t> ClientTable::Create(const Verifier& v, std::string identifier,
                                                  const std::function<uint64_t()>& draw) {
  std::lock_guard lock(mu_);
  if (clients_.size() >= kMax) {
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      // end() stands for "none found yet", so the first unconfirmed record is taken without
      // reading an order through end().
      if (!it->second.confirme &&
          (oldest == clients_.end() || it->second.order < oldest->second.order)) {
        oldest = it;
      }
    }
    if (oldest == clients_.end()) return {0, NFS4ERR_RESOURCE};
    clients_.erase(oldest);
  }
  // Runs with mu_ held, so draw must not call back into the table.
  uint64_t id = draw();
  while (clients_.contains(id)) id = draw();
  clients_[id] = clientNFS{.verifieur = v, .identifier = std::move(identifier), .order = ++order_};
  return {id, NFS4_OK};
}

std::pair<uint32_t, std::vector<uint64_t>> ClientTable::Confirm(uint64_t id, const Verifier& v) {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(id);
  if (it == clients_.end()) return {NFS4ERR_STALE_CLIENTID, {}};
  if (it->second.verifieur != v) return {NFS4ERR_CLID_INUSE, {}};
  it->second.confirme = true;
  std::vector<uint64_t> replaced;
  for (auto other = clients_.begin(); other != clients_.end();) {
    const clientNFS& c = other->second;
    // Unconfirmed records of the same identifier stay, as do confirmed ones with the same
    // verifier.
    if (other->first != id && c.confirme && c.identifier == it->second.identifier &&
        c.verifieur != v) {
      replaced.push_back(other->first);
      // Erasing from a map leaves `it` valid, because its own id is excluded above.
      other = clients_.erase(other);
    } else {
      ++other;
    }
  }
  return {NFS4_OK, std::move(replaced)};
}

uint32_t ClientTable::Renew(uint64_t id) const {
  return Confirmed(id) ? NFS4_OK : NFS4ERR_STALE_CLIENTID;
}

bool ClientTable::Confirmed(uint64_t id) const {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(id);
  return it != clients_.end() && it->second.confirme;
}

size_t ClientTable::Size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace velmorfs::nfs
