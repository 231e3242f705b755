#pragma once

// The daemon's answers on its administration socket: one handler per
// operation over the volume's services and the compaction supervisor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "api/admin.h"
#include "api/admin_records.h"
#include "api/status.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "store/store.h"
#include "velmorfsd/line_writer.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

class suiviCompactage;

// What every handler works with. `ctx` is the daemon's stop context, not
// the connection's; `errors` takes the plain lines of standard error (log
// lines go through base::Log).
struct AdminServices {
  base::Context ctx;
  volume::Volume& volume;
  base::Duration retention{};
  // Runs, state and stops of compactions; none: those operations are not
  // served.
  suiviCompactage* suivi = nullptr;
  LineWriter errors;
  // The daemon's own lines on standard output, outside the notices' queue.
  LineWriter out = [](std::string_view) {};
  // What one versions answer lists at most (the decoder's count), and what
  // one version-readdir answer holds at most: the decoder's count and a
  // frame's payload less the status. Lowered by tests.
  size_t versionsListed = api::kMaxVersions;
  size_t readdirEntries = api::kMaxVersionEntries;
  size_t readdirPayload = 1'048'590;
};

// One answer: the payload and its status.
using AdminReply = std::pair<base::Bytes, api::ErrorCode>;
inline AdminReply adminOk(base::Bytes payload) {
  return {std::move(payload), api::ErrorCode::Success};
}
inline AdminReply adminRefused(api::ErrorCode code) { return {{}, code}; }
// A duration in whole milliseconds, fractions dropped.
inline uint64_t wholeMilliseconds(base::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Routes one request to its handler: the answer's payload and status.
AdminReply servirAdmin(const AdminServices& s, api::AdminOp op, base::ByteView body);

// The quota answer from the last reading and its time (the zero time:
// never read, an all-zero answer).
api::QuotaResponse reponseQuota(base::TimePoint readAt, const store::Quota& q);

}  // namespace velmorfs::velmorfsd
