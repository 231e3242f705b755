#include "base/kept_buffers.h"

#include <utility>

namespace velmorfs::base {

Bytes KeptBuffers::Take(size_t size) {
  Bytes b;
  {
    std::scoped_lock lock(mu_);
    if (!kept_.empty()) {
      b = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  // Shrinking writes nothing; growing fills only beyond the old size.
  b.resize(size);
  return b;
}

void KeptBuffers::Give(Bytes b) {
  if (b.capacity() < smallest_) return;
  std::scoped_lock lock(mu_);
  if (kept_.size() < keep_) kept_.push_back(std::move(b));
}

size_t KeptBuffers::Kept() {
  std::scoped_lock lock(mu_);
  return kept_.size();
}

}  // namespace velmorfs::base
