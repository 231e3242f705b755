#include "store/statuses.h"

#include "store/errors.h"

namespace velmorfs::store {
namespace {

// An endpoint's own answer to one status: success (both null), a fixed
// error, or a new error of this text each time.
struct ownStatus {
  Endpoint endpoint;
  long status;
  const base::Error* fixed;
  const char* fresh;
};

// Tested before the shared table.
const ownStatus kOwnStatuses[] = {
    {Endpoint::kDeleteBlock, 403, &ErrBlocRetenu, nullptr},
    {Endpoint::kDeleteBlockIfBefore, 400, nullptr, "store: suppression conditionnelle refusee"},
    {Endpoint::kDeleteBlockIfBefore, 401, &ErrRefuseAuPoste, nullptr},
    {Endpoint::kDeleteBlockIfBefore, 403, &ErrRefuseAuPoste, nullptr},
    {Endpoint::kDeleteBlockIfBefore, 409, &ErrBlocArriveDepuis, nullptr},
    {Endpoint::kReadRef, 404, &ErrReferenceIntrouvable, nullptr},
    {Endpoint::kReadWAL, 404, &ErrReferenceIntrouvable, nullptr},
    {Endpoint::kSwapWAL, 409, &ErrSequenceDepassee, nullptr},
    {Endpoint::kDeleteWAL, 404, nullptr, nullptr},
    {Endpoint::kAcquireLease, 409, &ErrBailDetenu, nullptr},
    {Endpoint::kAcquireLease, 429, &ErrTropDeBaux, nullptr},
    {Endpoint::kRenewLease, 404, &ErrBailPerdu, nullptr},
    {Endpoint::kReleaseLease, 404, nullptr, nullptr},
    {Endpoint::kBringBack, 401, &ErrRefuseAuPoste, nullptr},
    {Endpoint::kBringBack, 403, &ErrRefuseAuPoste, nullptr},
    {Endpoint::kListLive, 401, &ErrRefuseAuPoste, nullptr},
    {Endpoint::kListLive, 403, &ErrRefuseAuPoste, nullptr},
    {Endpoint::kListLive, 404, &ErrBlocsVifsNonServie, nullptr},
    {Endpoint::kListLive, 405, &ErrBlocsVifsNonServie, nullptr},
};

// The shared table.
const ownStatus kSharedStatuses[] = {
    {Endpoint{}, 200, nullptr, nullptr},
    {Endpoint{}, 201, nullptr, nullptr},
    {Endpoint{}, 204, nullptr, nullptr},
    {Endpoint{}, 400, nullptr, "store: requete refusee"},
    {Endpoint{}, 403, nullptr, "store: autorisation refusee"},
    {Endpoint{}, 404, &ErrBlocIntrouvable, nullptr},
    {Endpoint{}, 409, &ErrSequenceDepassee, nullptr},
    {Endpoint{}, 429, &ErrDebitPlafonne, nullptr},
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
  if (cause == nullptr || cause->empty()) return ErrQuotaDepasse;
  if (*cause == "magasin") return base::Errorf("{} (cause {})", ErrMagasinPlein, *cause);
  return base::Errorf("{} (cause {})", ErrQuotaDepasse,
                      base::Quote(std::string_view(*cause).substr(0, kCauseShown)));
}

base::Error erreurReponse(Endpoint endpoint, const ResponseHead& head) {
  const long status = head.Status;
  // Only 200 opens the event stream; another success brings no stream.
  if (endpoint == Endpoint::kSubscribe && status != 200 && status / 100 == 2) {
    return base::Errorf("store: code inattendu {}", status);
  }
  for (const ownStatus& s : kOwnStatuses) {
    if (s.endpoint == endpoint && s.status == status) return outcome(s);
  }
  if (status == 507) return erreurPlein(head);
  for (const ownStatus& s : kSharedStatuses) {
    if (s.status == status) return outcome(s);
  }
  return base::Errorf("store: code inattendu {}", status);
}

}  // namespace velmorfs::store
