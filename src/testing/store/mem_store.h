#pragma once

// An in-memory Store for tests. Blocks, references and journal references
// behave as in the local directory store (addresses checked against the
// bytes on Put, sequences from 1, ErrStoreClosed after Close except for
// Delete and ReadQuota), with three differences: Delete has no retention,
// GetBatch leaves the entry of a missing block empty (as the remote store
// does), and ReadQuota answers what SetQuota gave. Leases and wake-ups are
// refused with ErrNotSupported: they are served by the views of several
// devices on one store (MemDevice), which share this store's leases and
// mailboxes.
//
// Every call is counted per operation, and faults can be planned on the
// k-th call of an operation: a hook run first (another device moving the
// root between two calls), an error instead of the call, or the call
// carried out and its answer replaced by an error (a swap applied whose
// answer was lost). Blocks can be refused one by one on Put and PutBatch.
// A store can also be cut, as if the process using it died at a chosen
// call: every later call fails and does nothing, while what was stored
// stays for a test that mounts again like a restarted daemon.
//
// It also lists its live blocks and deletes conditionally, as the remote
// store does: each block keeps the time it last arrived (a Put of a block
// already there counts as an arrival) on the store's clock, pages follow
// the address order, and SupprimerSiAvant keeps a block that arrived at or
// after its limit. Rate caps are planned faults (ErrRateCapped).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/store.h"
#include "testing/faults.h"
#include "testing/store/mem_leases.h"
#include "testing/store/mem_mailboxes.h"

namespace velmorfs::testing {

// What every call of a cut store answers.
inline const base::Error ErrCut = base::NewError("testing: magasin coupe");

class MemStore final : public store::Store, public store::BlocsVifsStore {
 public:
  enum class Op {
    kAcquireLease,
    kClose,
    kCompareAndSwap,
    kCompareAndSwapWAL,
    kDelete,
    kDeleteWAL,
    kGet,
    kGetBatch,
    kListLiveBlocks,
    kPut,
    kPutBatch,
    kRead,
    kReadQuota,
    kReadWAL,
    kReleaseLease,
    kRenewLease,
    kSubscribe,
    kRemoveIfBefore,
    kWake,
  };

  MemStore() = default;

  // store::Store
  base::Error Close() override;
  base::Result<uint64_t> CompareAndSwap(const base::Context& ctx, base::ByteView id,
                                        uint64_t expected, base::ByteView value) override;
  base::Result<uint64_t> CompareAndSwapWAL(const base::Context& ctx, base::ByteView container,
                                           base::ByteView pseudonym, uint64_t expected,
                                           base::ByteView addr) override;
  base::Error Delete(const base::Context& ctx, base::ByteView addr) override;
  base::Error DeleteWAL(const base::Context& ctx, base::ByteView container,
                        base::ByteView pseudonym) override;
  base::Result<size_t> Get(const base::Context& ctx, base::ByteView addr,
                           std::span<uint8_t> buf) override;
  base::Result<std::vector<base::Bytes>> GetBatch(const base::Context& ctx,
                                                  std::span<const store::Address> addrs) override;
  base::Error Put(const base::Context& ctx, const store::Block& block) override;
  store::PutBatchResult PutBatch(const base::Context& ctx,
                                 std::span<const store::Block> blocks) override;
  base::Result<store::RefValue> Read(const base::Context& ctx, base::ByteView id) override;
  base::Result<store::RefValue> ReadWAL(const base::Context& ctx, base::ByteView container,
                                        base::ByteView pseudonym) override;
  base::Result<store::Quota> ReadQuota(const base::Context& ctx, base::ByteView container) override;
  base::Result<store::Lease> AcquireLease(const base::Context& ctx, base::ByteView token,
                                          std::string_view mode) override;
  base::Error ReleaseLease(const base::Context& ctx, std::string_view handle) override;
  base::Result<store::Lease> RenewLease(const base::Context& ctx, std::string_view handle) override;
  base::Result<std::unique_ptr<store::WakeStream>> Subscribe(const base::Context& ctx,
                                                             base::ByteView mailbox) override;
  base::Error Wake(const base::Context& ctx, base::ByteView mailbox, uint64_t subscriber) override;

  // store::BlocsVifsStore. A limit of 0 pages by 1,000.
  base::Result<store::PageBlocsVifs> ListerBlocsVifs(const base::Context& ctx, base::ByteView after,
                                                     int limit) override;
  base::Error SupprimerSiAvant(const base::Context& ctx, base::ByteView addr,
                               base::TimePoint before) override;

