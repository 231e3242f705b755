#pragma once

// The rebase state of one publication attempt, made by
// engine::nouvelleSession when commit driving starts the attempt. The
// publication protocol calls its rebase hook when the root moved since the
// base of this device's pending changes; the counts and the set-aside
// NodeIDs of every rebase of the attempt add up here, for the notices and
// the epochs after the publication (or the adoption of its proposal).
// Lives on the publishing task, under the volume's write lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "commit/commit.h"
#include "volume/formatter.h"
#include "volume/replay_state.h"

namespace velmorfs::volume {

class engine;

struct sessionRebasage {
  sessionRebasage(engine& v, const base::Context& ctx, formatter& f, base::TimePoint le,
                  std::optional<etatReprise> reprise)
      : v(v), ctx(ctx), f(f), le(le), reprise(std::move(reprise)) {}
  sessionRebasage(const sessionRebasage&) = delete;
  sessionRebasage& operator=(const sessionRebasage&) = delete;

  engine& v;
  const base::Context& ctx;  // the publication's
  formatter& f;              // the attempt's block writer
  base::TimePoint le;        // when the attempt started: dates names and notices
  // The journal replay's state when the attempt is the replay's
  // publication; the first rebase takes it.
  std::optional<etatReprise> reprise;
  // Notice case -> count of conflicts, over every rebase of the attempt.
  std::map<std::string, int64_t> avis;
  // NodeIDs whose local version was set aside.
  std::set<uint64_t> ecartes;
  // The last tree proposed for publication on another device's head.
  std::optional<commit::Proposition> proposition;

  // The publication's rebase hook (rebase.cc): plans this device's writes
  // onto the other device's head, or falls back to conflict copies; the
  // writes it gives replace ours, none meaning nothing is left to publish.
  base::Result<commit::Writes> rebaser(const commit::Rebasage& r);
  // rebaser, bound to this session, for the publication context.
  commit::Rebaser bracket();
  // Adds one rebase's counts and set-aside NodeIDs to the attempt's.
  void retenir(const std::map<std::string, int64_t>& comptes, const std::set<uint64_t>& setAside);
  // The publication's proposal hook: keeps a copy.
  std::function<void(const commit::Proposition&)> surProposition() {
    return [this](const commit::Proposition& p) { proposition = p; };
  }
};

}  // namespace velmorfs::volume
