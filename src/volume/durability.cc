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
constexpr int64_t kMinFree = int64_t{32} << 20;

}  // namespace

base::Error publisher::RendreDurable(const base::Context& ctx) {
  std::scoped_lock lock(e_.writeLock());
  VELMORFS_TRY(durableVerrouille(ctx));
  return e_.ecartes().verifierAbandon(ctx);
}

bool publisher::NonDurable(const std::vector<uint64_t>& nodeIDs) {
  std::scoped_lock lock(e_.writeLock());
  if (journal_.IsEmpty() || nonDurables_.empty()) return false;
  const commit::Writes pendants = journal_.PendingInodes();
  for (const uint64_t n : nodeIDs) {
    if (nonDurables_.contains(n) && (pendants.contains(n) || e_.deferred().waiting(n))) return true;
  }
  return false;
}

base::Error publisher::durableVerrouille(const base::Context& ctx) {
  VELMORFS_TRY(e_.solderRefus(ctx));
  if (journal_.IsEmpty()) return {};
  // The journal holds a directory only once it is sealed.
  VELMORFS_TRY(e_.sealDeferred(ctx));
  if (publierPourDurabilite()) return flushVerrouille(ctx);
  if (journalAJour_) {
    tracerJournalAJour(CauseOf(ctx));
    return {};
  }

  VELMORFS_ASSIGN_OR_RETURN(formatter f, e_.currentFormatter());
  const base::Error err = ecrireJournalSelectif(ctx, f);
  if (!err) {
    marquerJournalAJour();
    traces_.tracerJournal(CauseOf(ctx));
    return {};
  }
  if (EstRefusPlace(err)) {
    (void)e_.fileBlocs().prendreRefus();
    e_.traiterRefus(ctx, err);
    return err;
  }
  base::Log("[velmorfsd] journal d intention non ecrit, publication a la place : {}", err);
  return flushVerrouille(ctx);
}

bool publisher::publierPourDurabilite() const {
  if (e_.cfg().JournalRef == nullptr) return true;
  const availability d = e_.espace().disponible();
  // Never read, unlimited, or no limit known: nothing says space is short.
  if (!d.connu) return false;
  if (d.etat == "depassement" || d.etat == "expire") return true;
  return d.octets < kMinFree + e_.fileBlocs().octetsEnAttente();
}

base::Error publisher::ecrireJournalSelectif(const base::Context& ctx, formatter& f) {
  if (e_.cfg().JournalRef == nullptr) return {};
  VELMORFS_TRY(e_.sealDeferred(ctx));
  journal_.TreeGeneration = f.generation;
  // Serialised first: nothing is uploaded for a journal that cannot be.
  base::Result<base::Bytes> plain = journal_.Marshal(*e_.cfg().Suite);
  if (!plain) return base::Errorf("volume: serialisation du journal: {}", plain.error());
  VELMORFS_TRY(envoyerPourJournal(ctx, f));
  return poserJournal(ctx, f, *plain);
}

base::Error publisher::envoyerPourJournal(const base::Context& ctx, formatter& f) {
  store::Store& blockStore = *e_.cfg().Store;
  // The batches under way end first: what one failed to store is still
  // queued and goes now, with the rest of what the journal needs.
  e_.fileBlocs().waitSends();
  // Also puts back anything set aside.
  const candidateQueue candidats = e_.fileBlocs().candidats();
  if (candidats.empty()) return e_.fileBlocs().envoyerFile(ctx, blockStore);

  // The journal's inodes with the directory and indirect blocks they reach;
  // the deleted marker is no candidate.
  reachedQueue reached;
  for (const auto& [nodeID, adresse] : journal_.PendingInodes()) {
    std::string k = base::ToString(adresse);
    auto it = candidats.find(k);
    if (it == candidats.end() || it->second != kClassInode || reached.contains(k)) continue;
    reached.insert(std::move(k));
    if (!atteindreSousInode(ctx, candidats, reached, adresse, f.generation)) {
      traceAbandonedPruning("journal : inode ou indirection");
      return e_.fileBlocs().envoyerFile(ctx, blockStore);
    }
  }

  // Data and class-0 blocks go too; inode-table pages and what no pending
  // inode reaches wait for the publication.
  const batchFile chosen = e_.fileBlocs().lotSelectif([&](base::ByteView a) {
    const std::string k = base::ToString(a);
    return !candidats.contains(k) || reached.contains(k);
  });
  if (chosen.blocs.empty()) return {};
  VELMORFS_TRY(e_.fileBlocs().envoyerLot(ctx, blockStore, chosen));
  e_.fileBlocs().retirerBlocs(chosen.blocs);
  return {};
}

}  // namespace velmorfs::volume
