/*
 * Gives one device its own access to a store held in shared_. Each store operation goes through
 * run, which numbers the call, applies a planned cut, and passes the rest to RunPlanned with the
 * device's fault plans and a body. That body checks the context and the closed flag before it
 * forwards to the shared store, its leases or its mailboxes. Closing or cutting a device therefore
 * changes only its own state, not the shared store.
 */
#include "testing/store/mem_device.h"

#include <algorithm>
#include <utility>

#include "store/errors.h"
#include "testing/store/store_calls.h"

namespace velmorfs::testing {

MemDevice::MemDevice(MemStore& shared, base::ByteView pseudonym)
    : shared_(shared), pseudonym_(pseudonym.begin(), pseudonym.end()) {}

// ctx may be null, which skips the context check; afterClose lets the operation through on a
// closed device. R is the operation's own answer type, and failedAnswer puts an error into that
// shape.
template <class R, class F>
R MemDevice::run(Op op, const base::Context* ctx, bool afterClose, F&& body) {
  // fetch_add returns the old value, so the first call is number 1, and concurrent calls get
  // different numbers.
  const uint64_t n = total_.fetch_add(1) + 1;
  const uint64_t cut = cutAt_.load();
  // Cut calls return before faults_ is touched: TotalCalls goes up, while Calls(op) and the
  // planned faults stay as they were.
  if (cut != 0 && n >= cut) return internal::failedAnswer<R>(ErrCut);
  return RunPlanned<R>(faults_, op, [&]() -> R {
    // A context error takes precedence over ErrStoreClosed when both apply.
    base::Error refusal = ctx != nullptr ? ctx->Err() : base::Error();
    if (!refusal && !afterClose && closed_.load()) refusal = store::ErrStoreClosed;
    if (refusal) return internal::failedAnswer<R>(refusal);
    return body();
  });
}

uint64_t MemDevice::Calls(Op op) const { return faults_.Calls(op); }

// Counts from the calls made so far, over all operations. After 10 calls, CutAfter(3) stores 13:
// calls 11 and 12 go through, 13 and later ones fail until Restore. A k of 0 acts as 1, the very
// next call.
void MemDevice::CutAfter(uint64_t k) { cutAt_.store(total_.load() + std::max<uint64_t>(k, 1)); }

// 0 stands for no cut; total_ keeps its count, so a later CutAfter still starts from the right
// number.
void MemDevice::Restore() { cutAt_.store(0); }

uint64_t MemDevice::TotalCalls() const { return total_.load(); }

// Here k counts the calls of op alone, unlike the k of CutAfter.
void MemDevice::BeforeCall(Op op, uint64_t k, std::function<void()> fn) {
  faults_.BeforeCall(op, k, std::move(fn));
}

void MemDevice::FailCall(Op op, uint64_t k, base::Error err) {
  faults_.FailCall(op, k, std::move(err));
}

void MemDevice::LoseAnswer(Op op, uint64_t k, base::Error err) {
  faults_.LoseAnswer(op, k, std::move(err));
}

// Closing again is accepted, since afterClose is true. The flag is set inside the body, so a Close
// that is cut leaves the device open.
base::Error MemDevice::Close() {
  return run<base::Error>(Op::kClose, nullptr, true, [&]() -> base::Error {
    closed_.store(true);
    return {};
  });
}

base::Result<uint64_t> MemDevice::CompareAndSwap(const base::Context& ctx, base::ByteView id,
                                                 uint64_t expected, base::ByteView value) {
  return run<base::Result<uint64_t>>(Op::kCompareAndSwap, &ctx, false, [&] {
    return shared_.CompareAndSwap(ctx, id, expected, value);
  });
}

// The container and pseudonym are the caller's, passed on as given; the device does not put its
// own pseudonym in their place.
base::Result<uint64_t> MemDevice::CompareAndSwapWAL(const base::Context& ctx,
                                                    base::ByteView container,
                                                    base::ByteView pseudonym, uint64_t expected,
                                                    base::ByteView addr) {
  return run<base::Result<uint64_t>>(Op::kCompareAndSwapWAL, &ctx, false, [&] {
    return shared_.CompareAndSwapWAL(ctx, container, pseudonym, expected, addr);
  });
}

// Still carried out on a closed device, unlike DeleteWAL.
base::Error MemDevice::Delete(const base::Context& ctx, base::ByteView addr) {
  return run<base::Error>(Op::kDelete, &ctx, true, [&] { return shared_.Delete(ctx, addr); });
}

base::Error MemDevice::DeleteWAL(const base::Context& ctx, base::ByteView container,
                                 base::ByteView pseudonym) {
  return run<base::Error>(Op::kDeleteWAL, &ctx, false,
                          [&] { return shared_.DeleteWAL(ctx, container, pseudonym); });
}

base::Result<size_t> MemDevice::Get(const base::Context& ctx, base::ByteView addr,
                                    std::span<uint8_t> buf) {
  return run<base::Result<size_t>>(Op::kGet, &ctx, false,
                                   [&] { return shared_.Get(ctx, addr, buf); });
}

base::Result<std::vector<base::Bytes>> MemDevice::GetBatch(const base::Context& ctx,
                                                           std::span<const store::Address> addrs) {
  return run<base::Result<std::vector<base::Bytes>>>(Op::kGetBatch, &ctx, false,
                                                     [&] { return shared_.GetBatch(ctx, addrs); });
}

base::Error MemDevice::Put(const base::Context& ctx, const store::Block& block) {
  return run<base::Error>(Op::kPut, &ctx, false, [&] { return shared_.Put(ctx, block); });
}

// The answer is a PutBatchResult rather than a base::Result, so a cut or refusal reaches the
// caller inside that type.
store::PutBatchResult MemDevice::PutBatch(const base::Context& ctx,
                                          std::span<const store::Block> blocks) {
  return run<store::PutBatchResult>(Op::kPutBatch, &ctx, false,
                                    [&] { return shared_.PutBatch(ctx, blocks); });
}

base::Result<store::RefValue> MemDevice::Read(const base::Context& ctx, base::ByteView id) {
  return run<base::Result<store::RefValue>>(Op::kRead, &ctx, false,
                                            [&] { return shared_.Read(ctx, id); });
}

base::Result<store::RefValue> MemDevice::ReadWAL(const base::Context& ctx, base::ByteView container,
                                                 base::ByteView pseudonym) {
  return run<base::Result<store::RefValue>>(
      Op::kReadWAL, &ctx, false, [&] { return shared_.ReadWAL(ctx, container, pseudonym); });
}

// Like Delete, this still works after Close.
base::Result<store::Quota> MemDevice::ReadQuota(const base::Context& ctx,
                                                base::ByteView container) {
  return run<base::Result<store::Quota>>(Op::kReadQuota, &ctx, true,
                                         [&] { return shared_.ReadQuota(ctx, container); });
}

// The one operation that uses the device's own pseudonym, so the caller supplies just the token
// and mode. The context is checked in run and not passed to the leases.
base::Result<store::Lease> MemDevice::AcquireLease(const base::Context& ctx, base::ByteView token,
                                                   std::string_view mode) {
  return run<base::Result<store::Lease>>(Op::kAcquireLease, &ctx, false, [&] {
    return shared_.Leases().Acquire(pseudonym_, token, mode);
  });
}

// Release gives nothing to check here, so the body answers success once it has run.
base::Error MemDevice::ReleaseLease(const base::Context& ctx, std::string_view handle) {
  return run<base::Error>(Op::kReleaseLease, &ctx, false, [&]() -> base::Error {
    shared_.Leases().Release(handle);
    return {};
  });
}

base::Result<store::Lease> MemDevice::RenewLease(const base::Context& ctx,
                                                 std::string_view handle) {
  return run<base::Result<store::Lease>>(Op::kRenewLease, &ctx, false,
                                         [&] { return shared_.Leases().Renew(handle); });
}

// The context is checked in run and also handed to the mailboxes with the subscription.
base::Result<std::unique_ptr<store::WakeStream>> MemDevice::Subscribe(const base::Context& ctx,
                                                                      base::ByteView mailbox) {
  return run<base::Result<std::unique_ptr<store::WakeStream>>>(
      Op::kSubscribe, &ctx, false, [&] { return shared_.Mailboxes().Subscribe(ctx, mailbox); });
}

base::Error MemDevice::Wake(const base::Context& ctx, base::ByteView mailbox, uint64_t subscriber) {
  return run<base::Error>(Op::kWake, &ctx, false, [&]() -> base::Error {
    shared_.Mailboxes().Wake(mailbox, subscriber);
    return {};
  });
}

}  // namespace velmorfs::testing
