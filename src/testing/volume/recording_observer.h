/*
 * Appends each file event to a list under one mutex, so callbacks may come from several threads.
 * Tests read the results as copies, which later events do not change.
 */
#pragma once

// An observer that records the file events the volume hands it.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "volume/observer.h"

namespace velmorfs::testing {

class RecordingObserver final : public volume::Observateur {
 public:
  struct Event {
    std::string what;  // "cree", "reecrit", "renomme" or "supprime"
    uint64_t nodeID = 0;
    std::string name;
    // Compares all three fields, so an expected "reecrit" event needs an empty name.
    bool operator==(const Event&) const = default;
  };
  void Cree(uint64_t nodeID, std::string_view name) override {
    record({"cree", nodeID, std::string(name)});
  }
  // Locks here instead of calling record, so both lists grow in one step: the first creation time
  // belongs to the first "reecrit" event, and so on.
  void Reecrit(uint64_t nodeID, base::TimePoint createdAt, base::ByteView) override {
    std::scoped_lock lock(mu_);
    events_.push_back({"reecrit", nodeID, {}});
    creationTimes_.push_back(createdAt);
  }
  // Only the new name is kept; the old one is dropped.
  void Renomme(uint64_t nodeID, std::string_view, std::string_view newName) override {
    record({"renomme", nodeID, std::string(newName)});
  }
  void Supprime(uint64_t nodeID, std::string_view name) override {
    record({"supprime", nodeID, std::string(name)});
  }
  std::vector<Event> Events() const {
    std::scoped_lock lock(mu_);
    return events_;
  }
  // The creation time each "reecrit" carried, in order.
  std::vector<base::TimePoint> CreationTimes() const {
    std::scoped_lock lock(mu_);
    return creationTimes_;
  }

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so a caller must not already hold it.
  void record(Event e) {
    std::scoped_lock lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;  // guards events_ and creationTimes_
  std::vector<Event> events_ VELMORFS_GUARDED_BY(mu_);
  std::vector<base::TimePoint> creationTimes_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::testing
