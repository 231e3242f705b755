/*
 * Recycles equal-sized byte arrays: Take pops an unused one or allocates, and the deleter of the
 * shared pointer it hands out passes the array to giveBack.
 */
#include "base/buffer_pool.h"

#include <mutex>
#include <vector>

#include "base/thread_annotations.h"

namespace velmorfs::base {

struct BufferPool::shelf {
  const size_t size;
  const size_t keep;
  mutable std::mutex mu;  // guards unused; leaf
  std::vector<std::unique_ptr<uint8_t[]>> unused VELMORFS_GUARDED_BY(mu);

  void giveBack(uint8_t* p) {
    std::unique_ptr<uint8_t[]> b(p);
    std::scoped_lock lock(mu);
    // With the shelf full, b still owns the array and frees it on return, after the mutex is
    // released, because b was declared before lock.
    if (unused.size() < keep) unused.push_back(std::move(b));
  }
};

BufferPool::BufferPool(size_t size, size_t keep) : shelf_(std::make_shared<shelf>(size, keep)) {}

std::pair<SharedBytes, std::span<uint8_t>> BufferPool::Take() {
  std::unique_ptr<uint8_t[]> b;
  {
    std::scoped_lock lock(shelf_->mu);
    if (!shelf_->unused.empty()) {
      b = std::move(shelf_->unused.back());
      shelf_->unused.pop_back();
    }
  }
  // Allocated outside the lock, so other threads need not wait for it.
  if (b == nullptr) b = std::make_unique_for_overwrite<uint8_t[]>(shelf_->size);
  const std::span<uint8_t> out(b.get(), shelf_->size);
  std::shared_ptr<const uint8_t> owned(
      b.release(), [s = shelf_](const uint8_t* p) { s->giveBack(const_cast<uint8_t*>(p)); });
  return {SharedBytes::Adopt(std::move(owned), out.size()), out};
}

size_t BufferPool::Kept() const {
  std::scoped_lock lock(shelf_->mu);
  return shelf_->unused.size();
}

}  // namespace velmorfs::base
