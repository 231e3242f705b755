/*
 * Defines the shared error values of the store code, each an object that a caller can test for by
 * identity with base::Is rather than by matching the message. They range from refusals of a store
 * operation to failures the remote client finds in its own arguments, in a reply or in the
 * connection. The HTTP/2 transport, for one, puts ErrNotHTTP2 inside a longer message. Being
 * inline, each constant is one object in the whole program, however many sources include the
 * header.
 */
#pragma once

#include "base/error.h"

namespace velmorfs::store {

inline const base::Error ErrBlockNotFound = base::NewError("store: bloc introuvable");
inline const base::Error ErrHeldBlock =
    base::NewError("store: bloc retenu par la politique de retention");
// The text gives the outcome with the cause: the block arrived after the listing, so it was not
// deleted.
inline const base::Error ErrBlockArrivedSince =
    base::NewError("store: bloc arrive depuis la liste, non supprime");
// Here the list itself was not served; ErrNoTime, ErrUnreadableAddress and ErrUnreadableSuite
// concern the content of a list.
inline const base::Error ErrLiveBlocksNotServed =
    base::NewError("store: liste des blocs vifs non servie");
inline const base::Error ErrRefusedForDevice =
    base::NewError("store: operation refusee a ce poste");
inline const base::Error ErrRateCapped = base::NewError("store: debit plafonne");
// The two space refusals.
inline const base::Error ErrQuotaExceeded = base::NewError("store: quota depasse");
inline const base::Error ErrStoreFull = base::NewError("store: magasin plein");
inline const base::Error ErrSequenceExceeded = base::NewError("store: sequence depassee");
inline const base::Error ErrReferenceNotFound = base::NewError("store: reference introuvable");
inline const base::Error ErrLeaseHeld = base::NewError("store: bail detenu par un autre");
inline const base::Error ErrTooManyLeases = base::NewError("store: trop de baux detenus");
inline const base::Error ErrLeaseLost = base::NewError("store: bail perdu");
inline const base::Error ErrNotSupported =
    base::NewError("store: operation non prise en charge par ce magasin");
inline const base::Error ErrStoreClosed = base::NewError("store: magasin ferme");
// The address disagrees with the content, whereas ErrAddressLength speaks of its length alone.
inline const base::Error ErrContentAddress =
    base::NewError("store: adresse non conforme au contenu");
inline const base::Error ErrBlockSize = base::NewError("store: taille de bloc non conforme");
inline const base::Error ErrAddressLength =
    base::NewError("store: longueur d adresse non conforme");
inline const base::Error ErrBufferTooSmall = base::NewError("store: tampon trop petit");

// The remote client's own.
inline const base::Error ErrEmptyBaseURL = base::NewError("store: BaseURL vide");
inline const base::Error ErrAuthorizerAbsent = base::NewError("store: Authorizer absent");
// Raised at two points of the transport: onPrereq stops a TLS exchange before the request is sent
// when ALPN did not give "h2", and Do checks the version used once an exchange has succeeded,
// which also covers cleartext, where onPrereq is not installed.
inline const base::Error ErrNotHTTP2 = base::NewError("store: HTTP/2 non negocie avec le magasin");
// A body that ended before the bytes it had to hold.
inline const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
// The figure is plain text tied to no constant, so a changed limit has to be changed here by hand.
inline const base::Error ErrBodyLonger = base::NewError("store: corps plus long que 65577 octets");
inline const base::Error ErrBlockNotRequested =
    base::NewError("store: bloc non demande dans la reponse");
// Concerns the number of parts, where ErrBlockNotRequested concerns which block came.
inline const base::Error ErrTooManyParts =
    base::NewError("store: plus de parties que d adresses demandees");
inline const base::Error ErrEmptyIdentifier =
    base::NewError("store: identifiant de reference vide");
inline const base::Error ErrEmptyContainerOrPseudonym =
    base::NewError("store: conteneur ou pseudonyme vide");
inline const base::Error ErrEmptyJournalAddress = base::NewError("store: adresse de journal vide");
inline const base::Error ErrEmptyToken = base::NewError("store: jeton de bail vide");
// A lease handle that is not one plain path segment of URL-unreserved
// characters.
inline const base::Error ErrNonconformingHandle =
    base::NewError("store: poignee de bail non conforme");
inline const base::Error ErrEmptyContainer = base::NewError("store: conteneur vide");
inline const base::Error ErrStartInstant = base::NewError("store: instant de depart invalide");
inline const base::Error ErrInstantSuppression =
    base::NewError("store: instant de suppression invalide");
inline const base::Error ErrNoTime =
    base::NewError("store: liste des blocs vifs sans heure du magasin");
inline const base::Error ErrUnreadableAddress =
    base::NewError("store: adresse illisible dans la liste des blocs vifs");
inline const base::Error ErrUnreadableSuite =
    base::NewError("store: suite illisible dans la liste des blocs vifs");
// An answer read through a size limit that it passed.
inline const base::Error ErrReplyTooLong = base::NewError("store: reponse trop longue");
inline const base::Error ErrStreamNotConfirmed =
    base::NewError("store: le flux n a pas confirme l abonnement");

}  // namespace velmorfs::store
