#pragma once

// Writes of whole blocks sealed before their turn at the write lock, those
// that come together sealed together. A front end's workers each bring one
// 64 KiB block at a time; sealed and addressed one by one under the write
// lock, every block kept the other writers waiting, the block workers idle
// and the hash's lanes unused. So a write of whole blocks first joins the
// writes being sealed: the first that finds no round under way seals, in
// one round on the block workers, its blocks and those of every write
// waiting at that moment (their random bytes drawn in the order they came,
// their addresses hashed together), while the write lock's holder goes on
// with earlier writes; the writes that come during a round wait for the
// next, which the first of them seals. Each block is sealed under the key
// of its file as a read without the lock finds it; on its turn, with the
// lock held, the write takes the block only when its key is still that one
// (same file key, block generation, block and bytes), and seals it again
// otherwise.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmorfs::volume {

class sealingAhead {
 public:
  // One write on its way to its turn.
  struct waiting {
    waiting(uint64_t n, base::ByteView d, uint64_t o) : nodeID(n), data(d), offset(o) {}
    const uint64_t nodeID;
    const base::ByteView data;
    const uint64_t offset;

    // One of its blocks, sealed before its turn.
    struct sealedBlock {
      uint64_t index = 0;
      const uint8_t* plain = nullptr;  // where its bytes were in data
      store::Block block;
    };
    // Written by the round that seals it before the write is told, read
    // after by the write itself.
    base::Secret kFile;
    base::Bytes wrappedKey;  // and what it was unwrapped from
    uint64_t treeGeneration = 0;
    uint64_t blockGeneration = 0;
    std::vector<sealedBlock> sealed;

   private:
    friend class sealingAhead;
    enum class state { waiting, sealed, yours };
    state st = state::waiting;  // under the registry's lock
    std::condition_variable told;
  };

  // The round's work: seals what it can of each write given.
  using sealFn = std::function<void(std::span<waiting* const>)>;

  // Seals w's blocks, in a round of this thread's or of another's, with
  // those of the writes that come meanwhile, at most `room` blocks a round
  // (w's own always); returns once they are sealed or left for its turn.
  void sealTogether(waiting& w, size_t room, const sealFn& seal);

  // The blocks of a write wholly covered by it: [first, end).
  struct wholeBlocks {
    uint64_t first = 0;
    uint64_t end = 0;
    size_t count() const { return static_cast<size_t>(end - first); }
  };
  static wholeBlocks wholeBlocksOf(uint64_t offset, size_t length);

  // For tests and the benchmarks: how writes' blocks were sealed.
  struct counts {
    uint64_t rounds = 0;  // times blocks of writes were sealed side by side
    uint64_t blocks = 0;  // blocks sealed in them
    uint64_t taken = 0;   // blocks sealed before their write's turn and used on it
  };
  void countRound(size_t blocks) {
    rounds_.fetch_add(1, std::memory_order_relaxed);
    blocks_.fetch_add(blocks, std::memory_order_relaxed);
  }
  void countTaken() { taken_.fetch_add(1, std::memory_order_relaxed); }
  counts seen() const {
    return {rounds_.load(std::memory_order_relaxed), blocks_.load(std::memory_order_relaxed),
            taken_.load(std::memory_order_relaxed)};
  }
  // For tests: writes waiting for a round, and a hook each round runs
  // before it takes them.
  size_t waitingForARound() const;
  void beforeEachRound(std::function<void()> hook);

 private:
  // Takes the writes of this round, w first; mu_ held.
  std::vector<waiting*> takeRound(waiting& w, size_t room) VELMORFS_REQUIRES(mu_);

  mutable std::mutex mu_;  // leaf: guards what follows and each waiting's st
  std::deque<waiting*> queue_ VELMORFS_GUARDED_BY(mu_);
  bool sealing_ VELMORFS_GUARDED_BY(mu_) = false;  // a round is under way, or about to be
  std::function<void()> hook_ VELMORFS_GUARDED_BY(mu_);
  // Counters only, read without order.
  std::atomic<uint64_t> rounds_{0};
  std::atomic<uint64_t> blocks_{0};
  std::atomic<uint64_t> taken_{0};
};

}  // namespace velmorfs::volume
