/*
 * Keeps pages and plaintext blocks in two maps whose addresses come from one counter, so no
 * address names both a page and a block. WritePage checks the page before taking the lock, then
 * files a copy under the address it returns, which ReadPage looks up. WriteBlock and ReadBlock do
 * the same for plaintexts, without checks.
 */
#include "testing/store/mem_pages.h"

#include "base/endian.h"
#include "block/block.h"
#include "store/errors.h"

namespace velmorfs::testing {

MemPages::MemPages(const crypto::Suite& suite) : suite_(suite) {}

// Fills the address with 0xA5 and writes the counter big-endian over its last 8 bytes, so the
// first address ends in 1. The suite's address length must be at least 8.
base::Bytes MemPages::nextAddr() {
  base::Bytes addr(static_cast<size_t>(suite_.AddressLen), 0xA5);
  base::BigEndian::PutU64(addr, addr.size() - 8, next_++);
  return addr;
}

base::Result<base::Bytes> MemPages::WritePage(const inode::Page& page) {
  const size_t addrLen = static_cast<size_t>(suite_.AddressLen);
  // An entry takes its address plus 8 bytes, so 56 with 48-byte addresses; the division drops a
  // partial entry.
  const size_t capacity = (block::kPlaintextSize - inode::kPageHeaderSize) / (addrLen + 8);
  if (page.Entries.size() > capacity) {
    return base::Fail(
        base::Errorf("page de {} entrees, capacite {}", page.Entries.size(), capacity));
  }
  for (size_t i = 0; i < page.Entries.size(); ++i) {
    const inode::Entry& e = page.Entries[i];
    if (e.Addr.size() != addrLen) {
      return base::Fail(base::Errorf("entree {} de {} octets", i, e.Addr.size()));
    }
    // Equal identifiers are refused too: 3, 5, 5 fails at entry 2.
    if (i > 0 && e.NodeID <= page.Entries[i - 1].NodeID) {
      return base::Fail(base::Errorf("entree {} hors d ordre", i));
    }
  }
  std::scoped_lock lock(mu_);
  // Pages refused above are not counted.
  ++pageWrites_;
  base::Bytes addr = nextAddr();
  pages_.emplace(addr, page);
  return addr;
}

base::Result<inode::Page> MemPages::ReadPage(base::ByteView addr) const {
  std::scoped_lock lock(mu_);
  // Counted before the lookup, so a read that finds no page counts too.
  ++pageReads_;
  auto it = pages_.find(base::Bytes(addr.begin(), addr.end()));
  if (it == pages_.end()) {
    return base::Fail(base::Errorf("{}: page {}", store::ErrBlockNotFound, base::Hex(addr)));
  }
  return it->second;
}

base::Result<base::Bytes> MemPages::WriteBlock(base::ByteView plaintext) {
  std::scoped_lock lock(mu_);
  ++blockWrites_;
  base::Bytes addr = nextAddr();
  blocks_.emplace(addr, base::Bytes(plaintext.begin(), plaintext.end()));
  return addr;
}

base::Result<base::Bytes> MemPages::ReadBlock(base::ByteView addr) const {
  std::scoped_lock lock(mu_);
  auto it = blocks_.find(base::Bytes(addr.begin(), addr.end()));
  if (it == blocks_.end()) {
    return base::Fail(base::Errorf("{}: bloc {}", store::ErrBlockNotFound, base::Hex(addr)));
  }
  return it->second;
}

std::function<base::Result<inode::Page>(base::ByteView)> MemPages::Reader() {
  return [this](base::ByteView addr) { return ReadPage(addr); };
}

std::function<base::Result<base::Bytes>(const inode::Page&)> MemPages::Writer() {
  return [this](const inode::Page& page) { return WritePage(page); };
}

std::function<base::Result<base::Bytes>(base::ByteView)> MemPages::BlockWriter() {
  return [this](base::ByteView plaintext) { return WriteBlock(plaintext); };
}

size_t MemPages::PageReads() const {
  std::scoped_lock lock(mu_);
  return pageReads_;
}

size_t MemPages::PageWrites() const {
  std::scoped_lock lock(mu_);
  return pageWrites_;
}

size_t MemPages::BlockWrites() const {
  std::scoped_lock lock(mu_);
  return blockWrites_;
}

size_t MemPages::PageCount() const {
  std::scoped_lock lock(mu_);
  // Pages are never removed or overwritten, so this equals PageWrites.
  return pages_.size();
}

}  // namespace velmorfs::testing
