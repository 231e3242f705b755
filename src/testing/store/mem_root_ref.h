#pragma once

// An in-memory root reference for tests of publications. It swaps as the
// stores do (sequences move on by 1) and refuses a stale swap with
// commit::ErrModifiedRoot, or with the error given to SetRefusal.
//
// Calls are counted per operation, and faults can be planned on the k-th
// call of an operation, as with MemStore: a hook run first (another device
// publishing between two calls), an error instead of the call, or the call
// carried out and its answer replaced by an error (a swap applied whose
// answer was lost).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "commit/root_ref.h"
#include "testing/faults.h"

namespace velmorfs::testing {

class MemRootRef final : public commit::RootRef {
 public:
  enum class Op { kCompareAndSwap, kRead };

  MemRootRef(base::ByteView addr, uint64_t sequence);

  // commit::RootRef
  base::Result<uint64_t> CompareAndSwap(uint64_t expected, base::ByteView addr) override;
  base::Result<commit::RootValue> Read() override;

  // Calls of op so far, failed ones included.
  uint64_t Calls(Op op) const;

  // Plans for call number k of op (counted from 1; k = 0 means every call).
  // Hooks run in the order given, outside the lock, so they may use the
  // reference (Force moves it without being counted); the first error
  // planned for a call wins.
  void BeforeCall(Op op, uint64_t k, std::function<void()> fn);
  // The call fails with err and does nothing.
  void FailCall(Op op, uint64_t k, base::Error err);
  // The call is carried out, then answers err instead of its result.
  void LoseAnswer(Op op, uint64_t k, base::Error err);
  // The error of a swap refused because the sequence moved.
  void SetRefusal(base::Error err);

  // Looks that are neither counted nor faulted.
  commit::RootValue Peek() const;
  // Every value the reference took by a swap, oldest first (Force's not).
  std::vector<base::Bytes> Swapped() const;
  // Sets the reference as another device's swap would; gives the new
  // sequence.
  uint64_t Force(base::ByteView addr);

 private:
  using callFaults = Faults<Op>::Call;

  mutable std::mutex mu_;  // guards every member below; leaf
  Faults<Op> faults_;      // call counts and planned faults; its own leaf lock
  base::Error refusal_ VELMORFS_GUARDED_BY(mu_);
  commit::RootValue value_ VELMORFS_GUARDED_BY(mu_);
  std::vector<base::Bytes> swapped_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::testing
