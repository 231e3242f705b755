#pragma once

// One device's view of an in-memory store, for tests of several devices on
// one container. Blocks, references and journal references are the shared
// MemStore's (each call goes through it, so the store's counters and plans
// see every device's calls); leases are held as this device's pseudonym in
// the store's MemLeases, and wake-ups go through its MemMailboxes. The view
// counts and faults its own calls as MemStore does, so a plan can aim at one
// device. After Close the view refuses everything but Delete and ReadQuota
// with ErrStoreClosed; the shared store stays open.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "store/store.h"
#include "testing/faults.h"
#include "testing/store/mem_store.h"

namespace velmorfs::testing {

class MemDevice final : public store::Store {
 public:
  using Op = MemStore::Op;

  MemDevice(MemStore& shared, base::ByteView pseudonym);

  const base::Bytes& Pseudonym() const { return pseudonym_; }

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

  // This device's calls of op so far, failed ones included.
  uint64_t Calls(Op op) const;
  // Plans on this device's calls, as MemStore's.
  void BeforeCall(Op op, uint64_t k, std::function<void()> fn);
  void FailCall(Op op, uint64_t k, base::Error err);
  void LoseAnswer(Op op, uint64_t k, base::Error err);
  // Cuts this view at its k-th call from now (k >= 1), as MemStore's cut
  // does for every device: that call and every later one of this view fail
  // with ErrCut and do nothing; the other views go on. Restore ends it.
  void CutAfter(uint64_t k);
  void Restore();
  // This view's calls of every operation so far, failed ones included.
  uint64_t TotalCalls() const;

 private:
  // Counts and faults the call; a closed view refuses it unless `afterClose`.
  template <class R, class F>
  R run(Op op, const base::Context* ctx, bool afterClose, F&& body);

  MemStore& shared_;
  const base::Bytes pseudonym_;
  Faults<Op> faults_;
  std::atomic<bool> closed_ = false;
  std::atomic<uint64_t> total_{0};  // calls of every operation
  std::atomic<uint64_t> cutAt_{0};  // the value of total_ from which calls fail; 0: not cut
};

}  // namespace velmorfs::testing
