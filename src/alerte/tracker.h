#pragma once

// A tracker of distinct node ids inside the package: the latest counted time
// of each id, and the occurrences in the order they were noted so the
// sliding window can drop the oldest.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/clock.h"

namespace velmorfs::alerte {

// A tracker never holds more ids than this.
inline constexpr size_t kMaxTracked = 50'000;

class suivi {
 public:
  // Records (id, t). Repeats of an id less than 1 s after its recorded time
  // are neither recorded nor counted. True when the id was new.
  bool noter(uint64_t id, base::TimePoint t);
  // Drops the occurrences strictly before `limit`.
  void elaguer(base::TimePoint limit);
  // Drops head occurrences that are no longer their id's latest and gives
  // the time of the first that is, if any.
  std::optional<base::TimePoint> plusAncien();

  // Distinct ids present.
  size_t compte() const { return vus.size(); }
  // The recorded time of `id`, if present.
  std::optional<base::TimePoint> time(uint64_t id) const;
  // Occurrences queued (for tests of the bounds).
  size_t occurrences() const { return file.size(); }

 private:
  struct occurrence {
    uint64_t id;
    base::TimePoint t;
  };

  void retirerTete();

  std::unordered_map<uint64_t, base::TimePoint> vus;
  // A deque gives its room back as the head is dropped.
  std::deque<occurrence> file;
};

}  // namespace velmorfs::alerte
