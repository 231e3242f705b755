/*
 * Holds, per file, the newest inode and indirect blocks that have not yet been sealed. A change
 * first stages its versions, then recorded() promotes them together, so the read methods go on
 * giving the last recorded version until then. Plaintexts are serialised on first read and cached
 * until a newer version replaces them. Sealing takes the list from unresolved(), puts sealed
 * addresses in with replaceTops() and ends with resolved(); clear() starts over but keeps the
 * dropped blocks readable for one more round. One mutex covers all of this state.
 */
#include "volume/deferred_inodes.h"

#include <iterator>
#include <memory>
#include <utility>

#include "volume/deferred_directories.h"

namespace velmorfs::volume {

// Looking at the three tops is enough, because a sealed block never names a kept one further down.
bool namesKeptIndirect(const inode::Inode& ino) {
  return deferredDirectories::keptIndirectNumber(ino.Indirect1) ||
         deferredDirectories::keptIndirectNumber(ino.Indirect2) ||
         deferredDirectories::keptIndirectNumber(ino.Indirect3);
}

base::Error errKeptIndirectUnsealed(size_t d) {
  return base::Errorf("volume: bloc d indirection niveau {} en attente non scelle", d);
}

void deferredInodes::stage(uint64_t nodeID, uint64_t generation, inode::Inode ino) {
  std::scoped_lock lock(mu_);
  inodes_[nodeID].staged = kept{generation, std::move(ino)};
}

void deferredInodes::recorded(uint64_t nodeID) {
  std::scoped_lock lock(mu_);
  auto it = inodes_.find(nodeID);
  // With no staged inode nothing is promoted, not even indirect blocks staged for the file.
  if (it == inodes_.end() || !it->second.staged) return;
  held& h = it->second;
  h.k = std::move(h.staged);
  // A moved-from optional still holds a value, so without this reset the next call would record an
  // emptied inode.
  h.staged.reset();
  // The new version has not been sealed, so unresolved() must list the file again.
  h.resolved = false;
  h.plain = nullptr;
  // The indirect blocks the change staged are recorded with it.
  auto b = blocks_.find(nodeID);
  if (b == blocks_.end()) return;
  for (auto& [addr, hb] : b->second) {
    if (!hb.staged) continue;
    // Readers that already hold the former block keep it alive through their own pointer; the new
    // version gets a new object.
    hb.recorded = keptBlock{hb.stagedGeneration,
                            std::make_shared<const extent::IndirectBlock>(std::move(*hb.staged))};
    hb.staged.reset();
    hb.plain = nullptr;
  }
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
  // get() takes the mutex itself, so it must not be held here. It returns a copy, which can then
  // be moved from.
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
  // Only one earlier set survives: a second clear drops what the first one saved.
  previous_ = std::exchange(blocks_, {});
  // If this stamp is 5 and a file's tree is then sealed at 6, treeVersion gives 6 for that file
  // and 5 for the others; the next clear gives 7 for all.
  clearedAt_ = ++stamp_;
  sealedAt_.clear();
}

uint64_t deferredInodes::treeVersion(uint64_t nodeID) const {
  std::scoped_lock lock(mu_);
  auto it = sealedAt_.find(nodeID);
  return it == sealedAt_.end() ? clearedAt_ : it->second;
}

// Takes no lock, so callers must hold the mutex; the pointer is good only while they do.
deferredInodes::heldBlock* deferredInodes::find(blocksByFile& from, base::ByteView addr) {
  const std::optional<uint64_t> n = deferredDirectories::keptIndirectNumber(addr);
  if (!n) return nullptr;
  auto f = from.find(*n);
  if (f == from.end()) return nullptr;
  auto it = f->second.find(addr);
  return it == f->second.end() ? nullptr : &it->second;
}

void deferredInodes::stageIndirect(uint64_t nodeID, base::ByteView addr, uint64_t generation,
                                   extent::IndirectBlock block) {
  std::scoped_lock lock(mu_);
  auto& perFile = blocks_[nodeID];
  auto it = perFile.find(addr);
  if (it == perFile.end()) it = perFile.emplace(base::CopyOf(addr), heldBlock{}).first;
  it->second.staged = std::move(block);
  it->second.stagedGeneration = generation;
}

std::optional<extent::IndirectBlock> deferredInodes::takeIndirect(base::ByteView addr) {
  std::scoped_lock lock(mu_);
  heldBlock* hb = find(blocks_, addr);
  if (hb == nullptr) return std::nullopt;
  // Moves the staged block out without a copy. Unless the caller stages it again, recorded() finds
  // nothing to promote at this address.
  if (hb->staged) return std::exchange(hb->staged, std::nullopt);
  if (hb->recorded.block == nullptr) return std::nullopt;
  return *hb->recorded.block;
}

void deferredInodes::dropStaged(uint64_t nodeID) {
  std::scoped_lock lock(mu_);
  if (auto it = inodes_.find(nodeID); it != inodes_.end()) it->second.staged.reset();
  auto b = blocks_.find(nodeID);
  if (b == blocks_.end()) return;
  for (auto it = b->second.begin(); it != b->second.end();) {
    it->second.staged.reset();
    // An entry that was only ever staged has nothing left and goes; one with a recorded block
    // stays.
    it = it->second.recorded.block == nullptr ? b->second.erase(it) : std::next(it);
  }
}

std::optional<deferredInodes::keptBlock> deferredInodes::indirectAt(base::ByteView addr) {
  std::scoped_lock lock(mu_);
  const heldBlock* hb = find(blocks_, addr);
  if (hb == nullptr || hb->recorded.block == nullptr) return std::nullopt;
  return hb->recorded;
}

Plaintext deferredInodes::readIndirect(base::ByteView addr, const crypto::Suite& suite) {
  if (!deferredDirectories::keptIndirectNumber(addr)) return nullptr;
  std::scoped_lock lock(mu_);
  heldBlock* hb = find(blocks_, addr);
  // A block only staged since the last clear does not hide the one recorded before it at the same
  // address.
  if (hb == nullptr || hb->recorded.block == nullptr) hb = find(previous_, addr);
  if (hb == nullptr || hb->recorded.block == nullptr) return nullptr;
  if (hb->plain == nullptr) {
    base::Result<base::Bytes> p = hb->recorded.block->Marshal(suite);
    if (!p) return nullptr;
    hb->plain = std::make_shared<const base::Bytes>(std::move(*p));
  }
  return hb->plain;
}

void deferredInodes::replaceTops(uint64_t nodeID, std::array<base::Bytes, 3> tops) {
  std::scoped_lock lock(mu_);
  auto it = inodes_.find(nodeID);
  if (it == inodes_.end() || !it->second.k) return;
  inode::Inode& ino = it->second.k->inode;
  ino.Indirect1 = std::move(tops[0]);
  ino.Indirect2 = std::move(tops[1]);
  ino.Indirect3 = std::move(tops[2]);
  // The cached bytes still name the kept blocks, so the next read must serialise again.
  it->second.plain = nullptr;
  sealedAt_[nodeID] = ++stamp_;
}

}  // namespace velmorfs::volume
