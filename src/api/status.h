#pragma once

// The status that begins every answer body: 32 bits on the adapter socket,
// its low 16 bits on the administration socket.

#include <cstdint>
#include <string_view>

namespace velmorfs::api {

enum class ErrorCode : uint32_t {
  Succes = 0,
  OperationInconnue = 1,
  CadreMalforme = 2,
  LongueurInvalide = 3,
  HandleInvalide = 4,
  ArgumentInvalide = 5,
  OperationNonServie = 6,
  ObjetInexistant = 16,
  ObjetDejaExistant = 17,
  PasUnRepertoire = 18,
  EstUnRepertoire = 19,
  RepertoireNonVide = 20,
  NomTropLong = 21,
  NomInvalide = 22,
  AccesRefuse = 32,
  FichierVerrouille = 33,
  ViolationDePartage = 34,
  LectureSeule = 35,
  EspaceInsuffisant = 48,
  QuotaDepasse = 49,
  FichierTropGrand = 50,
  MagasinIndisponible = 64,
  ConflitConcurrence = 65,
  VolumeNonMonte = 66,
  ErreurInterne = 255,
};

// The code's text; "code inconnu" for a value without one.
std::string_view String(ErrorCode code);

}  // namespace velmorfs::api
