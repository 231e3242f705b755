#pragma once

// How the remote store's answers become errors: each endpoint's own
// statuses first, then the table shared by every endpoint. Internal to the
// store package.

#include "base/error.h"
#include "store/http2.h"

namespace velmorfs::store {

// Every request of the block store protocol.
enum class Endpoint {
  kGetBlock,
  kPutBlock,
  kDeleteBlock,
  kDeleteBlockIfBefore,  // DELETE with X-Velmor-Arrive-Avant
  kBatchGet,
  kBatchPut,
  kReadRef,
  kSwapRef,
  kReadWAL,
  kSwapWAL,
  kDeleteWAL,
  kAcquireLease,
  kRenewLease,
  kReleaseLease,
  kSubscribe,
  kWake,
  kQuota,
  kHistory,
  kBringBack,
  kListLive,
};

// The answer's error for this endpoint; empty for success.
base::Error erreurReponse(Endpoint endpoint, const ResponseHead& head);

// The space refusal of a 507 answer, from its X-Velmor-Plein header.
base::Error erreurPlein(const ResponseHead& head);

}  // namespace velmorfs::store
