/*
 * Hands out the buffer given back last, holding the lock only to move buffers in or out of the
 * list; resizing is done outside it.
 */
#include "base/kept_buffers.h"

#include <utility>

namespace velmorfs::base {

Bytes KeptBuffers::pop() {
  std::scoped_lock lock(mu_);
  if (kept_.empty()) return {};
  Bytes b = std::move(kept_.back());
  kept_.pop_back();
  return b;
}

Bytes KeptBuffers::Take(size_t size) {
  Bytes b = pop();
  // Shrinking writes nothing; growing fills only beyond the old size.
  b.resize(size);
  return b;
}

Bytes KeptBuffers::TakeAsIs(size_t most) {
  Bytes b = pop();
  if (b.size() > most) b.resize(most);
  return b;
}

void KeptBuffers::Give(Bytes b) {
  // Looks at capacity, not size, so a large buffer cut short by a Take still qualifies.
  if (b.capacity() < smallest_) return;
  std::scoped_lock lock(mu_);
  if (kept_.size() < keep_) kept_.push_back(std::move(b));
}

size_t KeptBuffers::Kept() {
  std::scoped_lock lock(mu_);
  return kept_.size();
}

}  // namespace velmorfs::base
