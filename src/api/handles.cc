/*
 * Keeps open values in a vector of slots and gives out 64-bit handles that pair a slot's index
 * with its generation. Open takes a freed slot or appends one, Resolve and Close accept a handle
 * only while its slot is in use at the same generation, and CloseAll empties the table. Closing
 * leaves the generation as it is; the next Open of that slot advances it, which is what makes
 * older handles stale.
 */
#include "api/handles.h"

#include "api/errors.h"

namespace velmorfs::api {

base::Result<Handle> HandleTable::Open(std::shared_ptr<HandleValue> value) {
  std::scoped_lock lock(mu_);
  if (!free_.empty()) {
    const uint32_t index = free_.back();
    free_.pop_back();
    handleSlot& s = slots_[index];
    // Generation 0 is skipped on wrap-around: slot 0 would otherwise hand
    // out handle 0, which never names an open file.
    s.generation = s.generation == UINT32_MAX ? 1 : s.generation + 1;
    s.inUse = true;
    s.value = std::move(value);
    return NewHandle(index, s.generation);
  }
  // Reached only when no freed slot exists, so a table at its ceiling still serves an Open after a
  // Close.
  if (slots_.size() >= maxSlots_) return base::Fail(ErrTableSaturated);
  const auto index = static_cast<uint32_t>(slots_.size());
  // A new slot starts at generation 1, so slot 0 first yields handle 1 rather than 0.
  slots_.push_back(handleSlot{1, true, std::move(value)});
  return NewHandle(index, 1);
}

base::Result<std::shared_ptr<HandleValue>> HandleTable::Resolve(Handle h) const {
  if (h == 0) return base::Fail(ErrInvalidHandle);
  const uint32_t index = Index(h);
  std::scoped_lock lock(mu_);
  if (index >= slots_.size()) {
    return base::Fail(base::Errorf("{}: index {} hors table", ErrInvalidHandle, index));
  }
  const handleSlot& s = slots_[index];
  if (!s.inUse) return base::Fail(base::Errorf("{}: index {} ferme", ErrInvalidHandle, index));
  if (Generation(h) != s.generation) {
    return base::Fail(base::Errorf("{}: generation {}, attendu {}", ErrInvalidHandle, Generation(h),
                                   s.generation));
  }
  return s.value;
}

base::Error HandleTable::Close(Handle h) {
  if (h == 0) return ErrInvalidHandle;
  const uint32_t index = Index(h);
  std::shared_ptr<HandleValue> dropped;  // released after the lock
  std::scoped_lock lock(mu_);
  if (index >= slots_.size()) {
    return base::Errorf("{}: index {} hors table", ErrInvalidHandle, index);
  }
  handleSlot& s = slots_[index];
  if (!s.inUse || Generation(h) != s.generation) {
    return base::Errorf("{}: deja ferme ou generation obsolete", ErrInvalidHandle);
  }
  s.inUse = false;
  // Locals die in reverse order of declaration, so if this was the last reference, the value's
  // destructor runs with mu_ already released.
  dropped = std::move(s.value);
  free_.push_back(index);
  return {};
}

std::vector<std::shared_ptr<HandleValue>> HandleTable::CloseAll() {
  std::vector<std::shared_ptr<HandleValue>> out;
  std::scoped_lock lock(mu_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    handleSlot& s = slots_[i];
    if (!s.inUse) continue;
    out.push_back(std::move(s.value));
    s.value.reset();
    s.inUse = false;
    // Pushing in ascending order leaves the highest freed index at the back, so the next Open
    // takes it first.
    free_.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

void HandleTable::Each(const std::function<void(const std::shared_ptr<HandleValue>&)>& fn) const {
  std::scoped_lock lock(mu_);
  for (const handleSlot& s : slots_) {
    if (s.inUse) fn(s.value);
  }
}

}  // namespace velmorfs::api
