// Read-only mode, the observer and the notices held while none is installed.

#include "volume/observer.h"

#include <fmt/format.h>

#include "volume/errors.h"
#include "volume/notice_board.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

// Marks the context of a restore: its changes are not reported.
struct cleRestauration {
  // obs() looks only for the presence of a cleRestauration in the context, so this value plays no
  // part in the decision.
  bool marked = true;
};

}  // namespace

std::string AvisLectureSeule::Ligne() const {
  return fmt::format("velmorfsd: avis lecture-seule motif={} le={}", Motif, base::UnixSeconds(Le));
}

std::string AvisConflit::Ligne() const {
  return fmt::format("velmorfsd: avis conflit cas={} nombre={} le={}", Cas, Nombre,
                     base::UnixSeconds(Le));
}

std::string AvisQuota::Ligne() const {
  return fmt::format("velmorfsd: avis quota motif={} cause={} nombre={} le={}", Motif, Cause,
                     Nombre, base::UnixSeconds(Le));
}

// --- Read-only mode ---------------------------------------------------------------

void noticeBoard::passerEnLectureSeule(std::string_view motif, const base::Error& cause) {
  {
    std::scoped_lock lock(muAvis);
    motifLectureSeule = std::string(motif);
  }
  // Set after the motive, so a LectureSeule() call that sees true finds the motive already
  // written.
  lectureSeule_.store(true);
  traceReadOnly(motif, cause);

  AvisLectureSeule avis{std::string(motif), horloge_.Now()};
  std::shared_ptr<Observateur> o;
  {
    // Checked under muAvis: Observer installs its box before taking the
    // lock, so the notice either reaches that observer or waits for it.
    std::scoped_lock lock(muAvis);
    o = observateurPose();
    // The cast of a null pointer is null too, so no observer and an observer without this
    // interface both end here. A notice already held is overwritten.
    if (dynamic_cast<ObservateurLectureSeule*>(o.get()) == nullptr) {
      lectureSeuleGardee = std::move(avis);
      return;
    }
  }
  // Runs after the lock is released; the local shared_ptr keeps the observer alive even if another
  // thread replaces it meanwhile.
  dynamic_cast<ObservateurLectureSeule*>(o.get())->LectureSeule(avis);
}

std::pair<bool, std::string> noticeBoard::LectureSeule() const {
  if (!lectureSeule_.load()) return {false, {}};
  std::scoped_lock lock(muAvis);
  return {true, motifLectureSeule};
}

base::Error noticeBoard::verifierEcriture() const {
  if (lectureSeule_.load()) return ErrReadOnly;
  return {};
}

// --- The observer -----------------------------------------------------------------

void noticeBoard::Observer(std::shared_ptr<Observateur> o) {
  // The store has to come first: with remettreAvis first, a notice held between the two steps
  // would stay held although an observer that takes it is installed. Null only uninstalls and
  // leaves the held notices in place.
  observateur_.store(o);
  if (o != nullptr) remettreAvis(o);
}

std::shared_ptr<Observateur> noticeBoard::observateurPose() const { return observateur_.load(); }

std::shared_ptr<Observateur> noticeBoard::obs(const base::Context& ctx) const {
  if (ctx.Value<cleRestauration>() != nullptr) return nullptr;
  return observateurPose();
}

std::pair<base::Context, std::function<void()>> noticeBoard::debutRestauration(
    const base::Context& ctx) {
  // A counter rather than a flag, so with two overlapping restores restoreInProgress() stays true
  // until both have ended. The returned function subtracts one at each call and uses this board,
  // so call it exactly once, while the board is alive.
  restaurations_.fetch_add(1);
  return {base::WithValue(ctx, cleRestauration{}), [this] { restaurations_.fetch_sub(1); }};
}

void noticeBoard::emettreAvis(const std::map<std::string, int64_t>& comptes, base::TimePoint le) {
  // Walks the fixed list, not the map: a case missing from kConflictCase is skipped without a
  // trace, while a listed case with a count of 0 is still emitted.
  for (const std::string_view caseWord : kConflictCase) {
    auto it = comptes.find(std::string(caseWord));
    if (it == comptes.end()) continue;
    tracerAvis(caseWord, it->second);
    AvisConflit avis{std::string(caseWord), it->second, le};
    std::shared_ptr<Observateur> o;
    {
      std::scoped_lock lock(muAvis);
      o = observateurPose();
      if (dynamic_cast<ObservateurConflit*>(o.get()) == nullptr) {
        if (avisGardes.size() < kMaxKeptNotices) avisGardes.push_back(std::move(avis));
        continue;
      }
    }
    dynamic_cast<ObservateurConflit*>(o.get())->Conflit(avis);
  }
}

void noticeBoard::remettreAvis(const std::shared_ptr<Observateur>& o) {
  if (auto* ls = dynamic_cast<ObservateurLectureSeule*>(o.get())) {
    std::optional<AvisLectureSeule> keptOne;
    {
      std::scoped_lock lock(muAvis);
      // Swapping with an empty optional under the lock takes the notice out, so two observers
      // installed in turn cannot both receive it.
      keptOne.swap(lectureSeuleGardee);
    }
    if (keptOne) ls->LectureSeule(*keptOne);
  }
  if (auto* c = dynamic_cast<ObservateurConflit*>(o.get())) {
    std::vector<AvisConflit> kept;
    {
      std::scoped_lock lock(muAvis);
      kept.swap(avisGardes);
    }
    for (const AvisConflit& a : kept) c->Conflit(a);
  }
}

}  // namespace velmorfs::volume
