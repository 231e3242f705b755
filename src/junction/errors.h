/*
 * Names the failures of the key channel as shared constants. Being inline, each is one object
 * across all the source files that include it. Code returns them bare or puts them first in an
 * Errorf message with the detail after, and VeillerCanal looks for one with base::Is.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::junction {

// Session and handshake.
inline const base::Error ErrNoSecret =
    base::NewError("junction: aucun secret de session (FS-JA, D-JA-5)");
inline const base::Error ErrSessionLength =
    base::NewError("junction: remise de session de longueur invalide");
// Client::Dial returns it for a null `nonces` pointer, before any connection is made.
inline const base::Error ErrSourceNonces = base::NewError("junction: source de nonces absente");
inline const base::Error ErrHandshake = base::NewError("junction: poignee de main en echec");
inline const base::Error ErrApplicationProof =
    base::NewError("junction: l application n a pas prouve son identite");

// Sealed frames.
inline const base::Error ErrOutOfBounds = base::NewError("junction: trame scellee hors bornes");
inline const base::Error ErrFrameCap = base::NewError("junction: plafond de trames atteint");
inline const base::Error ErrUnreadable = base::NewError("junction: trame scellee illisible");

// Messages and the client.
inline const base::Error ErrShortBuffer = base::NewError("junction: tampon trop court");
inline const base::Error ErrBeyondCap = base::NewError("junction: cadre au-dela du plafond");
inline const base::Error ErrUnknownOperation = base::NewError("junction: operation inconnue");
inline const base::Error ErrReservedZone = base::NewError("junction: zone reservee non nulle");
// Both ends use it when a frame's body is not as long as its header announces.
inline const base::Error ErrInvalidLength = base::NewError("junction: longueur invalide");
// Returned bare once the client is closed, and with its cause by the exchange that broke the
// channel; VeillerCanal tells the two apart by the causes.
inline const base::Error ErrBrokenChannel = base::NewError("junction: canal rompu");
// Stands for an answer with an empty body to a key request.
inline const base::Error ErrRequestRefused = base::NewError("junction: demande refusee");
inline const base::Error ErrPadding = base::NewError("junction: remplissage non nul");

// The key application's half of the channel.
inline const base::Error ErrUnknownMagic = base::NewError("junction: magie de canal inconnue");
inline const base::Error ErrUnknownSession = base::NewError("junction: session inconnue");
inline const base::Error ErrDaemonProof =
    base::NewError("junction: le demon n a pas prouve son identite");
inline const base::Error ErrUnexpectedMessage =
    base::NewError("junction: message inattendu de la part du demon");

}  // namespace velmorfs::junction
