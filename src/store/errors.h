#pragma once

#include "base/error.h"

namespace velmorfs::store {

inline const base::Error ErrBlocIntrouvable = base::NewError("store: bloc introuvable");
inline const base::Error ErrBlocRetenu =
    base::NewError("store: bloc retenu par la politique de retention");
inline const base::Error ErrBlocArriveDepuis =
    base::NewError("store: bloc arrive depuis la liste, non supprime");
inline const base::Error ErrBlocsVifsNonServie =
    base::NewError("store: liste des blocs vifs non servie");
inline const base::Error ErrRefuseAuPoste = base::NewError("store: operation refusee a ce poste");
inline const base::Error ErrDebitPlafonne = base::NewError("store: debit plafonne");
// The two space refusals.
inline const base::Error ErrQuotaDepasse = base::NewError("store: quota depasse");
inline const base::Error ErrMagasinPlein = base::NewError("store: magasin plein");
inline const base::Error ErrSequenceDepassee = base::NewError("store: sequence depassee");
inline const base::Error ErrReferenceIntrouvable = base::NewError("store: reference introuvable");
inline const base::Error ErrBailDetenu = base::NewError("store: bail detenu par un autre");
inline const base::Error ErrTropDeBaux = base::NewError("store: trop de baux detenus");
inline const base::Error ErrBailPerdu = base::NewError("store: bail perdu");
inline const base::Error ErrNonPrisEnCharge =
    base::NewError("store: operation non prise en charge par ce magasin");
inline const base::Error ErrMagasinFerme = base::NewError("store: magasin ferme");
inline const base::Error ErrAdresseContenu =
    base::NewError("store: adresse non conforme au contenu");
inline const base::Error ErrTailleBloc = base::NewError("store: taille de bloc non conforme");
inline const base::Error ErrLongueurAdresse =
    base::NewError("store: longueur d adresse non conforme");
inline const base::Error ErrTamponTropPetit = base::NewError("store: tampon trop petit");

// The remote client's own.
inline const base::Error ErrBaseURLVide = base::NewError("store: BaseURL vide");
inline const base::Error ErrAuthorizerAbsent = base::NewError("store: Authorizer absent");
inline const base::Error ErrPasHTTP2 = base::NewError("store: HTTP/2 non negocie avec le magasin");
// A body that ended before the bytes it had to hold.
inline const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
inline const base::Error ErrCorpsPlusLong =
    base::NewError("store: corps plus long que 65577 octets");
inline const base::Error ErrBlocNonDemande =
    base::NewError("store: bloc non demande dans la reponse");
inline const base::Error ErrPartiesEnTrop =
    base::NewError("store: plus de parties que d adresses demandees");
inline const base::Error ErrIdentifiantVide =
    base::NewError("store: identifiant de reference vide");
inline const base::Error ErrConteneurOuPseudonymeVide =
    base::NewError("store: conteneur ou pseudonyme vide");
inline const base::Error ErrAdresseJournalVide = base::NewError("store: adresse de journal vide");
inline const base::Error ErrJetonVide = base::NewError("store: jeton de bail vide");
// A lease handle that is not one plain path segment of URL-unreserved
// characters.
inline const base::Error ErrPoigneeNonConforme =
    base::NewError("store: poignee de bail non conforme");
inline const base::Error ErrConteneurVide = base::NewError("store: conteneur vide");
inline const base::Error ErrInstantDepart = base::NewError("store: instant de depart invalide");
inline const base::Error ErrInstantSuppression =
    base::NewError("store: instant de suppression invalide");
inline const base::Error ErrSansHeure =
    base::NewError("store: liste des blocs vifs sans heure du magasin");
inline const base::Error ErrAdresseIllisible =
    base::NewError("store: adresse illisible dans la liste des blocs vifs");
inline const base::Error ErrSuiteIllisible =
    base::NewError("store: suite illisible dans la liste des blocs vifs");
// An answer read through a size limit that it passed.
inline const base::Error ErrReponseTropLongue = base::NewError("store: reponse trop longue");
inline const base::Error ErrFluxNonConfirme =
    base::NewError("store: le flux n a pas confirme l abonnement");

}  // namespace velmorfs::store
