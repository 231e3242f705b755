#pragma once

// Fixed errors of the volume. Front ends and tests find them by identity
// through any wrapping; texts are part of the daemon's interface.

#include "base/error.h"
#include "commit/errors.h"
#include "store/errors.h"

namespace velmorfs::volume {

// Refusals of a configuration, checked in this order by Mount and Format.
inline const base::Error ErrSuiteMissing = base::NewError("volume: suite absente");
inline const base::Error ErrRandomAbsent = base::NewError("volume: source d alea absente");
inline const base::Error ErrKeyFileAbsent = base::NewError("volume: trousseau absent");
inline const base::Error ErrStoreAbsent = base::NewError("volume: magasin absent");
inline const base::Error ErrMissingRootReference =
    base::NewError("volume: reference de racine absente");

// Formatting a container that already has a root.
inline const base::Error ErrNotBlank = base::NewError("volume: le conteneur n est pas vierge");

// State and tree.
inline const base::Error ErrNotMounted = base::NewError("volume: non monte");
inline const base::Error ErrNodeAbsent = base::NewError("volume: noeud absent");
inline const base::Error ErrNoGeneration =
    base::NewError("volume: aucune generation n ouvre le superbloc");
inline const base::Error ErrReadOnly = base::NewError(
    "volume: en lecture seule — journal d intention conserve (illisible, ou refuse faute de "
    "place)");

// A block the store gave under an address that is not its own; handled as
// an unreadable block.
inline const base::Error ErrBlockNonconforming =
    base::NewError("volume: bloc non conforme a son adresse");

// Walks that stop a cycle or a corrupt tree.
inline const base::Error ErrTableTooDeep =
    base::NewError("volume: table d inodes trop profonde — structure corrompue");
inline const base::Error ErrIndexTooDeep =
    base::NewError("volume: index de repertoire trop profond — structure corrompue");
inline const base::Error ErrDirectoryWithoutIndex = base::NewError("volume: repertoire sans index");

// Mutations.
inline const base::Error ErrIsDirectory = base::NewError("volume: est un repertoire");
inline const base::Error ErrNotDirectory = base::NewError("volume: n est pas un repertoire");
inline const base::Error ErrDirectoryNotEmpty = base::NewError("volume: repertoire non vide");
// A directory moved into its own subtree; the refusal's text names the
// directory and carries this value.
inline const base::Error ErrOwnDescendant =
    base::NewError("volume: ne peut pas devenir son propre descendant");
inline const base::Error ErrMaximumSize =
    base::NewError("volume: taille au-dela du maximum adressable");
inline const base::Error ErrAttributeAbsent = base::NewError("volume: attribut etendu absent");
inline const base::Error ErrEmptyAttributeName =
    base::NewError("volume: nom d attribut etendu vide");
// A read that starts at or past the end of a file: not a failure, the
// front ends answer it with no bytes.
inline const base::Error ErrEndOfFile = base::NewError("EOF");
inline const base::Error ErrAbandonNoSpace =
    base::NewError("volume: modifications non publiees abandonnees faute de place");
inline const base::Error ErrRebaseBatchExhausted =
    base::NewError("volume: lot de NodeID epuise pendant un rebasage");
inline const base::Error ErrCopyNotFile =
    base::NewError("volume: copie de conflit d un objet qui n est pas un fichier");
// A directory's single index page is full: it is never split.
inline const base::Error ErrFullIndex =
    base::NewError("volume: index plein — le split n est pas implemente");

// The write queue: a store answered a batch without one result per block.
inline const base::Error ErrBatchReply =
    base::NewError("volume: reponse du magasin au lot incomplete");

// Exclusion between devices.
inline const base::Error ErrDocumentOpenElsewhere =
    base::NewError("volume: document ouvert sur un autre poste");
inline const base::Error ErrUnavailableExclusion =
    base::NewError("volume: exclusion entre postes indisponible");

// Versions, restore and compaction.
inline const base::Error ErrUnknownVersion = base::NewError("volume: version inconnue");
inline const base::Error ErrVersionExpired = base::NewError("volume: version expiree");
inline const base::Error ErrCurrentVersion =
    base::NewError("volume: la version choisie est l etat actuel");
inline const base::Error ErrVersionOfOtherGeneration =
    base::NewError("volume: version d une autre generation de cle");
inline const base::Error ErrVolumeChangeRestore =
    base::NewError("volume: le volume a change pendant la restauration");
inline const base::Error ErrPathMissingInVersion =
    base::NewError("volume: chemin absent de la version");
inline const base::Error ErrFileElement =
    base::NewError("volume: un element du chemin est un fichier");
inline const base::Error ErrNoReturnFromQuarantine =
    base::NewError("volume: magasin sans retour de quarantaine");
inline const base::Error ErrNodeIDLiveElsewhere = base::NewError("volume: NodeID vivant ailleurs");

// Built over another package's error so that a test for that error also
// matches them.
inline const base::Error ErrVersionInConflict =
    base::Errorf("{}: version de ce poste publiee en copie de conflit", commit::ErrInodeConflict);
inline const base::Error ErrNameNoLongerDesignates =
    base::Errorf("{}: le nom ne designe plus l objet du descripteur", commit::ErrInodeConflict);
inline const base::Error ErrSoftLimit =
    base::Errorf("{} (limite douce : plus de place selon /quota)", store::ErrQuotaExceeded);

// True when err is, or wraps, one of the store's two space refusals; the
// soft-limit refusal wraps one and so counts too.
inline bool EstRefusPlace(const base::Error& err) {
  return base::Is(err, store::ErrQuotaExceeded) || base::Is(err, store::ErrStoreFull);
}

}  // namespace velmorfs::volume
