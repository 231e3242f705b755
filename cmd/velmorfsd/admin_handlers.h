#pragma once

// The daemon's answers on its administration socket: one handler per
// operation over the volume's services. Operations whose service the daemon
// does not offer yet (compaction, restores, reading and comparing versions)
// answer "operation non servie".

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

// What every handler works with. `ctx` is the daemon's stop context, not
// the connection's; `errors` takes the plain lines of standard error (log
// lines go through base::Log).
struct AdminServices {
  base::Context ctx;
  volume::Volume& volume;
  base::Duration retention{};
  LineWriter errors;
};

// Routes one request to its handler: the answer's payload and status.
std::pair<base::Bytes, api::ErrorCode> servirAdmin(const AdminServices& s, api::AdminOp op,
                                                   base::ByteView body);

// The quota answer from the last reading and its time (the zero time:
// never read, an all-zero answer).
api::QuotaResponse reponseQuota(base::TimePoint readAt, const store::Quota& q);

}  // namespace velmorfs::velmorfsd
