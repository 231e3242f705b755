#pragma once

// Fixed errors of the volume. Front ends and tests find them by identity
// through any wrapping; texts are part of the daemon's interface.

#include "base/error.h"
#include "commit/errors.h"
#include "store/errors.h"

namespace velmorfs::volume {

// Refusals of a configuration, checked in this order by Mount and Format.
inline const base::Error ErrSuiteAbsente = base::NewError("volume: suite absente");
inline const base::Error ErrAleaAbsent = base::NewError("volume: source d alea absente");
inline const base::Error ErrTrousseauAbsent = base::NewError("volume: trousseau absent");
inline const base::Error ErrMagasinAbsent = base::NewError("volume: magasin absent");
inline const base::Error ErrReferenceRacineAbsente =
    base::NewError("volume: reference de racine absente");

// Formatting a container that already has a root.
inline const base::Error ErrPasVierge = base::NewError("volume: le conteneur n est pas vierge");

// State and tree.
inline const base::Error ErrNonMonte = base::NewError("volume: non monte");
inline const base::Error ErrNoeudAbsent = base::NewError("volume: noeud absent");
inline const base::Error ErrAucuneGeneration =
    base::NewError("volume: aucune generation n ouvre le superbloc");
inline const base::Error ErrLectureSeule = base::NewError(
    "volume: en lecture seule — journal d intention conserve (illisible, ou refuse faute de "
    "place)");

// A block the store gave under an address that is not its own; handled as
// an unreadable block.
inline const base::Error ErrBlocNonConforme =
    base::NewError("volume: bloc non conforme a son adresse");

// Walks that stop a cycle or a corrupt tree.
inline const base::Error ErrTableTropProfonde =
    base::NewError("volume: table d inodes trop profonde — structure corrompue");
inline const base::Error ErrIndexTropProfond =
    base::NewError("volume: index de repertoire trop profond — structure corrompue");
inline const base::Error ErrRepertoireSansIndex = base::NewError("volume: repertoire sans index");

// Mutations.
inline const base::Error ErrEstRepertoire = base::NewError("volume: est un repertoire");
inline const base::Error ErrPasRepertoire = base::NewError("volume: n est pas un repertoire");
inline const base::Error ErrRepertoireNonVide = base::NewError("volume: repertoire non vide");
// A directory moved into its own subtree; the refusal's text names the
// directory and carries this value.
inline const base::Error ErrPropreDescendant =
    base::NewError("volume: ne peut pas devenir son propre descendant");
inline const base::Error ErrTailleMaximum =
    base::NewError("volume: taille au-dela du maximum adressable");
inline const base::Error ErrAttributAbsent = base::NewError("volume: attribut etendu absent");
inline const base::Error ErrNomAttributVide = base::NewError("volume: nom d attribut etendu vide");
// A read that starts at or past the end of a file: not a failure, the
// front ends answer it with no bytes.
inline const base::Error ErrFinDeFichier = base::NewError("EOF");
inline const base::Error ErrAbandonFautePlace =
    base::NewError("volume: modifications non publiees abandonnees faute de place");
inline const base::Error ErrLotEpuiseRebasage =
    base::NewError("volume: lot de NodeID epuise pendant un rebasage");
inline const base::Error ErrCopieNonFichier =
    base::NewError("volume: copie de conflit d un objet qui n est pas un fichier");
// A directory's single index page is full: it is never split.
inline const base::Error ErrIndexPlein =
    base::NewError("volume: index plein — le split n est pas implemente");

// The write queue: a store answered a batch without one result per block.
inline const base::Error ErrReponseLot =
    base::NewError("volume: reponse du magasin au lot incomplete");

// Exclusion between devices.
inline const base::Error ErrDocumentOuvertAilleurs =
    base::NewError("volume: document ouvert sur un autre poste");
inline const base::Error ErrExclusionIndisponible =
    base::NewError("volume: exclusion entre postes indisponible");

// Versions, restore and compaction.
inline const base::Error ErrVersionInconnue = base::NewError("volume: version inconnue");
inline const base::Error ErrVersionExpiree = base::NewError("volume: version expiree");
inline const base::Error ErrVersionActuelle =
    base::NewError("volume: la version choisie est l etat actuel");
inline const base::Error ErrVersionAutreGeneration =
    base::NewError("volume: version d une autre generation de cle");
inline const base::Error ErrVolumeChangeRestauration =
    base::NewError("volume: le volume a change pendant la restauration");
inline const base::Error ErrCheminAbsentVersion =
    base::NewError("volume: chemin absent de la version");
inline const base::Error ErrElementFichier =
    base::NewError("volume: un element du chemin est un fichier");
inline const base::Error ErrSansRetourQuarantaine =
    base::NewError("volume: magasin sans retour de quarantaine");
inline const base::Error ErrNodeIDVivantAilleurs = base::NewError("volume: NodeID vivant ailleurs");

// Built over another package's error so that a test for that error also
// matches them.
inline const base::Error ErrVersionEnConflit =
    base::Errorf("{}: version de ce poste publiee en copie de conflit", commit::ErrConflitInode);
inline const base::Error ErrNomNeDesignePlus =
    base::Errorf("{}: le nom ne designe plus l objet du descripteur", commit::ErrConflitInode);
inline const base::Error ErrLimiteDouce =
    base::Errorf("{} (limite douce : plus de place selon /quota)", store::ErrQuotaDepasse);

// True when err is, or wraps, one of the store's two space refusals; the
// soft-limit refusal wraps one and so counts too.
inline bool EstRefusPlace(const base::Error& err) {
  return base::Is(err, store::ErrQuotaDepasse) || base::Is(err, store::ErrMagasinPlein);
}

}  // namespace velmorfs::volume
