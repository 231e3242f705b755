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

constexpr std::string_view kLimitReason = "limite-atteinte";
constexpr std::string_view kReasonAbandon = "ecritures-abandonnees";
constexpr std::string_view kRemountReason = "remontage-requis";
constexpr std::string_view kAccountCause = "compte";
constexpr std::string_view kCauseStore = "magasin";

std::string_view causeDe(const base::Error& refus) {
  return base::Is(refus, store::ErrStoreFull) ? kCauseStore : kAccountCause;
}

bool blockingState(const std::string& etat) { return etat == "depassement" || etat == "expire"; }

// The bytes a write of `longueur` bytes at `offset` may need in the store,
// one full block for each block it touches; saturates rather than wraps.
int64_t touchedBytes(uint64_t offset, int64_t longueur) {
  const uint64_t dernier = offset + static_cast<uint64_t>(longueur - 1);
  const uint64_t fin = dernier < offset ? std::numeric_limits<uint64_t>::max() : dernier;
  const uint64_t blocs = (fin >> 16) - (offset >> 16) + 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (blocs > static_cast<uint64_t>(kMax / kBytesPerBlock)) return kMax;
  return static_cast<int64_t>(blocs) * kBytesPerBlock;
}

}  // namespace

base::Error engine::verifierPlace(uint64_t offset, int64_t longueur) {
  if (longueur <= 0) return {};
  const availability d = espace().disponible();
  if (!d.connu) return {};
  int64_t need = touchedBytes(offset, longueur);
  const int64_t queued = fileBlocs().octetsEnAttente();
  need = need > std::numeric_limits<int64_t>::max() - queued ? std::numeric_limits<int64_t>::max()
                                                             : need + queued;
  if (!blockingState(d.etat) && d.octets >= need) return {};

  // Nothing pending is touched: the write is refused before it queues.
  espace().refusLocal();
  const base::TimePoint maintenant = horloge().Now();
  if (espace().avisLimiteDu(maintenant)) {
    emettreAvisQuota(
        AvisQuota{std::string(kLimitReason), std::string(kAccountCause), 1, maintenant});
  }
  return ErrSoftLimit;
}

base::Error engine::solderRefus(const base::Context& ctx) {
  const base::Error refus = fileBlocs().prendreRefus();
  if (!refus) return {};
  const bool somethingPending =
      !pub_.journal().IsEmpty() || !pub_.racineEnAttente().empty() || !fileBlocs().vide();
  if (!somethingPending) return {};
  traiterRefus(ctx, refus);
  return base::Errorf("{} ({})", ErrAbandonNoSpace, refus);
}

void engine::traiterRefus(const base::Context& ctx, const base::Error& refus) {
  const std::string cause(causeDe(refus));
  const int64_t n = abandonnerEnAttente(ctx, refus);
  const base::TimePoint maintenant = horloge().Now();
  if (pub_.walNonPublie()) {
    // The stored journal must reach the next mount's replay untouched.
    notices().passerEnLectureSeule(kJournalQuotaReason, refus);
    emettreAvisQuota(AvisQuota{std::string(kRemountReason), cause, n, maintenant});
    return;
  }
  emettreAvisQuota(AvisQuota{std::string(kReasonAbandon), cause, n, maintenant});
}

int64_t engine::abandonnerEnAttente(const base::Context& ctx, const base::Error& cause) {
  auto [sb, addr] = etat();
  if (sb == nullptr) return 0;
  const base::Bytes root = pub_.racineEnAttente().empty() ? sb->InodeRoot : pub_.racineEnAttente();

  // The files whose pending changes go; a node that cannot be read only
  // goes uncounted.
  std::set<uint64_t> fichiers;
  for (const auto& [nodeID, adresse] : pub_.journal().PendingInodes()) {
    base::Result<inode::Inode> ino = tree().inodeOf(ctx, root, sb->TreeGeneration, nodeID);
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
    background().launchTask([hook = sync_.surRechargement(), published = sb->InodeRoot](
                                std::stop_token) { hook(published, published); });
  }
  background().launchTask([this](std::stop_token) { sync().verifierTemoins(); });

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
  if (base::Is(err, ErrSoftLimit)) return err;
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
