#pragma once

// An in-memory home for the structures a publication writes and reads:
// inode-table pages, kept as records, and other plaintexts (superblocks).
// Each write files its content under a new 48-byte address, as sealing
// with a fresh nonce does, so writing the same page twice gives two
// addresses. Reads and writes are counted.
//
// A page is checked on write as serialising it would: entries in
// increasing order, no more than a page holds, every address of the
// suite's length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"
#include "inode/table.h"

namespace velmorfs::testing {

class MemPages {
 public:
  explicit MemPages(const crypto::Suite& suite = crypto::DefaultSuite());
  MemPages(const MemPages&) = delete;
  MemPages& operator=(const MemPages&) = delete;

  base::Result<base::Bytes> WritePage(const inode::Page& page);
  // store::ErrBlockNotFound for an address that holds no page.
  base::Result<inode::Page> ReadPage(base::ByteView addr) const;
  base::Result<base::Bytes> WriteBlock(base::ByteView plaintext);
  // store::ErrBlockNotFound for an address that holds no plaintext.
  base::Result<base::Bytes> ReadBlock(base::ByteView addr) const;

  // The operations above as the functions a publication takes. They refer
  // to this object, which must outlive them.
  std::function<base::Result<inode::Page>(base::ByteView)> Reader();
  std::function<base::Result<base::Bytes>(const inode::Page&)> Writer();
  std::function<base::Result<base::Bytes>(base::ByteView)> BlockWriter();

  size_t PageReads() const;
  size_t PageWrites() const;
  size_t BlockWrites() const;
  size_t PageCount() const;

 private:
  base::Bytes nextAddr() VELMORFS_REQUIRES(mu_);

  const crypto::Suite& suite_;
  mutable std::mutex mu_;  // guards every member below; leaf
  uint64_t next_ VELMORFS_GUARDED_BY(mu_) = 1;
  std::map<base::Bytes, inode::Page> pages_ VELMORFS_GUARDED_BY(mu_);
  std::map<base::Bytes, base::Bytes> blocks_ VELMORFS_GUARDED_BY(mu_);
  mutable size_t pageReads_ VELMORFS_GUARDED_BY(mu_) = 0;
  size_t pageWrites_ VELMORFS_GUARDED_BY(mu_) = 0;
  size_t blockWrites_ VELMORFS_GUARDED_BY(mu_) = 0;
};

}  // namespace velmorfs::testing
