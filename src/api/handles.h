#pragma once

// The table of files one Adapter API session has open. A handle names a
// slot and the slot's generation, so a handle closed and reused later never
// reaches the new occupant: handle = slot index << 32 | generation.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmorfs::api {

using Handle = uint64_t;

inline constexpr Handle NewHandle(uint32_t index, uint32_t generation) {
  return uint64_t{index} << 32 | generation;
}
inline constexpr uint32_t Index(Handle h) { return static_cast<uint32_t>(h >> 32); }
inline constexpr uint32_t Generation(Handle h) { return static_cast<uint32_t>(h); }

// Slots 0 to 4,294,967,294.
inline constexpr uint32_t kMaxHandleSlots = 4'294'967'295u;

// What the table stores under a handle; the user of the table derives its
// own record from it and finds it back with dynamic_cast. Values are shared
// with the requests that resolved them, so whatever in them changes after
// Open must be safe for concurrent use by itself.
class HandleValue {
 public:
  virtual ~HandleValue() = default;
};

// Every operation holds the table's lock for its whole duration.
class HandleTable {
 public:
  // `maxSlots` is the ceiling on slots; tests use small ones.
  explicit HandleTable(uint32_t maxSlots = kMaxHandleSlots) : maxSlots_(maxSlots) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Stores the value in the most recently freed slot, else in a new one.
  base::Result<Handle> Open(std::shared_ptr<HandleValue> value);
  // The value under an open, current handle.
  base::Result<std::shared_ptr<HandleValue>> Resolve(Handle h) const;
  // Frees the slot of an open, current handle.
  base::Error Close(Handle h);
  // Frees every open slot and returns their values in slot order.
  std::vector<std::shared_ptr<HandleValue>> CloseAll();
  // Calls fn for the value of every open slot, in slot order, under the
  // table's lock: fn must not call back into this table.
  void Each(const std::function<void(const std::shared_ptr<HandleValue>&)>& fn) const;

 private:
  friend struct HandleTableTestPeer;

  struct handleSlot {
    uint32_t generation = 0;
    bool inUse = false;
    std::shared_ptr<HandleValue> value;  // empty while the slot is free
  };

  const uint32_t maxSlots_;
  // Guards slots_ and free_. Held across Each's callback, so it comes before
  // the locks that callback takes (the volume's epoch lock).
  mutable std::mutex mu_;
  std::vector<handleSlot> slots_ VELMORFS_GUARDED_BY(mu_);
  std::vector<uint32_t> free_ VELMORFS_GUARDED_BY(mu_);  // last in, first out
};

}  // namespace velmorfs::api
