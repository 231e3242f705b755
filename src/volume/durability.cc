// Durability points: when an application syncs a file, every recorded
// change must be published or held by the intent journal block that this
// device's journal reference names, from which the next mount replays it.
// Writing the journal needs neither the inode-table pages nor a root swap,
// and only the blocks that the journal's inodes reach are uploaded; the
// volume publishes instead when it has no journal reference, or when the
// space left is too small to risk keeping changes pending.

#include "base/log.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

// Below this many free bytes, once the pending uploads are counted, a
// durability point publishes.
constexpr int64_t kLibreMinimum = int64_t{32} << 20;

}  // namespace

base::Error engine::RendreDurable(const base::Context& ctx) {
  std::scoped_lock lock(muWrite);
  VELMORFS_TRY(durableVerrouille(ctx));
  return ecartes().verifierAbandon(ctx);
}

bool engine::NonDurable(const std::vector<uint64_t>& nodeIDs) {
  std::scoped_lock lock(muWrite);
  if (journal.IsEmpty() || nonDurables.empty()) return false;
  const commit::Writes pendants = journal.PendingInodes();
  for (const uint64_t n : nodeIDs) {
    if (nonDurables.contains(n) && (pendants.contains(n) || deferred().waiting(n))) return true;
  }
  return false;
}

base::Error engine::durableVerrouille(const base::Context& ctx) {
  VELMORFS_TRY(solderRefus(ctx));
  if (journal.IsEmpty()) return {};
  // The journal holds a directory only once it is sealed.
  VELMORFS_TRY(sealDeferred(ctx));
  if (publierPourDurabilite()) return flushVerrouille(ctx);
  if (journalAJour) {
    tracerJournalAJour(CauseDe(ctx));
    return {};
  }

  VELMORFS_ASSIGN_OR_RETURN(formatter f, formatterCourant());
  const base::Error err = ecrireJournalSelectif(ctx, f);
  if (!err) {
    marquerJournalAJour();
    traces.tracerJournal(CauseDe(ctx));
    return {};
  }
  if (EstRefusPlace(err)) {
    (void)fileBlocs().prendreRefus();
    traiterRefus(ctx, err);
    return err;
  }
  base::Log("[velmorfsd] journal d intention non ecrit, publication a la place : {}", err);
  return flushVerrouille(ctx);
}

bool engine::publierPourDurabilite() const {
  if (cfg().JournalRef == nullptr) return true;
  const disponibilite d = espace().disponible();
  // Never read, unlimited, or no limit known: nothing says space is short.
  if (!d.connu) return false;
  if (d.etat == "depassement" || d.etat == "expire") return true;
  return d.octets < kLibreMinimum + fileBlocs().octetsEnAttente();
}

base::Error engine::ecrireJournalSelectif(const base::Context& ctx, formatter& f) {
  if (cfg().JournalRef == nullptr) return {};
  VELMORFS_TRY(sealDeferred(ctx));
  journal.TreeGeneration = f.generation;
  // Serialised first: nothing is uploaded for a journal that cannot be.
  base::Result<base::Bytes> clair = journal.Marshal(*cfg().Suite);
  if (!clair) return base::Errorf("volume: serialisation du journal: {}", clair.error());
  VELMORFS_TRY(envoyerPourJournal(ctx, f));
  return poserJournal(ctx, f, *clair);
}

base::Error engine::envoyerPourJournal(const base::Context& ctx, formatter& f) {
  store::Store& magasin = *cfg().Store;
  // The batches under way end first: what one failed to store is still
  // queued and goes now, with the rest of what the journal needs.
  fileBlocs().attendreEnvois();
  // Also puts back anything set aside.
  const candidatsFile candidats = fileBlocs().candidats();
  if (candidats.empty()) return fileBlocs().envoyerFile(ctx, magasin);

  // The journal's inodes with the directory and indirect blocks they reach;
  // the deleted marker is no candidate.
  atteintsFile atteints;
  for (const auto& [nodeID, adresse] : journal.PendingInodes()) {
    std::string k = base::ToString(adresse);
    auto it = candidats.find(k);
    if (it == candidats.end() || it->second != kClasseInode || atteints.contains(k)) continue;
    atteints.insert(std::move(k));
    if (!atteindreSousInode(ctx, candidats, atteints, adresse, f.generation)) {
      tracerElagageAbandonne("journal : inode ou indirection");
      return fileBlocs().envoyerFile(ctx, magasin);
    }
  }

  // Data and class-0 blocks go too; inode-table pages and what no pending
  // inode reaches wait for the publication.
  const lotFile choisis = fileBlocs().lotSelectif([&](base::ByteView a) {
    const std::string k = base::ToString(a);
    return !candidats.contains(k) || atteints.contains(k);
  });
  if (choisis.blocs.empty()) return {};
  VELMORFS_TRY(fileBlocs().envoyerLot(ctx, magasin, choisis));
  fileBlocs().retirerBlocs(choisis.blocs);
  return {};
}

}  // namespace velmorfs::volume
