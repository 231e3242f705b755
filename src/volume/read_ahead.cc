#include "volume/read_ahead.h"

#include <algorithm>
#include <atomic>

#include "base/buffer_pool.h"

namespace velmorfs::volume {

namespace {

constexpr uint64_t kBehind = 4;

}  // namespace

// One block fetched ahead. Its address never changes; `asked` is guarded by
// the window's lock; `sealed` is written once, by the fetch, before its
// state says done.
struct readAhead::entry {
  enum class state : int { queued, running, done, dropped };
  explicit entry(base::Bytes a) : address(std::move(a)) {}
  const base::Bytes address;
  bool asked = false;  // a read took it, in part
  // Waited on by the reads that take it, each on its own block: a fetch
  // that ends wakes only its readers, not every read waiting on the window.
  std::atomic<state> st{state::queued};
  base::SharedBytes sealed;  // empty: not fetched, or the fetch failed
};

// What the posted fetches share with the window, kept alive by them.
struct readAhead::shared {
  shared(Fetch f, size_t keep) : fetch(std::move(f)), buffers(block::kSealedSize, keep) {}
  const Fetch fetch;
  // The blocks' buffers, mapped once rather than at every block (locks
  // itself).
  base::BufferPool buffers;
  // Entries queued or running; close and the tests wait for none.
  std::atomic<uint32_t> busy{0};

  // Fetches e unless someone else has started it or it was dropped.
  void run(entry& e, const base::Context& ctx) {
    if (!claim(e, entry::state::running)) return;
    auto [sealed, into] = buffers.Take();
    const base::Error err = fetch(ctx, e.address, into);
    if (!err) e.sealed = std::move(sealed);
    e.st.store(entry::state::done, std::memory_order_release);
    ended(e);
  }
  // A fetch not yet started never will be.
  void drop(entry& e) {
    if (claim(e, entry::state::dropped)) ended(e);
  }
  base::SharedBytes await(entry& e) {
    for (entry::state s = e.st.load(std::memory_order_acquire);;
         s = e.st.load(std::memory_order_acquire)) {
      if (s == entry::state::done) return e.sealed;
      if (s == entry::state::dropped) return {};
      e.st.wait(s, std::memory_order_acquire);
    }
  }
  void settle() {
    for (uint32_t n = busy.load(); n != 0; n = busy.load()) busy.wait(n);
  }

