#pragma once

// The analysis of other devices' publications for the observer's alert
// detector: when the head moves over versions this device did not publish,
// one worker walks the chain of superblocks concerned, compares each one's
// inode table with its predecessor's and hands the rewrites, deletions and
// renames it finds (or one mass change) to the observer, when the observer
// takes remote signals. Requests that arrive during a run coalesce.
//
// distantMu is a leaf: never held during a read or a call to the observer.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "commit/superblock.h"
#include "volume/observer.h"
#include "volume/published_trees.h"

namespace velmorfs::volume {

class remoteAnalysis {
 public:
  // The installed observer, null when none.
  using observers = std::function<std::shared_ptr<Observateur>()>;

  // One publication changing more existing nodes is one mass change.
  static constexpr size_t kChangesMax = 20'000;
  // Own publications remembered.
  static constexpr size_t kMesPublicationsMax = 1'024;
  static constexpr base::Duration kAnalysisDuration = std::chrono::seconds(60);

  remoteAnalysis(PublishedTrees trees, observers observateur);
  // Stops.
  ~remoteAnalysis();
  remoteAnalysis(const remoteAnalysis&) = delete;
  remoteAnalysis& operator=(const remoteAnalysis&) = delete;

  // Queues the analysis of the publications from the head `depuis` to the
  // head `jusqua`; nothing when the observer takes no remote signals.
  // Never waits for an analysis.
  void planifierAnalyse(base::ByteView depuis, base::ByteView jusqua);
  // A superblock this device published (or tried to): never analysed.
  void noterMaPublication(base::ByteView adresse);
  // No request is queued from now on, a running analysis stops at its next
  // step (its reads are cancelled) and delivers nothing more; waits for the
  // worker. Safe to call twice.
  void arreter();
  // Returns once no analysis runs or waits (tests: a run's signals are all
  // delivered; nothing is cancelled).
  void waitIdle();

 private:
  struct travailDistant {
    base::Bytes depuis;
    base::Bytes jusqua;
  };
  struct publication {
    base::Bytes addr;
    commit::Superblock sb;
  };
  struct signaux {
    std::vector<SignalDistant> list;
    base::Error err;  // what ended the computation early, with the signals so far
  };

  // The observer's remote side, kept alive by `o`; null when none.
  ObservateurDistant* remote(std::shared_ptr<Observateur>& o) const;
  bool estMaPublication(base::ByteView adresse);
  void work(travailDistant t);
  // The superblocks from `jusqua` back towards `depuis`, oldest first.
  base::Result<std::vector<publication>> chaine(const base::Context& ctx, base::ByteView depuis,
                                                base::ByteView jusqua);
  void analyserPublications(const travailDistant& t);
  signaux signauxPublication(const base::Context& ctx, const commit::Superblock& p,
                             const commit::Superblock& s);

  const PublishedTrees trees_;
  const observers observateur_;
  // Read without distantMu by the running analysis, which stops at its
  // next step once it is set.
  std::atomic<bool> ferme_{false};
  // Every run's context derives from it; arreter cancels it, so a run that
  // waits on the store ends at once.
  base::Context life_;
  base::CancelFunc lifeEnd_;

  std::mutex distantMu;  // leaf: guards the four fields below
  bool distantEnCours VELMORFS_GUARDED_BY(distantMu) = false;
  std::optional<travailDistant> distantSuivant VELMORFS_GUARDED_BY(distantMu);
  std::set<base::Bytes> mesPublications VELMORFS_GUARDED_BY(distantMu);
  std::deque<base::Bytes> mesPublicationsOrdre VELMORFS_GUARDED_BY(distantMu);  // oldest first
  std::condition_variable idle_;  // signalled when distantEnCours is cleared

  base::TaskGroup worker_;  // last: joined first
};

}  // namespace velmorfs::volume
