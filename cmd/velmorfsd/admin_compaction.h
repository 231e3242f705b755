#pragma once

// The administration operations over the compaction supervisor: a run
// waited for, a run started, the state, and the stop of a run.

#include <utility>

#include "api/status.h"
#include "base/bytes.h"
#include "base/error.h"
#include "velmorfsd/admin_handlers.h"

namespace velmorfs::velmorfsd {

// The status of a refused start: 65 while this volume compacts, 33 while
// another volume of the user does, 35 on a read-only volume; any other
// error is logged and answers 255.
api::ErrorCode codeDemarrage(const base::Error& err);

std::pair<base::Bytes, api::ErrorCode> adminCompact(const AdminServices& s);
std::pair<base::Bytes, api::ErrorCode> adminCompactDemarrer(const AdminServices& s,
                                                            base::ByteView body);
std::pair<base::Bytes, api::ErrorCode> adminCompactEtat(const AdminServices& s);
std::pair<base::Bytes, api::ErrorCode> adminCompactArreter(const AdminServices& s);

}  // namespace velmorfs::velmorfsd
