/*
 * Answers administration requests about compaction by driving the supervisor in s.suivi. The two
 * operations that start a run share demarrer, and codeDemarrage turns its error into a status; one
 * then waits for the result and reports it, the other answers at once. The state and stop
 * operations use the same supervisor, so they also reach a run that another request started.
 * Without a supervisor, all four operations answer OperationNotServed.
 */
#include "velmorfsd/admin_compaction.h"

#include "base/duration.h"
#include "base/log.h"
#include "velmorfsd/compaction_supervisor.h"
#include "velmorfsd/errors.h"
#include "volume/errors.h"

namespace velmorfs::velmorfsd {

// base::Is also matches a wrapped error, so a caller may add context to these errors without
// changing the status. The null test comes first so that a successful start is neither logged nor
// given an error status.
api::ErrorCode codeDemarrage(const base::Error& err) {
  if (!err) return api::ErrorCode::Success;
  if (base::Is(err, ErrCompactionInProgress)) return api::ErrorCode::ConcurrencyConflict;
  if (base::Is(err, ErrOtherVolumeCompacting)) return api::ErrorCode::LockedFile;
  if (base::Is(err, volume::ErrReadOnly)) return api::ErrorCode::LectureSeule;
  base::Log("compactage non demarre: {}", err);
  return api::ErrorCode::InternalError;
}

namespace {

// A run on request. Once the daemon stops none starts: the stop has
// already stopped the supervisor, and nothing would stop that run.
base::Result<std::shared_ptr<execution>> demarrer(const AdminServices& s, bool force) {
  // The context's error matches none of the cases in codeDemarrage, so a start asked for after the
  // stop is logged and answers InternalError.
  if (base::Error err = s.ctx.Err()) return base::Fail(err);
  return s.suivi->Demarrer("demande", force);
}

}  // namespace

// The run is waited for within the request; it goes on when the
// connection's deadline cuts the answer off.
std::pair<base::Bytes, api::ErrorCode> adminCompact(const AdminServices& s) {
  if (s.suivi == nullptr) return adminRefused(api::ErrorCode::OperationNotServed);
  // The retention only selects the log line here; Demarrer is not given it.
  if (s.retention == base::Duration::zero()) {
    base::Log("compactage demande SANS RETENTION CLIENT — mise au point");
  } else {
    base::Log("compactage demande, retention de {}", base::FormatDuration(s.retention));
  }
  auto run = demarrer(s, false);
  if (!run) return adminRefused(codeDemarrage(run.error()));
  const compaction::CompactionOutcome outcome = s.suivi->Attendre(*run);
  if (outcome.Err || !outcome.Outcome) {
    base::Log("compactage refuse: {}", outcome.Err);
    return adminRefused(api::ErrorCode::InternalError);
  }
  const compaction::ResultatCompactage& r = *outcome.Outcome;
  // The log rounds to the nearest millisecond, the answer keeps whole ones: 1,234,567 us is logged
  // as 1.235s and sent as 1234.
  base::Log("compactage termine — {} supprimes, {} retenus, {} absents, {} echecs, en {}",
            r.Supprimes, r.Retenus, r.Absents, r.Echecs,
            base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(r.Duree)));
  api::CompactResponse a{
      .Deleted = static_cast<uint64_t>(r.Supprimes),
      .Retained = static_cast<uint64_t>(r.Retenus),
      .Missing = static_cast<uint64_t>(r.Absents),
      .Failed = static_cast<uint64_t>(r.Echecs),
      .DurationMs = wholeMilliseconds(r.Duree),
      .OrphansListed = static_cast<uint64_t>(r.OrphelinsListes),
      .Orphans = static_cast<uint64_t>(r.Orphelins),
      .OrphansSpared = static_cast<uint64_t>(r.OrphelinsEpargnes),
      .OrphansMotif = r.OrphelinsMotif,
      .Attente = attenteDe(r),
  };
  return adminOk(a.Marshal());
}

// An empty body or one byte of 0 or 1: whether the orphan sweep is forced.
std::pair<base::Bytes, api::ErrorCode> adminCompactDemarrer(const AdminServices& s,
                                                            base::ByteView body) {
  if (s.suivi == nullptr) return adminRefused(api::ErrorCode::OperationNotServed);
  // Checked before the start, so a body of two bytes or a value of 2 leaves the supervisor
  // untouched.
  if (body.size() > 1 || (body.size() == 1 && body[0] > 1)) {
    return adminRefused(api::ErrorCode::InvalidArgument);
  }
  const bool force = body.size() == 1 && body[0] == 1;
  auto run = demarrer(s, force);
  // adminRefused carries success too: an empty error becomes Success with no payload. The run's
  // own outcome is read through the state operation.
  return adminRefused(codeDemarrage(run ? base::Error{} : run.error()));
}

std::pair<base::Bytes, api::ErrorCode> adminCompactEtat(const AdminServices& s) {
  if (s.suivi == nullptr) return adminRefused(api::ErrorCode::OperationNotServed);
  return adminOk(s.suivi->Etat().Marshal());
}

std::pair<base::Bytes, api::ErrorCode> adminCompactArreter(const AdminServices& s) {
  if (s.suivi == nullptr) return adminRefused(api::ErrorCode::OperationNotServed);
  // The single byte is 1 when a run was stopped and 0 when there was none.
  return adminOk(base::Bytes{static_cast<uint8_t>(s.suivi->Arreter() ? 1 : 0)});
}

}  // namespace velmorfs::velmorfsd
