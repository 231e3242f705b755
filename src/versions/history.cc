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

// An empty `me` matches nobody, not even a record whose author is empty too; without that test two
// empty values would compare equal.
bool fromThisDevice(base::ByteView me, base::ByteView author) {
  return !me.empty() && std::ranges::equal(me, author);
}

// Logs one line for the whole merge. The count covers every entry, while the list stops at
// kTracedSequences: with 12 entries the line says 12 and names the first 10, in the order the
// history gave them.
void tracerHorsChaine(uint64_t headSequence, const std::vector<RacineDatee>& outsideChain) {
  std::string sequences;
  for (size_t i = 0; i < outsideChain.size() && i < kTracedSequences; ++i) {
    if (i > 0) sequences += ' ';
    sequences += std::to_string(outsideChain[i].Sequence);
  }
  base::Log(
      "volume: {} version(s) connues du magasin hors de la chaine des superblocs — chaine "
      "coupee (tete en sequence {}, versions [{}])",
      outsideChain.size(), headSequence, sequences);
}

}  // namespace

// Builds a list entry from a history record by reading the superblock it points to. An unreadable
// superblock is logged and gives nullopt, so one bad record costs one version and not the list.
// DeCePoste and Rang are left to the callers.
std::optional<RacineDatee> Catalog::racineConsignee(const base::Context& ctx, base::TimePoint limit,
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
  d.Retenue = d.Horodatage > limit;
  d.InodeRoot = std::move(sb->InodeRoot);
  d.TreeGeneration = sb->TreeGeneration;
  d.Sequence = r.Sequence;
  d.Auteur = r.Auteur;
  d.HorsChaine = true;
  return d;
}

// Starts from the most recent publication after the head and follows PrevBlock back. Reaching
// `tete` gives the addresses passed on the way, without `tete` itself; any other outcome gives
// nullopt and drops the partial set, so the caller then filters nothing.
std::optional<std::set<base::Bytes>> Catalog::relieesALaTete(
    const base::Context& ctx, const std::vector<store::RacineConsignee>& history,
    uint64_t headSequence, base::ByteView tete) const {
  // A head the history does not record yet (sequence 0: the genesis, or a
  // publication whose record is still to come) may have a future too.
  std::set<base::Bytes> later;
  size_t count = 0;
  const store::RacineConsignee* mostRecent = nullptr;
  for (const store::RacineConsignee& r : history) {
    if (r.Sequence <= headSequence) continue;
    ++count;
    later.insert(r.Valeur);
    // On equal sequences the first record met is kept.
    if (mostRecent == nullptr || r.Sequence > mostRecent->Sequence) mostRecent = &r;
  }
  if (mostRecent == nullptr) return std::nullopt;
  if (count > kMaxLater) {
    base::Log(
        "volume: {} publication(s) posterieures a la tete (sequence {}), au-dela de {} : non "
        "verifiees, laissees a l examen de la chaine",
        count, headSequence, kMaxLater);
    return std::nullopt;
  }
  std::set<base::Bytes> visited;
  base::Bytes adresse = mostRecent->Valeur;
  // Up to `count` links are followed, plus one last look at the address reached. With the head at
  // sequence 5 and records 6, 7 and 8, steps 0 to 2 visit 8, 7 and 6, and step 3 finds the head.
  // The bound also ends a walk that would loop.
  for (size_t step = 0; step <= count; ++step) {
    if (std::ranges::equal(adresse, tete)) return visited;
    // The walk has left the publications recorded after the head without meeting it, so the newest
    // one does not descend from the head through them.
    if (!later.contains(adresse)) return std::nullopt;
    visited.insert(adresse);
    base::Result<commit::Superblock> sb = trees_.readSuperblock(ctx, adresse);
    if (!sb) return std::nullopt;
    adresse = std::move(sb->PrevBlock);
  }
  return std::nullopt;
}

