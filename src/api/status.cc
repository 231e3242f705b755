/*
 * Maps a status code to a short French phrase through one switch that keeps no state. The phrases
 * are plain ASCII, without accents or apostrophes, so their bytes are the same in ASCII and UTF-8.
 */
#include "api/status.h"

namespace velmorfs::api {

// The view points into a string literal, which lives as long as the program: a caller may keep it
// and has nothing to free.
std::string_view String(ErrorCode code) {
  switch (code) {
    case ErrorCode::Success:
      return "succes";
    case ErrorCode::UnknownOperation:
      return "operation inconnue";
    case ErrorCode::MalformedFrame:
      return "cadre malforme";
    case ErrorCode::InvalidLength:
      return "longueur invalide";
    case ErrorCode::InvalidHandle:
      return "handle invalide";
    case ErrorCode::InvalidArgument:
      return "argument invalide";
    case ErrorCode::OperationNotServed:
      return "operation non servie";
    case ErrorCode::ObjectNotFound:
      return "objet inexistant";
    case ErrorCode::ObjectExists:
      return "objet deja existant";
    case ErrorCode::NotADirectory:
      return "n est pas un repertoire";
    case ErrorCode::IsADirectory:
      return "est un repertoire";
    case ErrorCode::DirectoryNotEmpty:
      return "repertoire non vide";
    case ErrorCode::NameTooLong:
      return "nom trop long";
    case ErrorCode::InvalidName:
      return "nom invalide";
    case ErrorCode::AccessDenied:
      return "acces refuse";
    case ErrorCode::LockedFile:
      return "fichier verrouille";
    case ErrorCode::SharingViolation:
      return "violation de partage";
    case ErrorCode::LectureSeule:
      return "volume en lecture seule";
    case ErrorCode::InsufficientSpace:
      return "espace insuffisant";
    case ErrorCode::QuotaExceeded:
      return "quota depasse";
    case ErrorCode::FileTooLarge:
      return "fichier trop grand";
    case ErrorCode::UnavailableStore:
      return "magasin indisponible";
    case ErrorCode::ConcurrencyConflict:
      return "conflit de concurrence";
    case ErrorCode::VolumeNotMounted:
      return "volume non monte";
    case ErrorCode::InternalError:
      return "erreur interne";
  }
  // The switch has no default, so a compiler that checks enum switches can warn about a code added
  // without a text. A number cast to ErrorCode may still match no case, such as 7 or 15, and ends
  // up here.
  return "code inconnu";
}

}  // namespace velmorfs::api
