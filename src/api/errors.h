#pragma once

#include "base/error.h"

namespace velmorfs::api {

// Frames, the field codec and the records of the Adapter API.
inline const base::Error ErrShortBuffer = base::NewError("api: tampon trop court");
inline const base::Error ErrFrameCap = base::NewError("api: cadre au-dela du plafond");
inline const base::Error ErrReservedZone = base::NewError("api: zone reservee non nulle");
inline const base::Error ErrUnknownOpcode = base::NewError("api: opcode inconnu");
inline const base::Error ErrInvalidHandle = base::NewError("api: handle invalide");
inline const base::Error ErrNameTooLong = base::NewError("api: nom trop long");
inline const base::Error ErrExcessBytes = base::NewError("api: octets excedentaires");

// Administration records.
inline const base::Error ErrMalformedAdminBody =
    base::NewError("api: corps d administration malforme");
inline const base::Error ErrTooManyVersions = base::NewError("api: trop de versions annoncees");
inline const base::Error ErrTooManyEntries = base::NewError("api: trop d entrees annoncees");
// Causes behind texts that carry numbers in their middle: "api: extension
// de %d versions pour %d entrees", "api: %d octets apres l extension des
// versions".
inline const base::Error ErrExtensionVersions = base::NewError("api: extension des versions");

// The handle table has no slot left; it wraps nothing.
inline const base::Error ErrTableSaturated = base::NewError("api: table de handles saturee");

// Listener and sessions; each is the start of a text that goes on with its
// cause (or, for a refused peer, with the two user ids).
inline const base::Error ErrSocketDirectory = base::NewError("api: repertoire de socket");
inline const base::Error ErrSocketExists = base::NewError("api: socket existante");
inline const base::Error ErrListen = base::NewError("api: ecoute");
inline const base::Error ErrPeerIdentity = base::NewError("api: identite du pair");
inline const base::Error ErrRefusedConnection = base::NewError("api: connexion refusee");
inline const base::Error ErrReadHeader = base::NewError("api: lecture d en-tete");
inline const base::Error ErrInvalidFrame = base::NewError("api: cadre invalide");
inline const base::Error ErrReadingBody = base::NewError("api: lecture de corps");
// The system would not start a thread for a request or a session (the
// process's thread limit, or no memory for a stack).
inline const base::Error ErrThreadStartFailed = base::NewError("api: fil impossible a demarrer");

// The administration socket's listener and client call; the transport
// errors of the call go on with their cause.
inline const base::Error ErrHandlerAdminAbsent =
    base::NewError("api: handler d administration absent");
inline const base::Error ErrEmission = base::NewError("api: emission");
inline const base::Error ErrReadingAdminHeader = base::NewError("api: lecture de l en-tete");
inline const base::Error ErrReadingAdminBody = base::NewError("api: lecture du corps");
// Behind "api: reponse de %d octets": an answer length below 2 or past the
// ceiling.
inline const base::Error ErrAdminReplyLength =
    base::NewError("api: longueur de reponse non conforme");
// A daemon closed without answering an operation it may not know, behind
// "api: <operation>: ...".
inline const base::Error ErrEarlierDaemon =
    base::NewError("operation inconnue de ce demon (version anterieure)");

// The test client.
inline const base::Error ErrBrokenClient = base::NewError("api: client: connexion rompue");
inline const base::Error ErrMalformedReply = base::NewError("api: client: reponse malformee");
inline const base::Error ErrNoReply = base::NewError("api: client: pas de reponse");
inline const base::Error ErrUnknownRequest = base::NewError("api: client: requete inconnue");

}  // namespace velmorfs::api
