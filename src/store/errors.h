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

}  // namespace velmorfs::store
