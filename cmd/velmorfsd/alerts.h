#pragma once

// Notices and alerts on standard output: the observer the daemon installs
// on the volume, and the wiring of the alert detector to the line queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerte/detector.h"
#include "alerte/line_queue.h"
#include "base/clock.h"
#include "volume/observer.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

// Takes one notice line and hands it on without ever waiting.
using NoticeCallback = std::function<void(std::string line)>;

// Changes of this device go to the detector as such, other devices'
// signals at their own time, notices to the sink as their lines. Nothing
// here waits or calls back into the volume, which may call it under its
// write lock.
class ObservateurLocal final : public volume::Observateur,
                               public volume::ObservateurConflit,
                               public volume::ObservateurDistant,
                               public volume::ObservateurLectureSeule,
                               public volume::ObservateurQuota {
 public:
  // `detector` must outlive the observer; an empty sink drops notices.
  ObservateurLocal(alerte::Detecteur& detector, NoticeCallback avis)
      : detector_(detector), avis_(std::move(avis)) {}

  void Conflit(const volume::AvisConflit& avis) override;
  void Cree(uint64_t nodeID, std::string_view nom) override;
  void Distants(const std::vector<volume::SignalDistant>& signaux) override;
  void LectureSeule(const volume::AvisLectureSeule& avis) override;
  void Quota(const volume::AvisQuota& avis) override;
  void Reecrit(uint64_t nodeID, base::TimePoint createdAt, base::ByteView tete) override;
  void Renomme(uint64_t nodeID, std::string_view old, std::string_view fresh) override;
  void Supprime(uint64_t nodeID, std::string_view nom) override;

 private:
  alerte::Detecteur& detector_;
  const NoticeCallback avis_;
};

// The line queue with its writer, the detector and the notice sink.
struct Alerts {
  std::unique_ptr<alerte::LineQueue> lines;
  std::unique_ptr<alerte::Detecteur> detector;
  NoticeCallback avis;
};

// Ignores SIGPIPE from now on (a launcher that stops reading must not end
// the daemon), starts the writer of lines to `output`, builds the detector
// with the daemon's thresholds and installs the observer on the volume,
// which hands over the notices it held. Fails when no thread can be had
// for the writer.
base::Result<Alerts> brancherDetecteur(volume::Volume& v, int output,
                                       base::Clock& horloge = base::SystemClock());

}  // namespace velmorfs::velmorfsd