 private:
  // Moves a queued entry on; false when another thread already did.
  static bool claim(entry& e, entry::state to) {
    entry::state queued = entry::state::queued;
    return e.st.compare_exchange_strong(queued, to, std::memory_order_acq_rel);
  }
  // Wakes the reads waiting on e, which is done or dropped.
  void ended(entry& e) {
    e.st.notify_all();
    if (busy.fetch_sub(1) == 1) busy.notify_all();
  }
};

readAhead::readAhead(Fetch fetch, Post post, size_t blocks, size_t capBytes)
    : blocks_(blocks),
      capBlocks_(capBytes / block::kSealedSize),
      post_(std::move(post)),
      // Unused buffers up to the cap are kept: what a window holds at most.
      shared_(std::make_shared<shared>(std::move(fetch), capBlocks_)) {}

readAhead::~readAhead() { close(); }

readAhead::reading::~reading() {
  if (w_ == nullptr) return;
  std::scoped_lock lock(w_->mu_);
  w_->endLocked(*this);
}

readAhead::reading readAhead::beginRead(uint64_t nodeID, uint64_t first, uint64_t last) {
  std::scoped_lock lock(mu_);
  if (closed_ || blocks_ == 0 || capBlocks_ == 0) return reading(nullptr, 0, first, last);
  // Reads in flight side by side start a little out of order and end out
  // of order: one that starts up to kBehind windows behind those started
  // before still carries the stream on, and so does one that starts up to
  // a window ahead of them in a stream read side by side (not a lone
  // reader that skips parts of the file, which would not read what is
  // fetched).
  const bool ahead = first > started_ && (!sideBySide_ || first > started_ + blocks_);
  const bool carriesOn = nodeID_ == nodeID && !ahead && first + kBehind * blocks_ >= started_;
  if (carriesOn) {
    sequential_ = true;
    if (!inFlight_.empty()) sideBySide_ = true;
    started_ = std::max(started_, last + 1);
  } else {
    newStreamLocked(nodeID);
    started_ = next_ = last + 1;
  }
  inFlight_.emplace(first, last);
  return reading(this, stream_, first, last);
}

void readAhead::endLocked(reading& r) {
  if (r.stream_ == stream_) inFlight_.erase(inFlight_.find({r.first_, r.last_}));
  r.w_ = nullptr;
}

base::SharedBytes readAhead::take(const base::Context& ctx, uint64_t nodeID, uint64_t index,
                                  base::ByteView address, bool whole) {
  std::shared_ptr<entry> e;
  {
    std::scoped_lock lock(mu_);
    if (nodeID_ != nodeID) return {};
    auto it = window_.find(index);
    if (it == window_.end() || !std::ranges::equal(it->second->address, address)) return {};
    e = it->second;
    e->asked = true;
    // Read whole, it will not be asked for again: its room goes to the
    // blocks further on.
    if (whole) window_.erase(it);
  }
  // A fetch still queued runs here rather than waiting behind other work.
  shared_->run(*e, ctx);
  return shared_->await(*e);
}

std::optional<readAhead::plan> readAhead::afterRead(reading& r, uint64_t fileBlocks) {
  std::scoped_lock lock(mu_);
  if (r.w_ == nullptr) return std::nullopt;
  const uint64_t first = r.first_;
  const bool current = r.stream_ == stream_;
  endLocked(r);
  if (closed_ || !current || !sequential_) return std::nullopt;
  // What every read under way has passed and read will not be asked for
  // again. A block no read has asked for may be a read's that has not
  // started yet (side by side, reads start out of order): it stays until
  // the stream is too far on for that read to carry it.
  const uint64_t passed = inFlight_.empty() ? first : std::min(first, inFlight_.begin()->first);
  const uint64_t behind = started_ - std::min(started_, kBehind * blocks_);
  for (auto it = window_.begin(); it != window_.end() && it->first < passed;) {
    it = it->second->asked || it->first < behind ? eraseLocked(it) : std::next(it);
  }
  // The blocks up to the furthest read started are its or its
  // predecessors' to read.
  next_ = std::max(next_, started_);
  const size_t used = std::min(capBlocks_, window_.size() + planned_);
  const uint64_t end = std::min({started_ + blocks_, fileBlocks, next_ + (capBlocks_ - used)});
  if (end <= next_) return std::nullopt;
  plan p{.stream = stream_, .nodeID = nodeID_, .first = next_, .end = end};
  planned_ += static_cast<size_t>(end - next_);
  next_ = end;
  return p;
}

void readAhead::fetchAhead(const base::Context& ctx, const plan& p,
                           std::vector<std::pair<uint64_t, base::Bytes>> blocks) {
  std::vector<std::shared_ptr<entry>> fetches;
  {
    std::scoped_lock lock(mu_);
    planned_ -= static_cast<size_t>(p.end - p.first);
    if (closed_ || p.stream != stream_) return;
    const auto theirs = [&](uint64_t index) {
      return std::ranges::any_of(inFlight_, [&](const std::pair<uint64_t, uint64_t>& r) {
        return r.first <= index && index <= r.second;
      });
    };
    for (auto& [index, address] : blocks) {
      if (index < p.first || index >= p.end || window_.contains(index) || theirs(index)) continue;
      auto e = std::make_shared<entry>(std::move(address));
      window_.emplace(index, e);
      fetches.push_back(std::move(e));
    }
    shared_->busy += static_cast<uint32_t>(fetches.size());
  }
  if (fetches.empty()) return;
  // Held by the window and by the reads that take them, not by the posted
  // work, which may wait behind reads for a long time: a block taken or
  // dropped meanwhile gives its buffer back at once.
  auto posted =
      std::make_shared<const std::vector<std::weak_ptr<entry>>>(fetches.begin(), fetches.end());
  const bool running = post_(posted->size(), [sh = shared_, posted, ctx](size_t i) {
    if (const std::shared_ptr<entry> e = (*posted)[i].lock()) sh->run(*e, ctx);
  });
  if (running) return;
  // No worker to fetch them: no window either.
  std::scoped_lock lock(mu_);
  for (const auto& e : fetches) {
    shared_->drop(*e);
    for (auto it = window_.begin(); it != window_.end(); ++it) {
      if (it->second == e) {
        eraseLocked(it);
        break;
      }
    }
  }
}

void readAhead::forget(uint64_t nodeID) {
  std::scoped_lock lock(mu_);
  if (nodeID_ != nodeID) return;
  newStreamLocked(0);
}

void readAhead::close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    newStreamLocked(0);
  }
  shared_->settle();
}

void readAhead::settle() { shared_->settle(); }

size_t readAhead::held() const {
  std::scoped_lock lock(mu_);
  return (window_.size() + planned_) * block::kSealedSize;
}

void readAhead::newStreamLocked(uint64_t nodeID) {
  dropLocked();
  ++stream_;
  nodeID_ = nodeID;
  sequential_ = false;
  sideBySide_ = false;
  // The reads under way were the stream's before: they end unnoted.
  inFlight_.clear();
}

void readAhead::dropLocked() {
  while (!window_.empty()) eraseLocked(window_.begin());
}

std::map<uint64_t, std::shared_ptr<readAhead::entry>>::iterator readAhead::eraseLocked(
    std::map<uint64_t, std::shared_ptr<entry>>::iterator it) {
  shared_->drop(*it->second);
  return window_.erase(it);
}

}  // namespace velmorfs::volume
