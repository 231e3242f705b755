#pragma once

// Large buffers of varying sizes given back once used, handed out again for
// later ones: a stream of messages of about a mebibyte (a session's request
// bodies and answers) then reuses memory already mapped, instead of
// zero-filling and faulting in a fresh buffer for each message.

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/thread_annotations.h"

namespace velmorfs::base {

class KeptBuffers {
 public:
  // At most `keep` buffers are kept; one whose capacity is below `smallest`
  // is not worth keeping and is freed.
  KeptBuffers(size_t keep, size_t smallest) : keep_(keep), smallest_(smallest) {}
  KeptBuffers(const KeptBuffers&) = delete;
  KeptBuffers& operator=(const KeptBuffers&) = delete;

  // A buffer of `size` bytes, a kept one when there is one. Its first
  // bytes may hold what it held before; only what it never held is
  // zero-filled.
  Bytes Take(size_t size);
  // A kept buffer as it is, cut to at most `most` bytes (nothing written);
  // empty when none is kept.
  Bytes TakeAsIs(size_t most);
  // A buffer done with, kept for a later Take if there is room.
  void Give(Bytes b);
  // Buffers kept now.
  size_t Kept();

 private:
  Bytes pop();

  const size_t keep_;
  const size_t smallest_;
  std::mutex mu_;  // guards kept_; leaf
  std::vector<Bytes> kept_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::base
