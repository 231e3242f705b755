#pragma once

// Runs one call of an in-memory store under the faults planned for it: the
// hooks first, then either the planned failure instead of the call, or the
// call and, when planned, its answer replaced by an error.

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "store/store.h"
#include "testing/faults.h"

namespace velmorfs::testing {
namespace internal {

template <class R>
R failedAnswer(const base::Error& err) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return err;
  } else if constexpr (std::is_same_v<R, store::PutBatchResult>) {
    store::PutBatchResult r;
    r.Err = err;
    return r;
  } else {
    return std::unexpected(err);
  }
}

// The answer of a call carried out whose answer was lost.
template <class R>
R lostAnswer(R result, const base::Error& err) {
  if constexpr (std::is_same_v<R, store::PutBatchResult>) {
    result.Err = err;
    return result;
  } else {
    return failedAnswer<R>(err);
  }
}

}  // namespace internal

template <class R, class Op, class F>
R RunPlanned(Faults<Op>& faults, Op op, F&& body) {
  const typename Faults<Op>::Call call = faults.Begin(op);
  if (call.before) return internal::failedAnswer<R>(call.before);
  R result = std::forward<F>(body)();
  if (call.after) return internal::lostAnswer<R>(std::move(result), call.after);
  return result;
}

}  // namespace velmorfs::testing
