#include "api/status.h"

namespace velmorfs::api {

std::string_view String(ErrorCode code) {
  switch (code) {
    case ErrorCode::Succes:
      return "succes";
    case ErrorCode::OperationInconnue:
      return "operation inconnue";
    case ErrorCode::CadreMalforme:
      return "cadre malforme";
    case ErrorCode::LongueurInvalide:
      return "longueur invalide";
    case ErrorCode::HandleInvalide:
      return "handle invalide";
    case ErrorCode::ArgumentInvalide:
      return "argument invalide";
    case ErrorCode::OperationNonServie:
      return "operation non servie";
    case ErrorCode::ObjetInexistant:
      return "objet inexistant";
    case ErrorCode::ObjetDejaExistant:
      return "objet deja existant";
    case ErrorCode::PasUnRepertoire:
      return "n est pas un repertoire";
    case ErrorCode::EstUnRepertoire:
      return "est un repertoire";
    case ErrorCode::RepertoireNonVide:
      return "repertoire non vide";
    case ErrorCode::NomTropLong:
      return "nom trop long";
    case ErrorCode::NomInvalide:
      return "nom invalide";
    case ErrorCode::AccesRefuse:
      return "acces refuse";
    case ErrorCode::FichierVerrouille:
      return "fichier verrouille";
    case ErrorCode::ViolationDePartage:
      return "violation de partage";
    case ErrorCode::LectureSeule:
      return "volume en lecture seule";
    case ErrorCode::EspaceInsuffisant:
      return "espace insuffisant";
    case ErrorCode::QuotaDepasse:
      return "quota depasse";
    case ErrorCode::FichierTropGrand:
      return "fichier trop grand";
    case ErrorCode::MagasinIndisponible:
      return "magasin indisponible";
    case ErrorCode::ConflitConcurrence:
      return "conflit de concurrence";
    case ErrorCode::VolumeNonMonte:
      return "volume non monte";
    case ErrorCode::ErreurInterne:
      return "erreur interne";
  }
  return "code inconnu";
}

}  // namespace velmorfs::api
