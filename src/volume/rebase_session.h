#pragma once

// The rebase state of one publication attempt. This volume does not merge
// another device's concurrent publication into its own: its rebase hook is
// absent, so a publication that finds the root moved only checks that the
// two sides changed different NodeIDs. Nothing is then set aside as a
// conflict copy and no conflict is counted; only the proposal a moved
// publication makes is kept, for adoption after a failed swap.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "commit/commit.h"

namespace velmorfs::volume {

struct sessionRebasage {
  base::TimePoint le;  // when the attempt started
  // Notice case -> count of conflicts, over every rebase of the attempt.
  std::map<std::string, int64_t> avis;
  // NodeIDs whose local version was set aside.
  std::set<uint64_t> ecartes;
  // The last tree proposed for publication on another device's head.
  std::optional<commit::Proposition> proposition;

  // The publication's rebase hook: absent.
  commit::Rebaser rebaser() const { return {}; }
  // The publication's proposal hook: keeps a copy.
  std::function<void(const commit::Proposition&)> surProposition() {
    return [this](const commit::Proposition& p) { proposition = p; };
  }
};

}  // namespace velmorfs::volume
