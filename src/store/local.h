#pragma once

// A store in a directory of the local disk. Blocks are files
// root/H1/H2/HEX (HEX the address as 96 lower-case hexadecimal characters,
// H1 and H2 its first two pairs), exactly the sealed bytes, mode 0600 in
// directories of mode 0700; each is written to a ".tmp-" file beside it and
// renamed into place, so a block file only ever exists whole. References
// live in memory for the life of the object. No leases, wake-ups, history
// or live-block listing; the quota is always the empty one.

#include <array>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/kept_threads.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmorfs::store {

class Local final : public Store {
 public:
  // Use NewLocal.
  Local(std::string root, base::Clock& clock);

  base::Error Close() override;
  base::Result<uint64_t> CompareAndSwap(const base::Context& ctx, ByteView id, uint64_t expected,
                                        ByteView value) override;
  base::Result<uint64_t> CompareAndSwapWAL(const base::Context& ctx, ByteView container,
                                           ByteView pseudonym, uint64_t expected,
                                           ByteView addr) override;
  // Works after Close. Refuses a block file younger than 7 days.
  base::Error Delete(const base::Context& ctx, ByteView addr) override;
  base::Error DeleteWAL(const base::Context& ctx, ByteView container, ByteView pseudonym) override;
  base::Result<size_t> Get(const base::Context& ctx, ByteView addr,
                           std::span<uint8_t> buf) override;
  // Fails the whole batch on the first block it cannot read.
  base::Result<std::vector<Bytes>> GetBatch(const base::Context& ctx,
                                            std::span<const Address> addrs) override;
  // Refuses a block whose bytes do not hash to its address.
  base::Error Put(const base::Context& ctx, const Block& block) override;
  // The blocks go in groups of eight, each checked at once and then
  // stored as Put stores them, by the caller and up to three helper
  // threads together (fewer on fewer cores); a cancelled context stops the groups not yet begun.
  PutBatchResult PutBatch(const base::Context& ctx, std::span<const Block> blocks) override;
  base::Result<RefValue> Read(const base::Context& ctx, ByteView id) override;
  base::Result<RefValue> ReadWAL(const base::Context& ctx, ByteView container,
                                 ByteView pseudonym) override;
  // The all-zero Quota, whatever the state.
  base::Result<Quota> ReadQuota(const base::Context& ctx, ByteView container) override;

  // Leases and wake-ups: always ErrNotSupported.
  base::Result<Lease> AcquireLease(const base::Context& ctx, ByteView token,
                                   std::string_view mode) override;
  base::Error ReleaseLease(const base::Context& ctx, std::string_view handle) override;
  base::Result<Lease> RenewLease(const base::Context& ctx, std::string_view handle) override;
  base::Result<std::unique_ptr<WakeStream>> Subscribe(const base::Context& ctx,
                                                      ByteView mailbox) override;
  base::Error Wake(const base::Context& ctx, ByteView mailbox, uint64_t subscriber) override;

 private:
  struct refEntry {
    Bytes value;
    uint64_t seq = 0;
  };

  // Put, with the block's check against its address already made when
  // `checked` is given.
  base::Error put(const base::Context& ctx, const Block& blk, const base::Error* checked);
  struct batchRun;
  // Checks and stores the groups of a batch that no other thread took.
  static void putGroups(Local& st, batchRun& run);
  base::Result<std::string> path(ByteView addr) const;
  // The block directories (H1/H2) this store made or found, by the first
  // two bytes of their blocks' addresses: a block's file is created without
  // looking for its directory again. Any task reads and sets them.
  static size_t dirIndex(ByteView addr);
  bool dirKnown(size_t i) const;
  void markDir(size_t i, bool known);
  base::Error checkOpen() const;
  base::Result<RefValue> readRef(const base::Context& ctx, const std::string& key) const;
  base::Result<uint64_t> swapRef(const base::Context& ctx, const std::string& key,
                                 uint64_t expected, ByteView value);

  const std::string root_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;  // guards refs_ and done_; leaf
  std::unordered_map<std::string, refEntry> refs_ VELMORFS_GUARDED_BY(mu_);
  bool done_ VELMORFS_GUARDED_BY(mu_) = false;
  // One bit per block directory; atomic, no lock.
  std::array<std::atomic<uint64_t>, 65536 / 64> knownDirs_{};
  // Threads that help the batches' callers store their blocks, at most
  // helpersMost_ (none on one core), shared by every batch under way; last
  // member, joined first.
  const size_t helpersMost_;
  base::KeptThreads helpers_;
};

// Opens a store in `root`, creating it and its missing parents with mode
// 0700. `clock` gives the blocks' ages for Delete.
base::Result<std::unique_ptr<Local>> NewLocal(const std::string& root,
                                              base::Clock& clock = base::SystemClock());

}  // namespace velmorfs::store