  // The clock of arrivals and of the listing's answers (the system's
  // until set); it must outlive the store.
  void SetClock(base::Clock& clock);
  // Sets when a stored block arrived (not counted, not faulted).
  void SetArrival(base::ByteView addr, base::TimePoint t);

  // Calls of op so far, failed ones included.
  uint64_t Calls(Op op) const;

  // Plans for call number k of op (counted from 1 since construction; k = 0
  // means every call). Several plans may name the same call: hooks run in
  // the order given, and the first error planned wins.
  //
  // fn runs before the call, outside the store's lock, so it may use the
  // store (ForceRef moves a reference without being counted).
  void BeforeCall(Op op, uint64_t k, std::function<void()> fn);
  // The call fails with err and does nothing.
  void FailCall(Op op, uint64_t k, base::Error err);
  // The call is carried out, then answers err instead of its result.
  void LoseAnswer(Op op, uint64_t k, base::Error err);

  // Put and every PutBatch entry first ask fn about the block (after the
  // size and address checks); an error refuses the block, which is not
  // stored. fn runs under the store's lock and must not call the store.
  void RefuseBlocks(std::function<base::Error(const store::Block&)> fn);
  // Cuts the store at the k-th call from now (k >= 1; every operation
  // counted together): that call and every later one fail with ErrCut
  // and do nothing. Restore ends the cut; blocks and references stay.
  void CutAfter(uint64_t k);
  void Restore();
  // Calls of every operation so far, failed ones included.
  uint64_t TotalCalls() const;
  // The same less the wake-up subscription's and posts, which a mounted
  // volume makes on its own tasks whenever they are ready.
  uint64_t CallsBesidesWakeUps() const;

  // What ReadQuota answers from now on.
  void SetQuota(store::Quota q);

  // What the devices' views share besides blocks and references.
  MemLeases& Leases() { return leases_; }
  MemMailboxes& Mailboxes() { return mailboxes_; }

  // Looks that are neither counted nor faulted.
  bool Has(base::ByteView addr) const;
  size_t BlockCount() const;
  std::optional<base::Bytes> Raw(base::ByteView addr) const;
  std::optional<store::RefValue> PeekRef(base::ByteView id) const;
  std::optional<store::RefValue> PeekWAL(base::ByteView container, base::ByteView pseudonym) const;
  // Sets a reference as another device's swap would: the sequence moves on
  // by 1 (a new reference starts at 1). Gives the new sequence.
  uint64_t ForceRef(base::ByteView id, base::ByteView value);

 private:
  using callFaults = Faults<Op>::Call;
  using walKey = std::pair<base::Bytes, base::Bytes>;

  template <class R, class F>
  R run(Op op, F&& body);

  base::Error putLocked(const store::Block& block) VELMORFS_REQUIRES(mu_);

  std::atomic<uint64_t> total_{0};  // calls of every operation
  std::atomic<uint64_t> cutAt_{0};  // the value of total_ from which calls fail; 0: not cut
  mutable std::mutex mu_;           // guards every member below; leaf
  Faults<Op> faults_;               // call counts and planned faults; its own leaf lock
  std::function<base::Error(const store::Block&)> refuse_ VELMORFS_GUARDED_BY(mu_);
  store::Quota quota_ VELMORFS_GUARDED_BY(mu_);
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;
  std::map<base::Bytes, base::SharedBytes> blocks_ VELMORFS_GUARDED_BY(mu_);
  std::map<base::Bytes, base::TimePoint> arrivals_ VELMORFS_GUARDED_BY(mu_);
  base::Clock* clock_ VELMORFS_GUARDED_BY(mu_) = &base::SystemClock();
  std::map<base::Bytes, store::RefValue> refs_ VELMORFS_GUARDED_BY(mu_);
  std::map<walKey, store::RefValue> wals_ VELMORFS_GUARDED_BY(mu_);
  MemLeases leases_;        // its own leaf lock
  MemMailboxes mailboxes_;  // its own leaf lock
};

// A block of 65,577 bytes drawn from seed, with its address: what a store
// takes and gives back, though no key opens it.
store::Block MakeBlock(uint64_t seed);
// The block with its bytes cut or zero-extended to n, its address kept.
store::Block Resized(store::Block b, size_t n);

}  // namespace velmorfs::testing
