#pragma once

// Read-only mode, the installed observer and the notices held while no
// observer takes them (bodies in observer.cc). A notice is handed to the
// observer outside muAvis; one with nowhere to go waits here for the next
// observer installed.
//
// muAvis is a leaf: never held while the observer is called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "volume/observer.h"

namespace velmorfs::volume {

class noticeBoard {
 public:
  explicit noticeBoard(base::Clock& horloge) : horloge_(horloge) {}
  noticeBoard(const noticeBoard&) = delete;
  noticeBoard& operator=(const noticeBoard&) = delete;

  // Volume::LectureSeule and Volume::Observer.
  std::pair<bool, std::string> LectureSeule() const;
  void Observer(std::shared_ptr<Observateur> o);

  void passerEnLectureSeule(std::string_view motif, const base::Error& cause);
  // The read-only refusal, or none.
  base::Error verifierEcriture() const;
  std::shared_ptr<Observateur> observateurPose() const;
  // The observer for file events: none under a restore's context.
  std::shared_ptr<Observateur> obs(const base::Context& ctx) const;
  // Counts one restore under way and marks the context; the function
  // returned ends it.
  std::pair<base::Context, std::function<void()>> debutRestauration(const base::Context& ctx);
  // Whether a restore is under way.
  bool restoreInProgress() const { return restaurations_.load() > 0; }
  // Emits the conflict notices of one publication, in the cases' fixed
  // order, holding them while no observer takes them.
  void emettreAvis(const std::map<std::string, int64_t>& comptes, base::TimePoint le);

 private:
  void remettreAvis(const std::shared_ptr<Observateur>& o);

  base::Clock& horloge_;
  // Read-only mode: the motive is written (under muAvis) before the flag.
  std::atomic<bool> lectureSeule_{false};
  // The installed observer, null when none.
  std::atomic<std::shared_ptr<Observateur>> observateur_;
  std::atomic<int32_t> restaurations_{0};
  mutable std::mutex muAvis;  // leaf: guards the three fields below
  std::string motifLectureSeule VELMORFS_GUARDED_BY(muAvis);
  std::vector<AvisConflit> avisGardes VELMORFS_GUARDED_BY(muAvis);  // at most kMaxKeptNotices
  std::optional<AvisLectureSeule> lectureSeuleGardee VELMORFS_GUARDED_BY(muAvis);  // only the last
};

}  // namespace velmorfs::volume
