/*
 * Keeps two tables of replacement bytes keyed by address, one lasting and one whose entries go at
 * their first match. A single read looks in the tables first and asks the wrapped store only when
 * neither matches; a batch read asks the wrapped store first and then overwrites the matching
 * results. All other operations pass straight through and leave the tables alone. One mutex covers
 * both tables, and the two read counters are atomics outside it.
 */
#pragma once

// A store wrapper for the volume's tests: it can answer a read with other
// bytes than those stored under the address (a substituted block).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmorfs::testing {

// Forwards everything to the wrapped store, except that block reads of a
// substituted address answer the bytes given. Counts block reads.
class SubstitutingStore final : public store::Store {
 public:
  // The wrapped store is held by reference and not owned, so it must outlive this object.
  explicit SubstitutingStore(store::Store& inner) : in_(inner) {}

  // Sets a lasting entry. A second call for the address replaces the bytes, and nothing takes the
  // entry out again: a later Put or Delete of the address does not lift the substitution.
  void Substitute(base::ByteView addr, base::Bytes raw) {
    std::scoped_lock lock(mu_);
    subs_[base::Bytes(addr.begin(), addr.end())] = std::move(raw);
  }
  // The same for the next read of the address only: a transient fault.
  void SubstituteOnce(base::ByteView addr, base::Bytes raw) {
    // Two calls for one address before it is read leave one entry, with the later bytes, so they
    // affect one read and not two.
    std::scoped_lock lock(mu_);
    once_[base::Bytes(addr.begin(), addr.end())] = std::move(raw);
  }
  // Counts calls of Get, whether answered from the tables or not. Addresses read through GetBatch
  // do not add to it.
  uint64_t Reads() const { return reads_.load(); }
  // Counts calls, not addresses: one batch of ten addresses adds 1.
  uint64_t Batches() const { return batches_.load(); }

  base::Error Close() override { return in_.Close(); }
  base::Result<uint64_t> CompareAndSwap(const base::Context& ctx, base::ByteView id,
                                        uint64_t expected, base::ByteView value) override {
    return in_.CompareAndSwap(ctx, id, expected, value);
  }
  base::Result<uint64_t> CompareAndSwapWAL(const base::Context& ctx, base::ByteView c,
                                           base::ByteView p, uint64_t expected,
                                           base::ByteView addr) override {
    return in_.CompareAndSwapWAL(ctx, c, p, expected, addr);
  }
  base::Error Delete(const base::Context& ctx, base::ByteView addr) override {
    return in_.Delete(ctx, addr);
  }
  base::Error DeleteWAL(const base::Context& ctx, base::ByteView c, base::ByteView p) override {
    return in_.DeleteWAL(ctx, c, p);
  }
  base::Result<size_t> Get(const base::Context& ctx, base::ByteView addr,
                           std::span<uint8_t> buf) override {
    ++reads_;
    if (std::optional<base::Bytes> s = substitute(addr)) {
      std::ranges::copy(*s, buf.begin());
      return s->size();
    }
    return in_.Get(ctx, addr, buf);
  }
  base::Result<std::vector<base::Bytes>> GetBatch(const base::Context& ctx,
                                                  std::span<const store::Address> addrs) override {
    ++batches_;
    // The wrapped store sees the full list, substituted addresses included. If it fails, the error
    // returns here and no one-time entry is used up.
    VELMORFS_ASSIGN_OR_RETURN(std::vector<base::Bytes> out, in_.GetBatch(ctx, addrs));
    // Pairs result i with address i; the second bound covers an answer shorter than the request.
    // An address named twice takes its one-time entry at the first place only.
    for (size_t i = 0; i < addrs.size() && i < out.size(); ++i) {
      if (std::optional<base::Bytes> s = substitute(addrs[i])) out[i] = std::move(*s);
    }
    return out;
  }
  base::Error Put(const base::Context& ctx, const store::Block& b) override {
    return in_.Put(ctx, b);
  }
  store::PutBatchResult PutBatch(const base::Context& ctx,
                                 std::span<const store::Block> blocks) override {
    return in_.PutBatch(ctx, blocks);
  }
  base::Result<store::RefValue> Read(const base::Context& ctx, base::ByteView id) override {
    return in_.Read(ctx, id);
  }
  base::Result<store::RefValue> ReadWAL(const base::Context& ctx, base::ByteView c,
                                        base::ByteView p) override {
    return in_.ReadWAL(ctx, c, p);
  }
  base::Result<store::Quota> ReadQuota(const base::Context& ctx, base::ByteView c) override {
    return in_.ReadQuota(ctx, c);
  }
  base::Result<store::Lease> AcquireLease(const base::Context& ctx, base::ByteView token,
                                          std::string_view mode) override {
    return in_.AcquireLease(ctx, token, mode);
  }
  base::Error ReleaseLease(const base::Context& ctx, std::string_view handle) override {
    return in_.ReleaseLease(ctx, handle);
  }
  base::Result<store::Lease> RenewLease(const base::Context& ctx,
                                        std::string_view handle) override {
    return in_.RenewLease(ctx, handle);
  }
  base::Result<std::unique_ptr<store::WakeStream>> Subscribe(const base::Context& ctx,
                                                             base::ByteView mailbox) override {
    return in_.Subscribe(ctx, mailbox);
  }
  base::Error Wake(const base::Context& ctx, base::ByteView mailbox, uint64_t sub) override {
    return in_.Wake(ctx, mailbox, sub);
  }

 private:
  // Find and erase happen under one lock, so two concurrent readers cannot both get the same
  // one-time entry. The method is const yet erases, hence the mutable once_.
  std::optional<base::Bytes> substitute(base::ByteView addr) const {
    std::scoped_lock lock(mu_);
    // The one-time entry goes first. With both kinds set for an address, the first read gets the
    // one-time bytes and the next one the lasting bytes.
    if (auto u = once_.find(base::Bytes(addr.begin(), addr.end())); u != once_.end()) {
      base::Bytes raw = std::move(u->second);
      once_.erase(u);
      return raw;
    }
    auto it = subs_.find(base::Bytes(addr.begin(), addr.end()));
    if (it == subs_.end()) return std::nullopt;
    return it->second;
  }

  store::Store& in_;
  mutable std::mutex mu_;  // guards subs_ and once_; leaf
  std::map<base::Bytes, base::Bytes> subs_ VELMORFS_GUARDED_BY(mu_);
  // Consumed by their first read.
  mutable std::map<base::Bytes, base::Bytes> once_ VELMORFS_GUARDED_BY(mu_);
  std::atomic<uint64_t> reads_ = 0;
  std::atomic<uint64_t> batches_ = 0;
};

}  // namespace velmorfs::testing
