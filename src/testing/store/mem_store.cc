/*
 * Keeps blocks, references and journal references in ordered maps under one mutex, and answers
 * store calls from them. Each store operation goes through run, which numbers the call, applies a
 * cut, and hands the body to RunPlanned with the planned faults. The bodies take mu_ themselves,
 * so hooks run before it is held. Blocks enter through checkBlock and then putLocked, which writes
 * blocks_ and arrivals_ together; the deletions erase from both, so the two maps hold the same
 * addresses. The looks, ForceRef and the setters lock mu_ without passing through run.
 */
#include "testing/store/mem_store.h"

#include <algorithm>
#include <utility>

#include "block/block.h"
#include "store/errors.h"
#include "testing/store/store_calls.h"

namespace velmorfs::testing {
namespace {

using base::Bytes;
using base::ByteView;

// The maps are keyed by owned bytes, so a view is copied for a mere lookup as well as for storing.
Bytes copyOf(ByteView b) { return Bytes(b.begin(), b.end()); }

// A swap on one entry of refs (root references or journal references), as
// the stores do it: expected 0 creates, sequences move on by 1.
template <class Map, class Key>
base::Result<uint64_t> swapIn(Map& refs, const Key& key, uint64_t expected, ByteView value) {
  // The caller must hold the store's lock across the whole function: the comparison and the write
  // have to be one step, or two swaps expecting the same sequence could both win.
  auto it = refs.find(key);
  if (it == refs.end()) {
    // A missing entry counts as sequence 0. A caller expecting 3 here is refused rather than given
    // a new entry.
    if (expected != 0) return base::Fail(store::ErrSequenceExceeded);
    refs.emplace(key, store::RefValue{copyOf(value), 1});
    return uint64_t{1};
  }
  // Stored sequences start at 1, so expected 0 never matches an existing entry: of two callers
  // creating the same key, the second is refused.
  if (it->second.Sequence != expected) return base::Fail(store::ErrSequenceExceeded);
  it->second.Value = copyOf(value);
  return ++it->second.Sequence;
}

}  // namespace

template <class R, class F>
R MemStore::run(Op op, F&& body) {
  // fetch_add gives the count before this call, so n is the call's own number, from 1, and no two
  // concurrent calls share one.
  const uint64_t n = total_.fetch_add(1) + 1;
  const uint64_t cut = cutAt_.load();
  // A cut call ends here, before RunPlanned: its hooks do not run and its body is not entered.
  if (cut != 0 && n >= cut) return internal::failedAnswer<R>(ErrCut);
  return RunPlanned<R>(faults_, op, std::forward<F>(body));
}

// With 1 call made and k = 2, cutAt_ becomes 3: call 2 is carried out, call 3 and later ones fail.
// A k of 0 is taken as 1, which also keeps cutAt_ from being set to 0, the value for a store that
// is not cut, before any call was made.
void MemStore::CutAfter(uint64_t k) { cutAt_.store(total_.load() + std::max<uint64_t>(k, 1)); }

void MemStore::Restore() { cutAt_.store(0); }

uint64_t MemStore::TotalCalls() const { return total_.load(); }

uint64_t MemStore::CallsBesidesWakeUps() const {
  return TotalCalls() - Calls(Op::kSubscribe) - Calls(Op::kWake);
}

uint64_t MemStore::Calls(Op op) const { return faults_.Calls(op); }

void MemStore::BeforeCall(Op op, uint64_t k, std::function<void()> fn) {
  faults_.BeforeCall(op, k, std::move(fn));
}

void MemStore::FailCall(Op op, uint64_t k, base::Error err) {
  faults_.FailCall(op, k, std::move(err));
}

void MemStore::LoseAnswer(Op op, uint64_t k, base::Error err) {
  faults_.LoseAnswer(op, k, std::move(err));
}

void MemStore::RefuseBlocks(std::function<base::Error(const store::Block&)> fn) {
  std::scoped_lock lock(mu_);
  refuse_ = std::move(fn);
}

void MemStore::SetQuota(store::Quota q) {
  std::scoped_lock lock(mu_);
  quota_ = std::move(q);
}

bool MemStore::Has(ByteView addr) const {
  std::scoped_lock lock(mu_);
  return blocks_.contains(copyOf(addr));
}

size_t MemStore::BlockCount() const {
  std::scoped_lock lock(mu_);
  return blocks_.size();
}

std::optional<Bytes> MemStore::Raw(ByteView addr) const {
  std::scoped_lock lock(mu_);
  const auto it = blocks_.find(copyOf(addr));
  if (it == blocks_.end()) return std::nullopt;
  return it->second.copy();
}

std::optional<store::RefValue> MemStore::PeekRef(ByteView id) const {
  std::scoped_lock lock(mu_);
  const auto it = refs_.find(copyOf(id));
  if (it == refs_.end()) return std::nullopt;
  return it->second;
}

std::optional<store::RefValue> MemStore::PeekWAL(ByteView container, ByteView pseudonym) const {
  std::scoped_lock lock(mu_);
  const auto it = wals_.find(walKey{copyOf(container), copyOf(pseudonym)});
  if (it == wals_.end()) return std::nullopt;
  return it->second;
}

uint64_t MemStore::ForceRef(ByteView id, ByteView value) {
  std::scoped_lock lock(mu_);
  // A missing reference is created by the lookup itself, and the increment below then brings it to
  // sequence 1. The value is replaced whatever the current sequence, so a caller still holding the
  // old one loses its next swap.
  store::RefValue& ref = refs_[copyOf(id)];
  ref.Value = copyOf(value);
  return ++ref.Sequence;
}

base::Error MemStore::Close() {
  return run<base::Error>(Op::kClose, [&]() -> base::Error {
    std::scoped_lock lock(mu_);
    // Blocks and their arrivals are kept, so Has, Raw and BlockCount still answer after Close,
    // while PeekRef and PeekWAL find nothing.
    closed_ = true;
    refs_.clear();
    wals_.clear();
    return {};
  });
}

namespace {

// What every store checks of a block before taking it; run outside the
// store's lock, so that blocks put at once are hashed side by side.
base::Error checkBlock(const store::Block& blk) {
  // The length is compared first, which spares hashing a block that would be refused anyway.
  if (blk.Raw.size() != block::kSealedSize) {
    return base::Errorf("{}: {} octets, attendu {}", store::ErrBlockSize, blk.Raw.size(),
                        block::kSealedSize);
  }
  // Whatever error Verify gives, the caller sees ErrContentAddress.
  if (block::Verify(blk.Raw, blk.Addr)) return store::ErrContentAddress;
  return {};
}

}  // namespace

// Takes a block that checkBlock has already passed. The refusal is asked before either map is
// touched, so a refused block leaves no trace, and one stored earlier keeps its bytes and its
// arrival time.
base::Error MemStore::putLocked(const store::Block& blk) {
  if (refuse_) {
    if (base::Error err = refuse_(blk)) return err;
  }
  // The queue's bytes are kept as they are: they are never changed.
  blocks_.try_emplace(blk.Addr, blk.Raw);
  // Assigned even when try_emplace found the block already there: the second Put changes no bytes
  // but renews the arrival, which SupprimerSiAvant compares with its limit.
  arrivals_[blk.Addr] = clock_->Now();
  return {};
}

base::Error MemStore::Put(const base::Context& ctx, const store::Block& blk) {
  return run<base::Error>(Op::kPut, [&]() -> base::Error {
    VELMORFS_TRY(ctx.Err());
    // Worked out before the lock but reported after the closed check, so a closed store answers
    // ErrStoreClosed even for a malformed block.
    const base::Error invalid = checkBlock(blk);
    std::scoped_lock lock(mu_);
    if (closed_) return store::ErrStoreClosed;
    if (invalid) return invalid;
    return putLocked(blk);
  });
}

// Answers on two levels: Err when the whole batch failed, otherwise one entry per block, in the
// order given, empty for a stored block. The lock is held over all the insertions, so other
// callers see the batch's blocks appear together.
store::PutBatchResult MemStore::PutBatch(const base::Context& ctx,
                                         std::span<const store::Block> blocks) {
  return run<store::PutBatchResult>(Op::kPutBatch, [&] {
    store::PutBatchResult result;
    if (base::Error err = ctx.Err()) {
      result.Err = err;
      return result;
    }
    result.Entries.reserve(blocks.size());
    for (const store::Block& blk : blocks) result.Entries.push_back(checkBlock(blk));
    std::scoped_lock lock(mu_);
    if (closed_) {
      // The entries hold verdicts on the blocks' contents; they are dropped so that they cannot be
      // read as the outcome of a batch that stored nothing.
      result.Entries.clear();
      result.Err = store::ErrStoreClosed;
      return result;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      // Blocks that failed their check are passed over, and a refusal is noted in its own entry
      // without stopping the rest: in a batch of four, a bad second block still leaves the other
      // three to be stored.
      if (!result.Entries[i]) result.Entries[i] = putLocked(blocks[i]);
    }
    return result;
  });
}

base::Result<size_t> MemStore::Get(const base::Context& ctx, ByteView addr,
                                   std::span<uint8_t> buf) {
  return run<base::Result<size_t>>(Op::kGet, [&]() -> base::Result<size_t> {
    VELMORFS_TRY(ctx.Err());
    std::scoped_lock lock(mu_);
    if (closed_) return base::Fail(store::ErrStoreClosed);
    // The buffer must hold a full sealed block, and this is checked before the lookup: a short
    // buffer is reported even when the block is missing.
    if (buf.size() < block::kSealedSize) {
      return base::Fail(base::Errorf("{}: {} octets, requis {}", store::ErrBufferTooSmall,
                                     buf.size(), block::kSealedSize));
    }
    VELMORFS_TRY(store::CheckAddress(addr));
    const auto it = blocks_.find(copyOf(addr));
    if (it == blocks_.end()) return base::Fail(store::ErrBlockNotFound);
    // Fits, because checkBlock admits blocks of exactly kSealedSize and the buffer is at least
    // that long. Any bytes of buf beyond that are left as they were.
    std::copy(it->second.begin(), it->second.end(), buf.begin());
    return it->second.size();
  });
}

base::Result<std::vector<Bytes>> MemStore::GetBatch(const base::Context& ctx,
                                                    std::span<const store::Address> addrs) {
  return run<base::Result<std::vector<Bytes>>>(
      Op::kGetBatch, [&]() -> base::Result<std::vector<Bytes>> {
        VELMORFS_TRY(ctx.Err());
        std::scoped_lock lock(mu_);
        if (closed_) return base::Fail(store::ErrStoreClosed);
        // Every address is checked before any block is copied, so one malformed address fails the
        // whole batch, unlike a missing block.
        for (const store::Address& a : addrs) VELMORFS_TRY(store::CheckAddress(a));
        std::vector<Bytes> out(addrs.size());
        // Results are matched to addresses by position; an address given twice gets its own copy
        // each time.
        for (size_t i = 0; i < addrs.size(); ++i) {
          if (const auto it = blocks_.find(addrs[i]); it != blocks_.end()) {
            out[i] = it->second.copy();
          }
        }
        return out;
      });
}

base::Error MemStore::Delete(const base::Context& ctx, ByteView addr) {
  return run<base::Error>(Op::kDelete, [&]() -> base::Error {
    VELMORFS_TRY(ctx.Err());
    VELMORFS_TRY(store::CheckAddress(addr));
    std::scoped_lock lock(mu_);
    // A second Delete of the same address answers ErrBlockNotFound.
    if (blocks_.erase(copyOf(addr)) == 0) return store::ErrBlockNotFound;
    // Without this the listing would go on naming a block that is gone.
    arrivals_.erase(copyOf(addr));
    return {};
  });
}

base::Result<store::PageBlocsVifs> MemStore::ListerBlocsVifs(const base::Context& ctx,
                                                             ByteView after, int limit) {
  using R = base::Result<store::PageBlocsVifs>;
  return run<R>(Op::kListLiveBlocks, [&]() -> R {
    VELMORFS_TRY(ctx.Err());
    std::scoped_lock lock(mu_);
    if (closed_) return base::Fail(store::ErrStoreClosed);
    // A negative limit also pages by 1,000. The page size is thus at least 1, which the use of
    // back() below depends on.
    const size_t max = limit > 0 ? static_cast<size_t>(limit) : 1000;
    store::PageBlocsVifs page;
    page.Heure = clock_->Now();
    // upper_bound starts strictly after the given address, so passing a page's Suite back neither
    // repeats nor skips a block, even if that block was deleted in between.
    auto it = after.empty() ? arrivals_.begin() : arrivals_.upper_bound(copyOf(after));
    for (; it != arrivals_.end() && page.Blocs.size() < max; ++it) {
      page.Blocs.push_back(store::BlocVif{it->first, it->second});
    }
    // Set when blocks remain. With 5 blocks and a limit of 2, the pages hold 2, 2 and 1, and the
    // last has no Suite; with 4 blocks, the second page already has none.
    if (it != arrivals_.end()) page.Suite = page.Blocs.back().Addr;
    return page;
  });
}

base::Error MemStore::SupprimerSiAvant(const base::Context& ctx, ByteView addr,
                                       base::TimePoint before) {
  return run<base::Error>(Op::kRemoveIfBefore, [&]() -> base::Error {
    VELMORFS_TRY(ctx.Err());
    // The default time point, and anything earlier, is refused as a limit before the address is
    // even looked at.
    if (before <= base::TimePoint{}) return store::ErrInstantSuppression;
    VELMORFS_TRY(store::CheckAddress(addr));
    std::scoped_lock lock(mu_);
    const auto it = arrivals_.find(copyOf(addr));
    if (it == arrivals_.end()) return store::ErrBlockNotFound;
    // Comparison and deletion happen under one lock, so a Put cannot renew the arrival between
    // them. A block that arrived at 10 is kept for a limit of 10 and deleted for 11.
    if (it->second >= before) return store::ErrBlockArrivedSince;
    // The key is borrowed from the arrivals_ entry, so that entry has to be erased second.
    blocks_.erase(it->first);
    arrivals_.erase(it);
    return {};
  });
}

void MemStore::SetClock(base::Clock& clock) {
  std::scoped_lock lock(mu_);
  clock_ = &clock;
}

void MemStore::SetArrival(ByteView addr, base::TimePoint t) {
  std::scoped_lock lock(mu_);
  // An unknown address is ignored: adding it would list a block that is not stored.
  if (const auto it = arrivals_.find(copyOf(addr)); it != arrivals_.end()) it->second = t;
}

base::Result<store::RefValue> MemStore::Read(const base::Context& ctx, ByteView id) {
  return run<base::Result<store::RefValue>>(Op::kRead, [&]() -> base::Result<store::RefValue> {
    VELMORFS_TRY(ctx.Err());
    std::scoped_lock lock(mu_);
    if (closed_) return base::Fail(store::ErrStoreClosed);
    const auto it = refs_.find(copyOf(id));
    if (it == refs_.end()) return base::Fail(store::ErrReferenceNotFound);
    return it->second;
  });
}

base::Result<uint64_t> MemStore::CompareAndSwap(const base::Context& ctx, ByteView id,
                                                uint64_t expected, ByteView value) {
  return run<base::Result<uint64_t>>(Op::kCompareAndSwap, [&]() -> base::Result<uint64_t> {
    VELMORFS_TRY(ctx.Err());
    std::scoped_lock lock(mu_);
    if (closed_) return base::Fail(store::ErrStoreClosed);
    return swapIn(refs_, copyOf(id), expected, value);
  });
}

base::Result<store::RefValue> MemStore::ReadWAL(const base::Context& ctx, ByteView container,
                                                ByteView pseudonym) {
  return run<base::Result<store::RefValue>>(Op::kReadWAL, [&]() -> base::Result<store::RefValue> {
    VELMORFS_TRY(ctx.Err());
    std::scoped_lock lock(mu_);
    if (closed_) return base::Fail(store::ErrStoreClosed);
    const auto it = wals_.find(walKey{copyOf(container), copyOf(pseudonym)});
    if (it == wals_.end()) return base::Fail(store::ErrReferenceNotFound);
    return it->second;
  });
}

base::Result<uint64_t> MemStore::CompareAndSwapWAL(const base::Context& ctx, ByteView container,
                                                   ByteView pseudonym, uint64_t expected,
                                                   ByteView addr) {
  return run<base::Result<uint64_t>>(Op::kCompareAndSwapWAL, [&]() -> base::Result<uint64_t> {
    VELMORFS_TRY(ctx.Err());
    std::scoped_lock lock(mu_);
    if (closed_) return base::Fail(store::ErrStoreClosed);
    // The key is a pair, not the two parts joined, so ("ab", "c") and ("a", "bc") remain different
    // journals.
    return swapIn(wals_, walKey{copyOf(container), copyOf(pseudonym)}, expected, addr);
  });
}

base::Error MemStore::DeleteWAL(const base::Context& ctx, ByteView container, ByteView pseudonym) {
  return run<base::Error>(Op::kDeleteWAL, [&]() -> base::Error {
    VELMORFS_TRY(ctx.Err());
    std::scoped_lock lock(mu_);
    if (closed_) return store::ErrStoreClosed;
    // Deleting a missing journal reference succeeds. After a deletion the sequence is forgotten:
    // the next swap must expect 0 and starts again at 1.
    wals_.erase(walKey{copyOf(container), copyOf(pseudonym)});
    return {};
  });
}

// The context is not consulted, so a canceled one still gets the quota.
base::Result<store::Quota> MemStore::ReadQuota(const base::Context&, ByteView) {
  return run<base::Result<store::Quota>>(Op::kReadQuota, [&]() -> base::Result<store::Quota> {
    std::scoped_lock lock(mu_);
    return quota_;
  });
}

base::Result<store::Lease> MemStore::AcquireLease(const base::Context&, ByteView,
                                                  std::string_view) {
  // Refused from inside run, so that the call is still numbered, can be cut, and can carry hooks
  // and planned errors. The other lease and wake-up operations do the same.
  return run<base::Result<store::Lease>>(Op::kAcquireLease, []() -> base::Result<store::Lease> {
    return base::Fail(store::ErrNotSupported);
  });
}

base::Error MemStore::ReleaseLease(const base::Context&, std::string_view) {
  return run<base::Error>(Op::kReleaseLease,
                          []() -> base::Error { return store::ErrNotSupported; });
}

base::Result<store::Lease> MemStore::RenewLease(const base::Context&, std::string_view) {
  return run<base::Result<store::Lease>>(Op::kRenewLease, []() -> base::Result<store::Lease> {
    return base::Fail(store::ErrNotSupported);
  });
}

base::Result<std::unique_ptr<store::WakeStream>> MemStore::Subscribe(const base::Context&,
                                                                     ByteView) {
  using R = base::Result<std::unique_ptr<store::WakeStream>>;
  return run<R>(Op::kSubscribe, []() -> R { return base::Fail(store::ErrNotSupported); });
}

base::Error MemStore::Wake(const base::Context&, ByteView, uint64_t) {
  return run<base::Error>(Op::kWake, []() -> base::Error { return store::ErrNotSupported; });
}

// The same seed gives the same bytes and so the same address, which lets a test rebuild a block
// instead of keeping it.
store::Block MakeBlock(uint64_t seed) {
  // splitmix64: cheap, and different seeds give unrelated bytes.
  uint64_t state = seed;
  Bytes raw(block::kSealedSize);
  for (size_t i = 0; i < raw.size(); i += 8) {
    // The state moves on before it is mixed, so seed 0 does not begin with a zero word.
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Each word is written lowest byte first, whatever the machine's byte order. The second bound
    // matters at the end: 65,577 is 8,197 words and 1 byte, so the last round writes a single
    // byte.
    for (size_t j = 0; j < 8 && i + j < raw.size(); ++j)
      raw[i + j] = static_cast<uint8_t>(z >> (8 * j));
  }
  store::Block b;
  b.Raw = std::move(raw);
  auto addr = block::Address(b.Raw);
  if (!addr) base::Fatal("MakeBlock: " + addr.error().Text());
  b.Addr = std::move(*addr);
  return b;
}

store::Block Resized(store::Block b, size_t n) {
  // Works on a copy, so the caller's block keeps its bytes. Any n other than kSealedSize makes a
  // block that Put refuses with ErrBlockSize, before its address is compared.
  Bytes raw = b.Raw.copy();
  raw.resize(n);
  b.Raw = std::move(raw);
  return b;
}

}  // namespace velmorfs::testing
