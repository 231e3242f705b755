/*
 * Keeps a root value, an address with its sequence number, in memory and lets a test disturb
 * access to it. CompareAndSwap and Read first go through begin, which counts the call and collects
 * its planned faults, and only then lock the value. Force and Peek bypass both the counting and
 * the plans.
 */
#include "testing/mem_root_ref.h"

#include "commit/errors.h"

namespace velmorfs::testing {

MemRootRef::MemRootRef(base::ByteView addr, uint64_t sequence)
    : refusal_(commit::ErrRacineModifiee),
      value_{base::Bytes(addr.begin(), addr.end()), sequence} {}

MemRootRef::callFaults MemRootRef::begin(Op op) {
  std::vector<std::function<void()>> hooks;
  callFaults faults;
  {
    std::scoped_lock lock(mu_);
    const uint64_t k = ++calls_[op];
    for (const plan& p : plans_) {
      // k = 0 matches each call of the operation, any other k just that one.
      if (p.op != op || (p.k != 0 && p.k != k)) continue;
      switch (p.kind) {
        case planKind::kBefore:
          hooks.push_back(p.fn);
          break;
        case planKind::kFail:
          // When several plans hit the same call, the first one added wins.
          if (!faults.before) faults.before = p.err;
          break;
        case planKind::kLose:
          if (!faults.after) faults.after = p.err;
          break;
      }
    }
  }
  // Run after the lock is released: a hook may call Force or CompareAndSwap here, and would
  // deadlock otherwise.
  for (auto& fn : hooks) fn();
  return faults;
}

base::Result<uint64_t> MemRootRef::CompareAndSwap(uint64_t expected, base::ByteView addr) {
  const callFaults faults = begin(Op::kCompareAndSwap);
  if (faults.before) return base::Fail(faults.before);
  std::scoped_lock lock(mu_);
  // A refused swap changes nothing, and the refusal is answered even when a lost answer was
  // planned.
  if (value_.Sequence != expected) return base::Fail(refusal_);
  value_.Addr.assign(addr.begin(), addr.end());
  ++value_.Sequence;
  swapped_.push_back(value_.Addr);
  // The new value is already in place, so the caller sees an error for a swap that took effect.
  if (faults.after) return base::Fail(faults.after);
  return value_.Sequence;
}

base::Result<commit::RootValue> MemRootRef::Read() {
  const callFaults faults = begin(Op::kRead);
  if (faults.before) return base::Fail(faults.before);
  std::scoped_lock lock(mu_);
  if (faults.after) return base::Fail(faults.after);
  return value_;
}

uint64_t MemRootRef::Calls(Op op) const {
  std::scoped_lock lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void MemRootRef::BeforeCall(Op op, uint64_t k, std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  plans_.push_back(plan{op, k, planKind::kBefore, std::move(fn), {}});
}

void MemRootRef::FailCall(Op op, uint64_t k, base::Error err) {
  std::scoped_lock lock(mu_);
  plans_.push_back(plan{op, k, planKind::kFail, nullptr, std::move(err)});
}

void MemRootRef::LoseAnswer(Op op, uint64_t k, base::Error err) {
  std::scoped_lock lock(mu_);
  plans_.push_back(plan{op, k, planKind::kLose, nullptr, std::move(err)});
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

// Acts as a competing writer: if the sequence was 4 it becomes 5, and a swap expecting 4 is then
// refused. The address is not added to swapped_.
uint64_t MemRootRef::Force(base::ByteView addr) {
  std::scoped_lock lock(mu_);
  value_.Addr.assign(addr.begin(), addr.end());
  return ++value_.Sequence;
}

}  // namespace velmorfs::testing
