#pragma once

// Counts the calls of a test double per operation and plays the faults a
// test planned for them: a hook before the k-th call, a failure instead of
// it, or its answer lost after it was carried out (k = 0: every call).

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmorfs::testing {

template <class Op>
class Faults {
 public:
  // What one call must do besides its work.
  struct Call {
    base::Error before;  // fail at once with this, doing nothing
    base::Error after;   // do the work, then answer this
  };

  uint64_t Calls(Op op) const {
    std::scoped_lock lock(mu_);
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  void BeforeCall(Op op, uint64_t k, std::function<void()> fn) {
    add(plan{op, k, planKind::kBefore, std::move(fn), {}});
  }
  void FailCall(Op op, uint64_t k, base::Error err) {
    add(plan{op, k, planKind::kFail, nullptr, std::move(err)});
  }
  void LoseAnswer(Op op, uint64_t k, base::Error err) {
    add(plan{op, k, planKind::kLose, nullptr, std::move(err)});
  }

  // Counts the call and runs its hooks, outside the lock so that a hook may
  // call the double itself.
  Call Begin(Op op) {
    std::vector<std::function<void()>> hooks;
    Call call;
    {
      std::scoped_lock lock(mu_);
      const uint64_t k = ++calls_[op];
      for (const plan& p : plans_) {
        if (p.op != op || (p.k != 0 && p.k != k)) continue;
        switch (p.kind) {
          case planKind::kBefore:
            hooks.push_back(p.fn);
            break;
          case planKind::kFail:
            if (!call.before) call.before = p.err;
            break;
          case planKind::kLose:
            if (!call.after) call.after = p.err;
            break;
        }
      }
    }
    for (auto& fn : hooks) fn();
    return call;
  }

 private:
  enum class planKind { kBefore, kFail, kLose };
  struct plan {
    Op op;
    uint64_t k;
    planKind kind;
    std::function<void()> fn;
    base::Error err;
  };
  void add(plan p) {
    std::scoped_lock lock(mu_);
    plans_.push_back(std::move(p));
  }

  mutable std::mutex mu_;  // guards calls_ and plans_; leaf
  std::map<Op, uint64_t> calls_ VELMORFS_GUARDED_BY(mu_);
  std::vector<plan> plans_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::testing
