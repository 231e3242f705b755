#include "velmorfsd/alerts.h"

#include <signal.h>

namespace velmorfs::velmorfsd {

using alerte::Origine;

void ObservateurLocal::Conflit(const volume::AvisConflit& avis) {
  if (avis_) avis_(avis.Ligne());
}

void ObservateurLocal::Cree(uint64_t nodeID, std::string_view nom) { detecteur_.Cree(nodeID, nom); }

void ObservateurLocal::Distants(const std::vector<volume::SignalDistant>& signaux) {
  alerte::Distants(detecteur_, signaux);
}

void ObservateurLocal::LectureSeule(const volume::AvisLectureSeule& avis) {
  if (avis_) avis_(avis.Ligne());
}

void ObservateurLocal::Quota(const volume::AvisQuota& avis) {
  if (avis_) avis_(avis.Ligne());
}

void ObservateurLocal::Reecrit(uint64_t nodeID, base::TimePoint creeLe, base::ByteView tete) {
  detecteur_.ReecritLe(Origine::ThisDevice, alerte::kWithoutInstant, nodeID, creeLe, tete);
}

void ObservateurLocal::Renomme(uint64_t nodeID, std::string_view ancien, std::string_view nouveau) {
  detecteur_.RenommeLe(Origine::ThisDevice, alerte::kWithoutInstant, nodeID, ancien, nouveau);
}

void ObservateurLocal::Supprime(uint64_t nodeID, std::string_view nom) {
  detecteur_.SupprimeLe(Origine::ThisDevice, alerte::kWithoutInstant, nodeID, nom);
}

base::Result<Alertes> brancherDetecteur(volume::Volume& v, int output, base::Clock& horloge) {
  ::signal(SIGPIPE, SIG_IGN);
  Alertes a;
  a.lines = std::make_unique<alerte::LineQueue>(output, horloge);
  if (base::Error err = a.lines->Demarrer()) return base::Fail(err);
  alerte::LineQueue* lines = a.lines.get();
  a.detecteur = alerte::Nouveau(alerte::kDaemonThresholds, &horloge,
                                [lines](const alerte::Evenement& e) { lines->Alerte(e); });
  a.avis = [lines](std::string ligne) { lines->Avis(std::move(ligne)); };
  v.Observer(std::make_shared<ObservateurLocal>(*a.detecteur, a.avis));
  return a;
}

}  // namespace velmorfs::velmorfsd
