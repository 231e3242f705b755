#pragma once

#include "base/error.h"

namespace velmorfs::api {

// Frames, the field codec and the records of the Adapter API.
inline const base::Error ErrTamponCourt = base::NewError("api: tampon trop court");
inline const base::Error ErrCadrePlafond = base::NewError("api: cadre au-dela du plafond");
inline const base::Error ErrZoneReservee = base::NewError("api: zone reservee non nulle");
inline const base::Error ErrOpcodeInconnu = base::NewError("api: opcode inconnu");
inline const base::Error ErrHandleInvalide = base::NewError("api: handle invalide");
inline const base::Error ErrNomTropLong = base::NewError("api: nom trop long");
inline const base::Error ErrOctetsExcedentaires = base::NewError("api: octets excedentaires");

// Administration records.
inline const base::Error ErrCorpsAdminMalforme =
    base::NewError("api: corps d administration malforme");
inline const base::Error ErrTropDeVersions = base::NewError("api: trop de versions annoncees");
inline const base::Error ErrTropDEntrees = base::NewError("api: trop d entrees annoncees");
// Causes behind texts that carry numbers in their middle: "api: extension
// de %d versions pour %d entrees", "api: %d octets apres l extension des
// versions".
inline const base::Error ErrExtensionVersions = base::NewError("api: extension des versions");

// The handle table has no slot left; it wraps nothing.
inline const base::Error ErrTableSaturee = base::NewError("api: table de handles saturee");

// Listener and sessions; each is the start of a text that goes on with its
// cause (or, for a refused peer, with the two user ids).
inline const base::Error ErrRepertoireSocket = base::NewError("api: repertoire de socket");
inline const base::Error ErrSocketExistante = base::NewError("api: socket existante");
inline const base::Error ErrEcoute = base::NewError("api: ecoute");
inline const base::Error ErrIdentitePair = base::NewError("api: identite du pair");
inline const base::Error ErrConnexionRefusee = base::NewError("api: connexion refusee");
inline const base::Error ErrLectureEnTete = base::NewError("api: lecture d en-tete");
inline const base::Error ErrCadreInvalide = base::NewError("api: cadre invalide");
inline const base::Error ErrLectureCorps = base::NewError("api: lecture de corps");
// The system would not start a thread for a request or a session (the
// process's thread limit, or no memory for a stack).
inline const base::Error ErrFilImpossible = base::NewError("api: fil impossible a demarrer");

// The administration socket's listener and client call; the transport
// errors of the call go on with their cause.
inline const base::Error ErrHandlerAdminAbsent =
    base::NewError("api: handler d administration absent");
inline const base::Error ErrEmission = base::NewError("api: emission");
inline const base::Error ErrLectureEnTeteAdmin = base::NewError("api: lecture de l en-tete");
inline const base::Error ErrLectureCorpsAdmin = base::NewError("api: lecture du corps");
// Behind "api: reponse de %d octets": an answer length below 2 or past the
// ceiling.
inline const base::Error ErrLongueurReponseAdmin =
    base::NewError("api: longueur de reponse non conforme");
// A daemon closed without answering an operation it may not know, behind
// "api: <operation>: ...".
inline const base::Error ErrDemonAnterieur =
    base::NewError("operation inconnue de ce demon (version anterieure)");

// The test client.
inline const base::Error ErrClientRompu = base::NewError("api: client: connexion rompue");
inline const base::Error ErrReponseMalformee = base::NewError("api: client: reponse malformee");
inline const base::Error ErrSansReponse = base::NewError("api: client: pas de reponse");
inline const base::Error ErrRequeteInconnue = base::NewError("api: client: requete inconnue");

}  // namespace velmorfs::api
