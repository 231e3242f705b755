#pragma once

// The block writer of one key generation: every structure block, inode and
// file content block the volume writes goes through one. It seals the
// plaintext and either queues the block in the volume's write queue or,
// without a queue (formatting) or under a key other than the tree key,
// stores it at once. Built for one operation and used by one task, under
// the volume's write lock; the queue and the caches lock themselves.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "store/store.h"
#include "volume/config.h"
#include "volume/write_queue.h"

namespace velmorfs::volume {

class formatter {
 public:
  // `cfg` must outlive the writer; `file` may be null (every write then
  // goes to the store at once).
  formatter(const Config& cfg, base::Secret kTree, uint64_t generation, fileEcriture* file);

  // An empty directory's entry block and index page (class 4); the NodeID
  // is not written in them.
  base::Result<std::pair<store::Address, store::Address>> emptyDirectory(const base::Context& ctx,
                                                                         uint64_t nodeID);
  // The serialised inode, class 2 under the tree key.
  base::Result<store::Address> writeInode(const base::Context& ctx, const inode::Inode& ino);
  // writeBlockClasse with class 0.
  base::Result<store::Address> writeBlock(const base::Context& ctx, base::ByteView plaintext,
                                          base::ByteView key);
  // Queued under the tree key when there is a queue (and kept in its
  // recent-block cache), else stored at once.
  base::Result<store::Address> writeBlockClasse(const base::Context& ctx, base::ByteView plaintext,
                                                base::ByteView key, uint8_t infoClass);
  // The same, keeping the plaintext itself in the cache rather than a copy.
  base::Result<store::Address> writeBlockClasse(const base::Context& ctx, base::Bytes&& plaintext,
                                                base::ByteView key, uint8_t infoClass);
  // An inode-table page: class 1 under the tree key, also kept in the
  // structure cache.
  base::Result<store::Address> writePageEnCache(const base::Context& ctx, base::ByteView plaintext);
  // File content: genre 0x100.
  base::Result<store::Address> writeContentBlock(const base::Context& ctx, base::ByteView plaintext,
                                                 base::ByteView key);
  base::Result<store::Address> writeContentBlockClasse(const base::Context& ctx,
                                                       base::ByteView plaintext, base::ByteView key,
                                                       uint8_t infoClass);
  // Seals and queues with the genre's class (data when its high byte is
  // set), then applies the queue's upload thresholds. Without a queue:
  // writeBlockSync.
  base::Result<store::Address> writeContentBlockGenre(const base::Context& ctx,
                                                      base::ByteView plaintext, base::ByteView key,
                                                      uint16_t genre);
  // Seals and addresses a block with `rnd`; touches nothing of the writer
  // but its configuration, so several blocks may be sealed at once.
  base::Result<store::Block> sealBlock(base::ByteView plaintext, base::ByteView key,
                                       crypto::Random& rnd) const;
  // sealBlock without the address, which addressSealed then gives to
  // several blocks at once, hashed together.
  base::Result<store::Block> sealUnaddressed(base::ByteView plaintext, base::ByteView key,
                                             crypto::Random& rnd) const;
  // The same without a writer, into a buffer of `file` when given.
  static base::Result<store::Block> sealUnaddressed(const Config& cfg, fileEcriture* file,
                                                    base::ByteView plaintext, base::ByteView key,
                                                    crypto::Random& rnd);
  // Addresses the blocks sealed by sealUnaddressed; a failed sealing stays
  // as it is.
  static void addressSealed(std::span<base::Result<store::Block>* const> blocks);
  // Queues a block sealed by sealBlock as writeContentBlockGenre does; the
  // writer must have a queue.
  base::Result<store::Address> queueSealed(const base::Context& ctx, store::Block bloc,
                                           uint16_t genre);
  // Seals and stores at once; the upload is reported to the queue's
  // accounting when there is a queue.
  base::Result<store::Address> writeBlockSync(const base::Context& ctx, base::ByteView plaintext,
                                              base::ByteView key);
  // Uploads the whole write queue.
  base::Error viderVers(const base::Context& ctx);

  const Config& cfg;
  base::Secret kTree;
  const uint64_t generation;
  fileEcriture* const file;
  // When set, the address of every block this writer queues is added here
  // (repriseBlocks).
  std::vector<store::Address>* notes = nullptr;

 private:
  // Whether a block under `key` is queued rather than stored at once.
  bool queued(base::ByteView key) const;
  // The class writer of a queued block under the tree key; the plaintext
  // is kept in the recent-block cache, and in `kept` when given.
  base::Result<store::Address> writeClass(const base::Context& ctx, Plaintext plaintext,
                                          uint8_t infoClass, Plaintext* kept);
  base::Result<store::Block> seal(base::ByteView plaintext, base::ByteView key) const;
};

// Notes every block a writer queues from now on and, unless kept, takes
// them all back out of the queue when it goes: an operation that fails
// before recording what it wrote leaves the queue as it found it, instead
// of blocks no pointer names, held in memory and later uploaded for
// nothing. Blocks already uploaded by a threshold are out of its reach.
class repriseBlocks {
 public:
  explicit repriseBlocks(formatter& f) : f_(f) { f_.notes = &adresses_; }
  ~repriseBlocks();
  repriseBlocks(const repriseBlocks&) = delete;
  repriseBlocks& operator=(const repriseBlocks&) = delete;

  // What was written is recorded: the blocks stay queued.
  void keep() { kept_ = true; }

 private:
  formatter& f_;
  std::vector<store::Address> adresses_;
  bool kept_ = false;
};

}  // namespace velmorfs::volume