// Annotates the chain's entries with the sequence and author of their records, then inserts the
// versions the chain lacks. Without a history, or when it cannot be read, the chain comes back as
// it was given.
std::vector<RacineDatee> Catalog::fusionnerHistorique(const base::Context& ctx,
                                                      std::vector<RacineDatee> chaine,
                                                      base::Duration retention) const {
  volume::Historique* h = trees_.config().Historique;
  if (h == nullptr) return chaine;
  base::Result<std::vector<store::RacineConsignee>> history = trees_.racinesConsignees(ctx);
  if (!history) {
    base::Log("volume: historique du magasin indisponible: {}", history.error());
    return chaine;
  }
  const base::Bytes me = h->Moi();
  const base::TimePoint limit = trees_.horloge().Now() - retention;
  std::map<base::Bytes, size_t> chainIndex;
  for (size_t i = 0; i < chaine.size(); ++i) chainIndex.emplace(chaine[i].Adresse, i);

  uint64_t headSequence = 0;
  std::optional<std::set<base::Bytes>> linked;
  if (!chaine.empty()) {
    for (const store::RacineConsignee& r : *history) {
      // An address can be recorded more than once; the highest sequence counts, so older records
      // of the head are not taken for its future.
      if (r.Valeur == chaine.front().Adresse) headSequence = std::max(headSequence, r.Sequence);
    }
    linked = relieesALaTete(ctx, *history, headSequence, chaine.front().Adresse);
  }

  std::set<base::Bytes> views;
  std::vector<RacineDatee> outsideChain;
  for (const store::RacineConsignee& r : *history) {
    // The head's future, published by another device since this one's
    // head: not a version cut off from it.
    if (r.Sequence > headSequence && linked && linked->contains(r.Valeur)) {
      continue;
    }
    // The first record of an address wins; later duplicates neither overwrite its author nor add a
    // second entry.
    if (!views.insert(r.Valeur).second) continue;
    const bool ofDevice = fromThisDevice(me, r.Auteur);
    if (auto it = chainIndex.find(r.Valeur); it != chainIndex.end()) {
      RacineDatee& e = chaine[it->second];
      e.Sequence = r.Sequence;
      e.Auteur = r.Auteur;
      e.DeCePoste = ofDevice;
      continue;
    }
    if (std::optional<RacineDatee> d = racineConsignee(ctx, limit, r)) {
      d->DeCePoste = ofDevice;
      outsideChain.push_back(std::move(*d));
    }
  }
  // Nothing to insert: the chain keeps its order and ranks, with the annotations made above.
  if (outsideChain.empty()) return chaine;
  tracerHorsChaine(headSequence, outsideChain);

  std::vector<RacineDatee> fusion;
  fusion.reserve(chaine.size() + outsideChain.size());
  // The head stays at rank 0 whatever its sequence, even when an out-of-chain version has a higher
  // one, so the sort starts after it.
  if (!chaine.empty()) fusion.push_back(std::move(chaine.front()));
  const size_t startTries = fusion.size();
  for (size_t i = 1; i < chaine.size(); ++i) {
    if (chaine[i].Sequence != 0) fusion.push_back(std::move(chaine[i]));
  }
  for (RacineDatee& d : outsideChain) fusion.push_back(std::move(d));
  // Being stable, the sort leaves chain entries ahead of out-of-chain ones on equal sequences.
  std::stable_sort(
      fusion.begin() + static_cast<ptrdiff_t>(startTries), fusion.end(),
      [](const RacineDatee& a, const RacineDatee& b) { return a.Sequence > b.Sequence; });
  // Chain entries without a sequence cannot be placed among the others, so they follow at the end
  // in chain order. For a chain of head 9, A 7 and B 0 with an outside version 8, the result is
  // head, 8, A, B, ranked 0 to 3.
  for (size_t i = 1; i < chaine.size(); ++i) {
    if (chaine[i].Sequence == 0) fusion.push_back(std::move(chaine[i]));
  }
  for (size_t i = 0; i < fusion.size(); ++i) fusion[i].Rang = static_cast<int>(i);
  return fusion;
}

// Looks up a single address without walking the chain, so HorsChaine is set even if the chain
// reaches it. Nullopt covers no history, a failed read, an unrecorded address and an unreadable
// superblock alike.
std::optional<RacineDatee> Catalog::chercherDansHistorique(const base::Context& ctx,
                                                           base::ByteView adresse,
                                                           base::Duration retention) const {
  volume::Historique* h = trees_.config().Historique;
  if (h == nullptr) return std::nullopt;
  base::Result<std::vector<store::RacineConsignee>> history = trees_.racinesConsignees(ctx);
  if (!history) {
    base::Log("volume: historique du magasin indisponible: {}", history.error());
    return std::nullopt;
  }
  const base::Bytes me = h->Moi();
  const base::TimePoint limit = trees_.horloge().Now() - retention;
  // Takes the first matching record, as the merge does for duplicates.
  auto it = std::ranges::find_if(*history, [&](const store::RacineConsignee& r) {
    return std::ranges::equal(r.Valeur, adresse);
  });
  if (it == history->end()) return std::nullopt;
  std::optional<RacineDatee> d = racineConsignee(ctx, limit, *it);
  if (d) d->DeCePoste = fromThisDevice(me, it->Auteur);
  return d;
}

}  // namespace velmorfs::versions
