// Space refusals: the soft check against the volume's quota estimate before
// a write, and the abandonment of every unpublished change when the store
// itself refuses the space.
//
// A store refusal cannot be worked around: the blocks it refused are part of
// changes that can no longer be published, so the volume returns to the last
// published version and tells the descriptors of the files it dropped
// (through their write epochs) and the observer. When an intent journal was
// already stored, the volume also goes read-only so that this journal stays
// as it is for the replay at the next mount.

#include <limits>
#include <set>
#include <stop_token>

#include "base/log.h"
#include "store/errors.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/quota.h"

namespace velmorfs::volume {

namespace {

constexpr std::string_view kMotifLimite = "limite-atteinte";
constexpr std::string_view kMotifAbandon = "ecritures-abandonnees";
constexpr std::string_view kMotifRemontage = "remontage-requis";
constexpr std::string_view kCauseCompte = "compte";
constexpr std::string_view kCauseMagasin = "magasin";

std::string_view causeDe(const base::Error& refus) {
  return base::Is(refus, store::ErrMagasinPlein) ? kCauseMagasin : kCauseCompte;
}

bool etatBloquant(const std::string& etat) { return etat == "depassement" || etat == "expire"; }

// The bytes a write of `longueur` bytes at `offset` may need in the store,
// one full block for each block it touches; saturates rather than wraps.
int64_t octetsTouches(uint64_t offset, int64_t longueur) {
  const uint64_t dernier = offset + static_cast<uint64_t>(longueur - 1);
  const uint64_t fin = dernier < offset ? std::numeric_limits<uint64_t>::max() : dernier;
  const uint64_t blocs = (fin >> 16) - (offset >> 16) + 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (blocs > static_cast<uint64_t>(kMax / kOctetsParBloc)) return kMax;
  return static_cast<int64_t>(blocs) * kOctetsParBloc;
}

}  // namespace

base::Error engine::verifierPlace(uint64_t offset, int64_t longueur) {
  if (longueur <= 0) return {};
  const disponibilite d = espace().disponible();
  if (!d.connu) return {};
  int64_t besoin = octetsTouches(offset, longueur);
  const int64_t enFile = fileBlocs().octetsEnAttente();
  besoin = besoin > std::numeric_limits<int64_t>::max() - enFile
               ? std::numeric_limits<int64_t>::max()
               : besoin + enFile;
  if (!etatBloquant(d.etat) && d.octets >= besoin) return {};

  // Nothing pending is touched: the write is refused before it queues.
  espace().refusLocal();
  const base::TimePoint maintenant = horloge().Now();
  if (espace().avisLimiteDu(maintenant)) {
    emettreAvisQuota(
        AvisQuota{std::string(kMotifLimite), std::string(kCauseCompte), 1, maintenant});
  }
  return ErrLimiteDouce;
}

base::Error engine::solderRefus(const base::Context& ctx) {
  const base::Error refus = fileBlocs().prendreRefus();
  if (!refus) return {};
  const bool enAttenteQuelqueChose =
      !pub_.journal().IsEmpty() || !pub_.racineEnAttente().empty() || !fileBlocs().vide();
  if (!enAttenteQuelqueChose) return {};
  traiterRefus(ctx, refus);
  return base::Errorf("{} ({})", ErrAbandonFautePlace, refus);
}

void engine::traiterRefus(const base::Context& ctx, const base::Error& refus) {
  const std::string cause(causeDe(refus));
  const int64_t n = abandonnerEnAttente(ctx, refus);
  const base::TimePoint maintenant = horloge().Now();
  if (pub_.walNonPublie()) {
    // The stored journal must reach the next mount's replay untouched.
    notices().passerEnLectureSeule(kMotifQuotaJournal, refus);
    emettreAvisQuota(AvisQuota{std::string(kMotifRemontage), cause, n, maintenant});
    return;
  }
  emettreAvisQuota(AvisQuota{std::string(kMotifAbandon), cause, n, maintenant});
}

int64_t engine::abandonnerEnAttente(const base::Context& ctx, const base::Error& cause) {
  auto [sb, addr] = etat();
  if (sb == nullptr) return 0;
  const base::Bytes racine =
      pub_.racineEnAttente().empty() ? sb->InodeRoot : pub_.racineEnAttente();

  // The files whose pending changes go; a node that cannot be read only
  // goes uncounted.
  std::set<uint64_t> fichiers;
  for (const auto& [nodeID, adresse] : pub_.journal().PendingInodes()) {
    base::Result<inode::Inode> ino = tree().inodeOf(ctx, racine, sb->TreeGeneration, nodeID);
    if (ino && ino->Type == inode::Type::File) fichiers.insert(nodeID);
  }

  // Before anything is reset: it still sees the journal's attempts.
  apresAbandon();
  fileBlocs().abandonner();
  enAttente().vider();
  deferred().clear();
  keptInodes().clear();
  pub_.journal().Clear(addr);
  pub_.racineEnAttente().clear();
  pub_.waitingPages().clear();
  pub_.avisAdoptes().clear();
  // The next publication reads the root reference afresh.
  pub_.racineSeqConnue().clear();
  pub_.seqConnue() = 0;
  pub_.dernierCommit() = horloge().Now();

  ecartes().marquerAbandonnes(fichiers, cause);

  if (sync_.surRechargement()) {
    background().lancerTache([hook = sync_.surRechargement(), publiee = sb->InodeRoot](
                                 std::stop_token) { hook(publiee, publiee); });
  }
  background().lancerTache([this](std::stop_token) { sync().verifierTemoins(); });

  const auto n = static_cast<int64_t>(fichiers.size());
  base::Log(
      "[velmorfs] ecritures non publiees abandonnees ({} fichier(s)) : refus du magasin faute de "
      "place",
      n);
  return n;
}

base::Error engine::reessayerApresRefus(const base::Context& ctx, const base::Error& err,
                                        const std::function<base::Error()>& reessai) {
  if (!err || !EstRefusPlace(err)) return err;
  // The soft refusal abandoned nothing: there is nothing to retry on.
  if (base::Is(err, ErrLimiteDouce)) return err;
  if (!solderRefus(ctx)) return err;
  return reessai();
}

void engine::emettreAvisQuota(const AvisQuota& avis) {
  base::Log("[velmorfs] {}", avis.Ligne());
  // Not held for a later observer, unlike the other notices.
  std::shared_ptr<Observateur> o = notices().observateurPose();
  if (auto* q = dynamic_cast<ObservateurQuota*>(o.get())) q->Quota(avis);
}

}  // namespace velmorfs::volume
