#pragma once

// Parsed forms of the structure blocks that lookups read again and again:
// the inode-table pages of a descent, the inodes it leads to (each step of
// a path's walk reads its directory's inode), a directory's entry block and
// its index pages, and a file's indirect blocks. Parsing a page (over a thousand addresses, each
// its own allocation) or an entry block cost more than everything else a lookup does once the
// plaintexts are cached.
//
// A parsed form is given only for the very plaintext it was parsed from:
// the caches hand out one shared plaintext per block, so it is found by the
// block's address and checked against the plaintext object the read just
// gave. A block read again after its plaintext left the caches, a waiting
// directory's block rebuilt after a change, anything new under an address
// is parsed again; nothing is ever given for bytes it was not parsed from,
// so no change to the tree needs to tell this cache anything.
//
// A block named by its content address (its sealed bytes' hash, any address
// but a provisional one) always holds the same bytes, so a parse kept for
// it answers without the block being read again (`known*`).

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"
#include "extent/indirect.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "volume/address_keys.h"
#include "volume/cache.h"

namespace velmorfs::volume {

class parsedBlocks {
 public:
  explicit parsedBlocks(size_t capacity = kParsedCapacity) : capacity_(capacity) {}

  // The parse of `plaintext`, the block at `addr`: kept from an earlier
  // call for that same plaintext, or parsed now and kept. A parser's error
  // is returned as it is and nothing is kept.
  base::Result<std::shared_ptr<const inode::Page>> page(const crypto::Suite& suite,
                                                        base::ByteView addr,
                                                        const Plaintext& plaintext);
  base::Result<std::shared_ptr<const inode::Inode>> inode(base::ByteView addr,
                                                          const Plaintext& plaintext);
  base::Result<std::shared_ptr<const namespace_::EntryBlock>> entries(base::ByteView addr,
                                                                      const Plaintext& plaintext);
  base::Result<std::shared_ptr<const namespace_::IndexPage>> index(base::ByteView addr,
                                                                   const Plaintext& plaintext);
  // A file's indirect block: a sequential read of a large file goes down
  // the same one for every block it reads.
  base::Result<std::shared_ptr<const extent::IndirectBlock>> indirect(const crypto::Suite& suite,
                                                                      base::ByteView addr,
                                                                      const Plaintext& plaintext);

  // The parse kept for the block at a content address, whatever plaintext
  // object it came from; null for a provisional address (a block waiting in
  // memory, whose bytes change under one address) or when none of that
  // kind is kept.
  std::shared_ptr<const inode::Page> knownPage(base::ByteView addr);
  std::shared_ptr<const inode::Inode> knownInode(base::ByteView addr);
  std::shared_ptr<const namespace_::EntryBlock> knownEntries(base::ByteView addr);
  std::shared_ptr<const namespace_::IndexPage> knownIndex(base::ByteView addr);

  size_t size() const;

 private:
  using parsed =
      std::variant<std::shared_ptr<const inode::Page>, std::shared_ptr<const inode::Inode>,
                   std::shared_ptr<const namespace_::EntryBlock>,
                   std::shared_ptr<const namespace_::IndexPage>,
                   std::shared_ptr<const extent::IndirectBlock>>;
  struct kept {
    std::string addr;
    // Not kept alive here: the plaintext caches own it. Expired or another
    // object: the parsed form is not its parse.
    std::weak_ptr<const base::Bytes> source;
    parsed form;
  };
  template <class T, class Parse>
  base::Result<std::shared_ptr<const T>> get(base::ByteView addr, const Plaintext& plaintext,
                                             Parse&& parse);
  template <class T>
  std::shared_ptr<const T> known(base::ByteView addr);
  void keep(std::string_view addr, const Plaintext& plaintext, parsed form);

  const size_t capacity_;
  mutable std::mutex mu_;  // leaf: guards order_ and byAddr_
  // Front: most recently used.
  std::list<kept> order_ VELMORFS_GUARDED_BY(mu_);
  AddressMap<std::list<kept>::iterator> byAddr_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::volume
