/*
 * Turns the status of a store answer into an error, where an empty error means success.
 * erreurReponse looks for a row matching both endpoint and status, then hands a 507 to
 * erreurPlein, then tries the rows matched by status alone, and reports whatever is left as an
 * unexpected code. The tables are constant and nothing is kept between calls, so the result
 * depends only on the endpoint and the head.
 */
#include "store/statuses.h"

#include "store/errors.h"

namespace velmorfs::store {
namespace {

// An endpoint's own answer to one status: success (both null), a fixed
// error, or a new error of this text each time.
struct ownStatus {
  Endpoint endpoint;
  long status;
  // An address rather than a copy: the error is read when outcome runs, so building the table does
  // not need that object to be initialised first.
  const base::Error* fixed;
  const char* fresh;
};

// Tested before the shared table.
const ownStatus kOwnStatuses[] = {
    {Endpoint::kDeleteBlock, 403, &ErrHeldBlock, nullptr},
    {Endpoint::kDeleteBlockIfBefore, 400, nullptr, "store: suppression conditionnelle refusee"},
    {Endpoint::kDeleteBlockIfBefore, 401, &ErrRefusedForDevice, nullptr},
    {Endpoint::kDeleteBlockIfBefore, 403, &ErrRefusedForDevice, nullptr},
    {Endpoint::kDeleteBlockIfBefore, 409, &ErrBlockArrivedSince, nullptr},
    {Endpoint::kReadRef, 404, &ErrReferenceNotFound, nullptr},
    {Endpoint::kReadWAL, 404, &ErrReferenceNotFound, nullptr},
    {Endpoint::kSwapWAL, 409, &ErrSequenceExceeded, nullptr},
    {Endpoint::kDeleteWAL, 404, nullptr, nullptr},
    {Endpoint::kAcquireLease, 409, &ErrLeaseHeld, nullptr},
    {Endpoint::kAcquireLease, 429, &ErrTooManyLeases, nullptr},
    {Endpoint::kRenewLease, 404, &ErrLeaseLost, nullptr},
    {Endpoint::kReleaseLease, 404, nullptr, nullptr},
    {Endpoint::kBringBack, 401, &ErrRefusedForDevice, nullptr},
    {Endpoint::kBringBack, 403, &ErrRefusedForDevice, nullptr},
    {Endpoint::kListLive, 401, &ErrRefusedForDevice, nullptr},
    {Endpoint::kListLive, 403, &ErrRefusedForDevice, nullptr},
    {Endpoint::kListLive, 404, &ErrLiveBlocksNotServed, nullptr},
    {Endpoint::kListLive, 405, &ErrLiveBlocksNotServed, nullptr},
};

// The shared table.
const ownStatus kSharedStatuses[] = {
    {Endpoint{}, 200, nullptr, nullptr},
    {Endpoint{}, 201, nullptr, nullptr},
    {Endpoint{}, 204, nullptr, nullptr},
    {Endpoint{}, 400, nullptr, "store: requete refusee"},
    {Endpoint{}, 403, nullptr, "store: autorisation refusee"},
    {Endpoint{}, 404, &ErrBlockNotFound, nullptr},
    {Endpoint{}, 409, &ErrSequenceExceeded, nullptr},
    {Endpoint{}, 429, &ErrRateCapped, nullptr},
};

base::Error outcome(const ownStatus& s) {
  if (s.fixed != nullptr) return *s.fixed;
  if (s.fresh != nullptr) return base::NewError(s.fresh);
  return {};
}

// How many bytes of an unknown space-refusal cause are shown.
constexpr size_t kCauseShown = 16;

}  // namespace

base::Error erreurPlein(const ResponseHead& head) {
  const std::string* cause = head.Find("x-velmor-plein");
  if (cause == nullptr || cause->empty()) return ErrQuotaExceeded;
  if (*cause == "magasin") return base::Errorf("{} (cause {})", ErrStoreFull, *cause);
  // The cut comes before the quoting, so a 40-byte cause contributes its first 16 bytes and a
  // shorter one is shown whole.
  return base::Errorf("{} (cause {})", ErrQuotaExceeded,
                      base::Quote(std::string_view(*cause).substr(0, kCauseShown)));
}

base::Error erreurReponse(Endpoint endpoint, const ResponseHead& head) {
  const long status = head.Status;
  // Only 200 opens the event stream; another success brings no stream.
  if (endpoint == Endpoint::kSubscribe && status != 200 && status / 100 == 2) {
    // Without this exit a 204 would match the shared table and pass for an opened stream.
    return base::Errorf("store: code inattendu {}", status);
  }
  // A match here hides the shared row: 404 is success for kDeleteWAL, but ErrBlockNotFound for
  // kGetBlock, which has no row of its own.
  for (const ownStatus& s : kOwnStatuses) {
    if (s.endpoint == endpoint && s.status == status) return outcome(s);
  }
  if (status == 507) return erreurPlein(head);
  // Endpoint{} in these rows has the same value as kGetBlock, so the endpoint must stay out of
  // this comparison.
  for (const ownStatus& s : kSharedStatuses) {
    if (s.status == status) return outcome(s);
  }
  // Reached, for example, by a 401 on kReadRef, which neither table lists.
  return base::Errorf("store: code inattendu {}", status);
}

}  // namespace velmorfs::store
