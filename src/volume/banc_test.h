/*
 * Lets a test decide, even while a volume is running, which tree keys are known and which bytes a
 * block read returns. The key double answers from a map that the test edits. The store double
 * looks up each block address read, first among the one-time substitutions, then among the lasting
 * ones, and otherwise passes on what the wrapped store gives. Writes, references, leases and wake
 * streams go straight through, so a substitution changes answers and not stored data. Each double
 * guards its maps with its own mutex.
 */
#pragma once

// Test doubles shared by the package's tests: a key provider holding any
// set of generations, and a store wrapper that can answer a read with
// other bytes than those stored under the address (a substituted block).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "keyring/errors.h"
#include "keyring/provider.h"
#include "store/store.h"

namespace velmorfs::volume {

// The current generation and the set of keys are independent: courante does not check that a key
// exists, and retirer leaves the current number alone. A test can therefore have a current
// generation whose TreeKey fails.
class trousseauTest final : public keyring::Provider {
 public:
  // Generation g gets a tree key of 32 bytes all equal to g + 1.
  void ajouter(uint64_t g) {
    std::scoped_lock lock(mu_);
    // Generation 3 gets 32 bytes of 0x04. The cast keeps the low byte only, so generations 256
    // apart share the same key bytes. Adding a generation again replaces its key.
    cles_[g] = base::Bytes(32, static_cast<uint8_t>(g + 1));
  }
  void retirer(uint64_t g) {
    std::scoped_lock lock(mu_);
    cles_.erase(g);
  }
  void courante(uint64_t g) {
    std::scoped_lock lock(mu_);
    courante_ = g;
  }
  // There is no way back: from here on Mailbox fails, while the tree keys still answer. The flag
  // is atomic because Mailbox reads it without the mutex.
  void sansBoite() { sansBoite_ = true; }

  base::Result<base::Secret> TreeKey(uint64_t g) override {
    std::scoped_lock lock(mu_);
    auto it = cles_.find(g);
    if (it == cles_.end()) return base::Fail(keyring::ErrGenerationInconnue);
    return base::Secret(base::ByteView(it->second));
  }
  base::Result<base::Bytes> Mailbox() override {
    if (sansBoite_) return base::Fail(keyring::ErrTrousseauEfface);
    return base::Bytes(32, 0xB0);
  }
  uint64_t CurrentGeneration() const override {
    std::scoped_lock lock(mu_);
    return courante_;
  }
  std::vector<uint64_t> KnownGenerations() const override {
    std::scoped_lock lock(mu_);
    std::vector<uint64_t> out;
    // The map is ordered by generation, so walking it backwards lists the newest first: keys 1, 3
    // and 2 come out as 3, 2, 1.
    for (auto it = cles_.rbegin(); it != cles_.rend(); ++it) out.push_back(it->first);
    return out;
  }
  // Keeps the keys, so one provider can serve several mounts in turn.
  base::Error Close() override { return {}; }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, base::Bytes> cles_;
  uint64_t courante_ = 0;
  std::atomic<bool> sansBoite_ = false;
};

// Forwards everything to the wrapped store, except that block reads of a
// substituted address answer the bytes given. Counts block reads.
class magasinSubstituant final : public store::Store {
 public:
  // Only a reference is kept: the wrapped store must outlive this object, and Close closes it too.
  explicit magasinSubstituant(store::Store& dedans) : in_(dedans) {}

  void substituer(base::ByteView addr, base::Bytes raw) {
    std::scoped_lock lock(mu_);
    // The address is copied into the key, so the caller's view need not last. A later call for the
    // same address replaces the bytes.
    subs_[base::Bytes(addr.begin(), addr.end())] = std::move(raw);
  }
  // The same for the next read of the address only: a transient fault.
  void substituerUneFois(base::ByteView addr, base::Bytes raw) {
    std::scoped_lock lock(mu_);
    // Two calls before a read do not queue up: the second replaces the first.
    unique_[base::Bytes(addr.begin(), addr.end())] = std::move(raw);
  }
  uint64_t lectures() const { return lectures_.load(); }
  // Counts batches, not addresses: one GetBatch of five blocks adds 1 here and nothing to
  // lectures.
  uint64_t lots() const { return lots_.load(); }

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
    // Counted before the lookup, so substituted and failed reads count as well.
    ++lectures_;
    // A substituted address is answered without asking the wrapped store, so even a block it does
    // not hold can be given. The size returned is that of the substitute.
    if (std::optional<base::Bytes> s = substitut(addr)) {
      std::ranges::copy(*s, buf.begin());
      return s->size();
    }
    return in_.Get(ctx, addr, buf);
  }
  base::Result<std::vector<base::Bytes>> GetBatch(const base::Context& ctx,
                                                  std::span<const store::Address> addrs) override {
    ++lots_;
    // Unlike Get, the wrapped store is asked first. If the whole batch fails, its error is
    // returned and a one-time substitution stays unused for the next read.
    VELMORFS_ASSIGN_OR_RETURN(std::vector<base::Bytes> out, in_.GetBatch(ctx, addrs));
    // Answer i belongs to address i. The second bound covers an answer shorter than the request.
    for (size_t i = 0; i < addrs.size() && i < out.size(); ++i) {
      if (std::optional<base::Bytes> s = substitut(addrs[i])) out[i] = std::move(*s);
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
  // A one-time substitution wins over a lasting one for the same address, and the read after it
  // falls back to the lasting one or to the stored bytes. Lookup and removal share one lock, so
  // two concurrent reads cannot both get it.
  std::optional<base::Bytes> substitut(base::ByteView addr) const {
    std::scoped_lock lock(mu_);
    if (auto u = unique_.find(base::Bytes(addr.begin(), addr.end())); u != unique_.end()) {
      // Moved out before the erase, which destroys the map entry.
      base::Bytes raw = std::move(u->second);
      unique_.erase(u);
      return raw;
    }
    auto it = subs_.find(base::Bytes(addr.begin(), addr.end()));
    if (it == subs_.end()) return std::nullopt;
    // Returned as a copy, so that the entry can answer the next read too.
    return it->second;
  }

  store::Store& in_;
  mutable std::mutex mu_;
  std::map<base::Bytes, base::Bytes> subs_;
  mutable std::map<base::Bytes, base::Bytes> unique_;  // consumed by their first read
  std::atomic<uint64_t> lectures_ = 0;
  std::atomic<uint64_t> lots_ = 0;
};

}  // namespace velmorfs::volume
