#include "volume/deferred_inodes.h"

#include <memory>
#include <utility>

#include "volume/deferred_directories.h"

namespace velmorfs::volume {

void deferredInodes::stage(uint64_t nodeID, uint64_t generation, inode::Inode ino) {
  std::scoped_lock lock(mu_);
  inodes_[nodeID].staged = kept{generation, std::move(ino)};
}

void deferredInodes::recorded(uint64_t nodeID) {
  std::scoped_lock lock(mu_);
  auto it = inodes_.find(nodeID);
  if (it == inodes_.end() || !it->second.staged) return;
  held& h = it->second;
  h.k = std::move(h.staged);
  h.staged.reset();
  h.resolved = false;
  h.plain = nullptr;
}

Plaintext deferredInodes::read(base::ByteView addr) {
  const std::optional<uint64_t> n = deferredDirectories::keptInodeNumber(addr);
  if (!n) return nullptr;
  std::scoped_lock lock(mu_);
  auto it = inodes_.find(*n);
  if (it == inodes_.end() || !it->second.k) return nullptr;
  held& h = it->second;
  if (h.plain == nullptr) {
    base::Result<base::Bytes> p = h.k->inode.Marshal();
    if (!p) return nullptr;
    h.plain = std::make_shared<const base::Bytes>(std::move(*p));
  }
  return h.plain;
}

std::optional<deferredInodes::kept> deferredInodes::get(uint64_t nodeID) const {
  std::scoped_lock lock(mu_);
  auto it = inodes_.find(nodeID);
  if (it == inodes_.end()) return std::nullopt;
  return it->second.k;  // empty while only staged
}

std::optional<inode::Inode> deferredInodes::inodeAt(base::ByteView addr) const {
  const std::optional<uint64_t> n = deferredDirectories::keptInodeNumber(addr);
  if (!n) return std::nullopt;
  std::optional<kept> k = get(*n);
  if (!k) return std::nullopt;
  return std::move(k->inode);
}

std::vector<uint64_t> deferredInodes::unresolved() const {
  std::scoped_lock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [nodeID, h] : inodes_) {
    if (h.k && !h.resolved) out.push_back(nodeID);
  }
  return out;
}

void deferredInodes::resolved(uint64_t nodeID) {
  std::scoped_lock lock(mu_);
  auto it = inodes_.find(nodeID);
  if (it != inodes_.end()) it->second.resolved = true;
}

void deferredInodes::clear() {
  std::scoped_lock lock(mu_);
  inodes_.clear();
}

}  // namespace velmorfs::volume
