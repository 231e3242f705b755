/*
 * Turns the volume's callbacks into detector events and notice lines, and connects both to one
 * line queue. Local changes reach the detector marked as this device's and without an instant,
 * while other devices' signals go through alerte::Distants.
 */
#include "velmorfsd/alerts.h"

#include <signal.h>

namespace velmorfs::velmorfsd {

using alerte::Origine;

void ObservateurLocal::Conflit(const volume::AvisConflit& avis) {
  // Calling an empty std::function throws, so the check is what lets an observer work without a
  // sink.
  if (avis_) avis_(avis.Ligne());
}

void ObservateurLocal::Cree(uint64_t nodeID, std::string_view nom) { detector_.Cree(nodeID, nom); }

void ObservateurLocal::Distants(const std::vector<volume::SignalDistant>& signaux) {
  alerte::Distants(detector_, signaux);
}

void ObservateurLocal::LectureSeule(const volume::AvisLectureSeule& avis) {
  if (avis_) avis_(avis.Ligne());
}

void ObservateurLocal::Quota(const volume::AvisQuota& avis) {
  if (avis_) avis_(avis.Ligne());
}

void ObservateurLocal::Reecrit(uint64_t nodeID, base::TimePoint createdAt, base::ByteView tete) {
  detector_.ReecritLe(Origine::ThisDevice, alerte::kWithoutInstant, nodeID, createdAt, tete);
}

void ObservateurLocal::Renomme(uint64_t nodeID, std::string_view old, std::string_view fresh) {
  detector_.RenommeLe(Origine::ThisDevice, alerte::kWithoutInstant, nodeID, old, fresh);
}

void ObservateurLocal::Supprime(uint64_t nodeID, std::string_view nom) {
  detector_.SupprimeLe(Origine::ThisDevice, alerte::kWithoutInstant, nodeID, nom);
}

base::Result<Alerts> brancherDetecteur(volume::Volume& v, int output, base::Clock& horloge) {
  ::signal(SIGPIPE, SIG_IGN);
  Alerts a;
  a.lines = std::make_unique<alerte::LineQueue>(output, horloge);
  if (base::Error err = a.lines->Demarrer()) return base::Fail(err);
  // The callbacks below hold this raw pointer. It survives moves of Alerts, because the queue
  // stays on the heap, but not the end of `lines`.
  alerte::LineQueue* lines = a.lines.get();
  a.detector = alerte::Nouveau(alerte::kDaemonThresholds, &horloge,
                               [lines](const alerte::Evenement& e) { lines->Alert(e); });
  a.avis = [lines](std::string ligne) { lines->Notice(std::move(ligne)); };
  // Installed last, because the volume may hand over held notices at once and the sink must be
  // ready for them.
  v.Observer(std::make_shared<ObservateurLocal>(*a.detector, a.avis));
  return a;
}

}  // namespace velmorfs::velmorfsd
