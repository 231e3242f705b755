// The store's history of published roots merged into the version list: who
// published each version and in which order, and the versions the chain no
// longer reaches.

#include <algorithm>
#include <map>
#include <string>

#include "base/log.h"
#include "versions/catalog.h"
#include "versions/internal.h"

namespace velmorfs::versions {

namespace {

// Newer publications followed down to the head; beyond that none is.
constexpr size_t kMaxLater = 1024;
// Sequences named in the out-of-chain line.
constexpr size_t kTracedSequences = 10;

bool deCePoste(base::ByteView moi, base::ByteView auteur) {
  return !moi.empty() && std::ranges::equal(moi, auteur);
}

void tracerHorsChaine(uint64_t headSequence, const std::vector<RacineDatee>& horsChaine) {
  std::string sequences;
  for (size_t i = 0; i < horsChaine.size() && i < kTracedSequences; ++i) {
    if (i > 0) sequences += ' ';
    sequences += std::to_string(horsChaine[i].Sequence);
  }
  base::Log(
      "volume: {} version(s) connues du magasin hors de la chaine des superblocs — chaine "
      "coupee (tete en sequence {}, versions [{}])",
      horsChaine.size(), headSequence, sequences);
}

}  // namespace

std::optional<RacineDatee> Catalog::racineConsignee(const base::Context& ctx,
                                                    base::TimePoint limite,
                                                    const store::RacineConsignee& r) const {
  base::Result<commit::Superblock> sb = trees_.readSuperblock(ctx, r.Valeur);
  if (!sb) {
    base::Log("volume: racine consignee illisible (sequence {}): {}", r.Sequence, sb.error());
    return std::nullopt;
  }
  RacineDatee d;
  d.Adresse = r.Valeur;
  d.Horodatage = timestampOf(*sb);
  // The store's publication time is not used, and the head's exception does
  // not apply: the superblock's own timestamp decides.
  d.Retenue = d.Horodatage > limite;
  d.InodeRoot = std::move(sb->InodeRoot);
  d.TreeGeneration = sb->TreeGeneration;
  d.Sequence = r.Sequence;
  d.Auteur = r.Auteur;
  d.HorsChaine = true;
  return d;
}

std::optional<std::set<base::Bytes>> Catalog::relieesALaTete(
    const base::Context& ctx, const std::vector<store::RacineConsignee>& historique,
    uint64_t headSequence, base::ByteView tete) const {
  // A head the history does not record yet (sequence 0: the genesis, or a
  // publication whose record is still to come) may have a future too.
  std::set<base::Bytes> later;
  size_t nombre = 0;
  const store::RacineConsignee* mostRecent = nullptr;
  for (const store::RacineConsignee& r : historique) {
    if (r.Sequence <= headSequence) continue;
    ++nombre;
    later.insert(r.Valeur);
    if (mostRecent == nullptr || r.Sequence > mostRecent->Sequence) mostRecent = &r;
  }
  if (mostRecent == nullptr) return std::nullopt;
  if (nombre > kMaxLater) {
    base::Log(
        "volume: {} publication(s) posterieures a la tete (sequence {}), au-dela de {} : non "
        "verifiees, laissees a l examen de la chaine",
        nombre, headSequence, kMaxLater);
    return std::nullopt;
  }
  std::set<base::Bytes> visited;
  base::Bytes adresse = mostRecent->Valeur;
  for (size_t step = 0; step <= nombre; ++step) {
    if (std::ranges::equal(adresse, tete)) return visited;
    if (!later.contains(adresse)) return std::nullopt;
    visited.insert(adresse);
    base::Result<commit::Superblock> sb = trees_.readSuperblock(ctx, adresse);
    if (!sb) return std::nullopt;
    adresse = std::move(sb->PrevBlock);
  }
  return std::nullopt;
}

std::vector<RacineDatee> Catalog::fusionnerHistorique(const base::Context& ctx,
                                                      std::vector<RacineDatee> chaine,
                                                      base::Duration retention) const {
  volume::Historique* h = trees_.config().Historique;
  if (h == nullptr) return chaine;
  base::Result<std::vector<store::RacineConsignee>> historique = trees_.racinesConsignees(ctx);
  if (!historique) {
    base::Log("volume: historique du magasin indisponible: {}", historique.error());
    return chaine;
  }
  const base::Bytes moi = h->Moi();
  const base::TimePoint limite = trees_.horloge().Now() - retention;
  std::map<base::Bytes, size_t> chainIndex;
  for (size_t i = 0; i < chaine.size(); ++i) chainIndex.emplace(chaine[i].Adresse, i);

  uint64_t headSequence = 0;
  std::optional<std::set<base::Bytes>> linked;
  if (!chaine.empty()) {
    for (const store::RacineConsignee& r : *historique) {
      if (r.Valeur == chaine.front().Adresse) headSequence = std::max(headSequence, r.Sequence);
    }
    linked = relieesALaTete(ctx, *historique, headSequence, chaine.front().Adresse);
  }

  std::set<base::Bytes> views;
  std::vector<RacineDatee> horsChaine;
  for (const store::RacineConsignee& r : *historique) {
    // The head's future, published by another device since this one's
    // head: not a version cut off from it.
    if (r.Sequence > headSequence && linked && linked->contains(r.Valeur)) {
      continue;
    }
    if (!views.insert(r.Valeur).second) continue;
    const bool ofDevice = deCePoste(moi, r.Auteur);
    if (auto it = chainIndex.find(r.Valeur); it != chainIndex.end()) {
      RacineDatee& e = chaine[it->second];
      e.Sequence = r.Sequence;
      e.Auteur = r.Auteur;
      e.DeCePoste = ofDevice;
      continue;
    }
    if (std::optional<RacineDatee> d = racineConsignee(ctx, limite, r)) {
      d->DeCePoste = ofDevice;
      horsChaine.push_back(std::move(*d));
    }
  }
  if (horsChaine.empty()) return chaine;
  tracerHorsChaine(headSequence, horsChaine);

  std::vector<RacineDatee> fusion;
  fusion.reserve(chaine.size() + horsChaine.size());
  if (!chaine.empty()) fusion.push_back(std::move(chaine.front()));
  const size_t startTries = fusion.size();
  for (size_t i = 1; i < chaine.size(); ++i) {
    if (chaine[i].Sequence != 0) fusion.push_back(std::move(chaine[i]));
  }
  for (RacineDatee& d : horsChaine) fusion.push_back(std::move(d));
  std::stable_sort(
      fusion.begin() + static_cast<ptrdiff_t>(startTries), fusion.end(),
      [](const RacineDatee& a, const RacineDatee& b) { return a.Sequence > b.Sequence; });
  for (size_t i = 1; i < chaine.size(); ++i) {
    if (chaine[i].Sequence == 0) fusion.push_back(std::move(chaine[i]));
  }
  for (size_t i = 0; i < fusion.size(); ++i) fusion[i].Rang = static_cast<int>(i);
  return fusion;
}

std::optional<RacineDatee> Catalog::chercherDansHistorique(const base::Context& ctx,
                                                           base::ByteView adresse,
                                                           base::Duration retention) const {
  volume::Historique* h = trees_.config().Historique;
  if (h == nullptr) return std::nullopt;
  base::Result<std::vector<store::RacineConsignee>> historique = trees_.racinesConsignees(ctx);
  if (!historique) {
    base::Log("volume: historique du magasin indisponible: {}", historique.error());
    return std::nullopt;
  }
  const base::Bytes moi = h->Moi();
  const base::TimePoint limite = trees_.horloge().Now() - retention;
  auto it = std::ranges::find_if(*historique, [&](const store::RacineConsignee& r) {
    return std::ranges::equal(r.Valeur, adresse);
  });
  if (it == historique->end()) return std::nullopt;
  std::optional<RacineDatee> d = racineConsignee(ctx, limite, *it);
  if (d) d->DeCePoste = deCePoste(moi, it->Auteur);
  return d;
}

}  // namespace velmorfs::versions
