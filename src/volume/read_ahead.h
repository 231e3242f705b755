#pragma once

// The blocks a sequential reader of a file will want next, fetched from the
// store and checked against their addresses before it asks. One file's
// stream at a time, which several reads in flight side by side (a client's,
// or several threads') carry on together: each read is noted from its start
// to its end, so that the window fetches ahead of every read under way and
// leaves a read's own blocks to it. A read of another file, or one far from
// the stream, drops what was fetched ahead; so does a write to the file.
// What is held stays sealed (it is opened by the read that takes it) and
// within a cap of bytes. A block is only ever given to a read that found the
// same address in the file, so a window that lags behind a change of the
// file costs a store read, never a wrong byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/shared_bytes.h"
#include "base/thread_annotations.h"
#include "block/block.h"

namespace velmorfs::volume {

// Blocks fetched ahead of a sequential reader: 4 MiB of plaintext.
inline constexpr size_t kReadAheadBlocks = 64;
// What the window may hold, fetched or on its way, in sealed bytes.
inline constexpr size_t kReadAheadCap = 128 * block::kSealedSize;

class readAhead {
 public:
  // The sealed block at an address from the store into `sealed`, checked
  // against it.
  using Fetch = std::function<base::Error(const base::Context&, base::ByteView address,
                                          std::span<uint8_t> sealed)>;
  // Runs fn(0) .. fn(n - 1) on other threads without waiting; false when
  // nothing will run it.
  using Post = std::function<bool(size_t n, std::function<void(size_t)> fn)>;

  readAhead(Fetch fetch, Post post, size_t blocks = kReadAheadBlocks,
            size_t capBytes = kReadAheadCap);
  // close().
  ~readAhead();
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  // A read of blocks [first, last] of a file under way, from beginRead to
  // afterRead; one that ends otherwise (an error) is forgotten when it goes.
  class reading {
   public:
    ~reading();
    reading(const reading&) = delete;
    reading& operator=(const reading&) = delete;

   private:
    friend class readAhead;
    reading(readAhead* w, uint64_t stream, uint64_t first, uint64_t last)
        : w_(w), stream_(stream), first_(first), last_(last) {}
    readAhead* w_;     // null once ended, or when nothing was noted
    uint64_t stream_;  // the stream it was noted in
    uint64_t first_;
    uint64_t last_;
  };
  // A read of blocks [first, last] of a file starts. It carries the file's
  // stream on when it starts no further than the block after the reads
  // started before (up to one window further in a stream read side by
  // side) and no more than four windows behind them; a first read of the file
  // starts a stream; any other read drops the window and starts again from
  // it.
  reading beginRead(uint64_t nodeID, uint64_t first, uint64_t last);

  // The checked sealed block `index` of the file when the window holds it
  // under `address`: a fetch under way is awaited, one not yet started is
  // run here. Empty when the window does not hold it or its fetch failed:
  // the caller then reads the block itself. A block taken `whole` leaves
  // the window; one read in part stays for the next part.
  base::SharedBytes take(const base::Context& ctx, uint64_t nodeID, uint64_t index,
                         base::ByteView address, bool whole);

  // The blocks to fetch next after a read, for fetchAhead.
  struct plan {
    uint64_t stream = 0;
    uint64_t nodeID = 0;
    uint64_t first = 0;  // [first, end)
    uint64_t end = 0;
  };
  // A read of a file of `fileBlocks` blocks ended. When the stream goes on
  // (two reads or more), gives the blocks to fetch so that a window stays
  // ahead of the furthest read started, within the cap.
  std::optional<plan> afterRead(reading& r, uint64_t fileBlocks);
  // Fetches the planned blocks found at these addresses (holes and blocks
  // that wait in the write queue are left out by the caller), on the
  // workers, but those of reads started since the plan, which may have
  // looked for them already; nothing when the stream changed.
  void fetchAhead(const base::Context& ctx, const plan& p,
                  std::vector<std::pair<uint64_t, base::Bytes>> blocks);

  // A write to the file: what was read ahead of it goes.
  void forget(uint64_t nodeID);
  // Drops the window for good and waits for the fetches under way; nothing
  // is fetched afterwards.
  void close();

  // For tests: waits until no fetch is queued or running.
  void settle();
  // Sealed bytes held or on their way.
  size_t held() const;

 private:
  struct entry;
  struct shared;
  // A noted read goes from the reads under way.
  void endLocked(reading& r) VELMORFS_REQUIRES(mu_);
  // Drops the window; a stream of the file (0: none) starts afresh.
  void newStreamLocked(uint64_t nodeID) VELMORFS_REQUIRES(mu_);
  // Drops every entry of the window; a fetch not yet started never runs.
  void dropLocked() VELMORFS_REQUIRES(mu_);
  // Gives the entry after it.
  std::map<uint64_t, std::shared_ptr<entry>>::iterator eraseLocked(
      std::map<uint64_t, std::shared_ptr<entry>>::iterator it) VELMORFS_REQUIRES(mu_);

  const size_t blocks_;
  const size_t capBlocks_;
  const Post post_;
  // Outlives the window: the posted fetches hold it.
  const std::shared_ptr<shared> shared_;

  mutable std::mutex mu_;  // leaf: guards everything below; no store call under it
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;
  // Raised at every new stream, so that a plan made for an older one is
  // not fetched.
  uint64_t stream_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t nodeID_ VELMORFS_GUARDED_BY(mu_) = 0;  // 0: no stream
  // The block after the furthest one a read of the stream started on.
  uint64_t started_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t next_ VELMORFS_GUARDED_BY(mu_) = 0;        // the first block not yet planned
  bool sequential_ VELMORFS_GUARDED_BY(mu_) = false;  // a second read carried the stream on
  // A read carried it on while another was under way.
  bool sideBySide_ VELMORFS_GUARDED_BY(mu_) = false;
  // [first, last] of the stream's reads under way.
  std::multiset<std::pair<uint64_t, uint64_t>> inFlight_ VELMORFS_GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<entry>> window_ VELMORFS_GUARDED_BY(mu_);
  size_t planned_ VELMORFS_GUARDED_BY(mu_) = 0;  // blocks planned, not yet in the window
};

}  // namespace velmorfs::volume
