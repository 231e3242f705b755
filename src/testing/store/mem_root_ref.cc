/*
 * Keeps one address and its sequence behind a mutex and lets a swap through when the caller names
 * the current sequence. CompareAndSwap and Read first ask faults_ what is planned for the call,
 * then take mu_, and give a planned lost answer last. Force, Peek and Swapped go straight to the
 * state, so they neither count nor fail.
 */
#include "testing/store/mem_root_ref.h"

#include "commit/errors.h"

namespace velmorfs::testing {

MemRootRef::MemRootRef(base::ByteView addr, uint64_t sequence)
    : refusal_(commit::ErrModifiedRoot), value_{base::Bytes(addr.begin(), addr.end()), sequence} {}

base::Result<uint64_t> MemRootRef::CompareAndSwap(uint64_t expected, base::ByteView addr) {
  const callFaults faults = faults_.Begin(Op::kCompareAndSwap);
  if (faults.before) return base::Fail(faults.before);
  // Taken after Begin, because a planned hook may call Force, which locks mu_ itself.
  std::scoped_lock lock(mu_);
  // A stale swap answers refusal_ even when a lost answer is planned for this call.
  if (value_.Sequence != expected) return base::Fail(refusal_);
  value_.Addr.assign(addr.begin(), addr.end());
  ++value_.Sequence;
  swapped_.push_back(value_.Addr);
  if (faults.after) return base::Fail(faults.after);
  return value_.Sequence;
}

base::Result<commit::RootValue> MemRootRef::Read() {
  const callFaults faults = faults_.Begin(Op::kRead);
  if (faults.before) return base::Fail(faults.before);
  std::scoped_lock lock(mu_);
  if (faults.after) return base::Fail(faults.after);
  return value_;
}

uint64_t MemRootRef::Calls(Op op) const { return faults_.Calls(op); }

void MemRootRef::BeforeCall(Op op, uint64_t k, std::function<void()> fn) {
  faults_.BeforeCall(op, k, std::move(fn));
}

void MemRootRef::FailCall(Op op, uint64_t k, base::Error err) {
  faults_.FailCall(op, k, std::move(err));
}

void MemRootRef::LoseAnswer(Op op, uint64_t k, base::Error err) {
  faults_.LoseAnswer(op, k, std::move(err));
}

void MemRootRef::SetRefusal(base::Error err) {
  std::scoped_lock lock(mu_);
  refusal_ = std::move(err);
}

commit::RootValue MemRootRef::Peek() const {
  std::scoped_lock lock(mu_);
  return value_;
}

std::vector<base::Bytes> MemRootRef::Swapped() const {
  std::scoped_lock lock(mu_);
  return swapped_;
}

uint64_t MemRootRef::Force(base::ByteView addr) {
  std::scoped_lock lock(mu_);
  value_.Addr.assign(addr.begin(), addr.end());
  return ++value_.Sequence;
}

}  // namespace velmorfs::testing
