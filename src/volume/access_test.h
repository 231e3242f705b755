/*
 * Gives tests static entry points into a volume's engine, reached through internals(v), to read
 * its state, set it, or run one internal step alone. Many helpers take muWrite for their whole
 * body, so a step sees one consistent state from its first read to its last write. Those that
 * write blocks first get the current formatter under that same lock and return its error before
 * changing anything. Others take no lock and leave that to the engine or to the test. A test that
 * changes the tree goes through commitFrom, starting from the root it has just read.
 */
#pragma once

// For the package's tests only: reaches the volume's internals. Every test
// file of the package shares this one definition.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "volume/internal.h"

namespace velmorfs::volume {

// Before adding a helper, check whether the engine method expects muWrite to be held: the helpers
// here take it around such calls, and nesting two of them would ask for the same lock twice.
struct accesVolume {
  // Creation, publication driving and NodeID batches.
  struct lot {
    uint64_t prochain = 0;
    uint64_t fin = 0;
  };
  // Reads both ends under one lock, so a reservation made in between cannot mix an old start with
  // a new end.
  static lot lireLot(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return {internals(v).lotProchain, internals(v).lotFin};
  }
  // Replaces both ends at once, which lets a test place the volume close to the end of a batch, or
  // in an empty one, without creating many files.
  static void poserLot(Volume& v, lot l) {
    std::scoped_lock lock(internals(v).muWrite);
    internals(v).lotProchain = l.prochain;
    internals(v).lotFin = l.fin;
  }
  static base::Error reserverLot(Volume& v, const base::Context& ctx) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).reserverLot(ctx);
  }
  // Not a mere look: a successful call takes a NodeID from the volume's reserve.
  static base::Result<uint64_t> prendreNodeIDReserve(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).prendreNodeIDReserve();
  }
  // The formatter is obtained and used under the same lock, and if there is none the copy is not
  // attempted.
  static base::Result<std::pair<uint64_t, store::Address>> copier(Volume& v,
                                                                  const base::Context& ctx,
                                                                  const inode::Inode& notre) {
    std::scoped_lock lock(internals(v).muWrite);
    VELMORFS_ASSIGN_OR_RETURN(formatter f, internals(v).formatterCourant());
    return internals(v).copier(ctx, f, notre);
  }
  static base::Result<base::Secret> fileKey(Volume& v, const inode::Inode& ino) {
    return internals(v).fileKey(ino);
  }
  static base::Result<base::Bytes> blockAddr(Volume& v, const inode::Inode& ino, uint64_t i) {
    return internals(v).blockAddr(base::Background(), ino, i);
  }
  static base::Result<base::Bytes> readBlockWith(Volume& v, base::ByteView a, base::ByteView k) {
    return internals(v).readBlockWith(base::Background(), a, k);
  }
  // Reads from offset 0, so a test chooses only how much, through the size of buf.
  static Compte readAtInode(Volume& v, const inode::Inode& ino, std::span<uint8_t> buf) {
    return internals(v).readAtInode(base::Background(), ino, buf, 0);
  }
  static std::string raisonPublication(Volume& v, base::Duration avance) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).raisonPublication(avance);
  }
  // A copy of the publication state at one moment; changing it does not touch the volume.
  struct etatPublication {
    size_t enregistrements = 0;  // journal records
    base::Bytes racineEnAttente;
    bool journalAJour = false;
    std::set<uint64_t> nonDurables;
    bool walNonPublie = false;
  };
  static etatPublication publication(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    // Filled by position, so these values must stay in the order of the struct's fields. The
    // copies are made while muWrite is still held.
    return {internals(v).journal.Entries.size(), internals(v).racineEnAttente, internals(v).journalAJour, internals(v).nonDurables,
            internals(v).walNonPublie};
  }
  static void poserPrisesEnAttente(Volume& v, int32_t n) { internals(v).nombreARendre = n; }
  // Adds only the index key for a name and slot, without the commit that insererEntree makes, and
  // returns the bytes the engine gives.
  static base::Result<base::Bytes> insertIndexKey(Volume& v, const base::Context& ctx,
                                                  const inode::Inode& dir, std::string_view nom,
                                                  uint64_t slot) {
    std::scoped_lock lock(internals(v).muWrite);
    VELMORFS_ASSIGN_OR_RETURN(formatter f, internals(v).formatterCourant());
    return internals(v).insertIndexKey(ctx, f, dir, nom, slot);
  }

  // Runs fn after every change of the pending-inode cache, on the changing
  // task (a reader stopped between two installations would be there).
  static void apresChangementEnAttente(Volume& v, std::function<void()> fn) {
    internals(v).enAttente->apresChangement(std::move(fn));
  }

  static auto etat(Volume& v) { return internals(v).etat(); }
  static void poserEtat(Volume& v, std::shared_ptr<const commit::Superblock> sb, base::ByteView a) {
    internals(v).poserEtat(std::move(sb), a);
  }
  static bool lancerTache(Volume& v, std::function<void(std::stop_token)> fn) {
    return internals(v).lancerTache(std::move(fn));
  }
  static bool lancerOrphelin(Volume& v, std::function<void(const base::Context&)> fn) {
    return internals(v).lancerOrphelin(std::move(fn));
  }
  static void oublierCaches(Volume& v, base::ByteView a) { internals(v).oublierCaches(a); }
  // A second subscription in place of the mount's.
  static base::Error initReveil(Volume& v, const base::Context& ctx) {
    // The present subscription is closed first, so that the volume does not hold two.
    internals(v).fermerReveil();
    return internals(v).initReveil(ctx);
  }
  // Tells only whether a subscription object exists, not whether it still receives anything.
  static bool abonne(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).abonnement != nullptr;
  }
  static base::Error recharger(Volume& v, const base::Context& ctx) { return internals(v).recharger(ctx); }
  static const base::Bytes& boite(Volume& v) { return internals(v).boite; }
  // This accessor and its neighbours return references into the engine, valid while the volume
  // lives; no lock protects what the test does with them.
  static cacheStructure& structure(Volume& v) { return *internals(v).structure; }
  static cacheSuperblocs& superblocs(Volume& v) { return *internals(v).superblocs; }
  static fileEcriture& file(Volume& v) { return *internals(v).fileBlocs; }
  static std::unique_ptr<sessionRebasage> nouvelleSession(Volume& v) {
    return internals(v).nouvelleSession(base::Background());
  }
  static base::Error reprendreJournal(Volume& v) { return internals(v).reprendreJournal(base::Background()); }

  // Mount and the tree.
  static cacheInodes& enAttente(Volume& v) { return *internals(v).enAttente; }
  // Peeks at the allocator under muState, held shared. This is not the reserved batch, which
  // lireLot reads under muWrite.
  static uint64_t prochainNodeID(Volume& v) {
    std::shared_lock lock(internals(v).muState);
    return internals(v).allocator->Peek();
  }
  // The root and its sequence number are copied under one lock, so they describe the same moment.
  static std::pair<base::Bytes, uint64_t> racineConnue(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return {internals(v).racineSeqConnue, internals(v).seqConnue};
  }
  static base::Bytes baseJournal(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).journal.BaseRoot;
  }
  static uint64_t journalSeq(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).journalSeq;
  }
  static base::TimePoint dernierCommit(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).dernierCommit;
  }
  static base::Result<formatter> formatterCourant(Volume& v) { return internals(v).formatterCourant(); }
  static base::Result<commit::Superblock> readSuperblock(Volume& v, base::ByteView a) {
    return internals(v).readSuperblock(base::Background(), a);
  }
  static base::Result<inode::Page> readPage(Volume& v, base::ByteView a, uint64_t g) {
    return internals(v).readPage(base::Background(), a, g);
  }
  static base::Result<Plaintext> readNode(Volume& v, base::ByteView a, uint64_t g) {
    return internals(v).readNode(base::Background(), a, g);
  }
  // Looks the node up in the tree given by root and generation, which need not be the current one.
  static base::Result<inode::Inode> inodeDansArbre(Volume& v, base::ByteView r, uint64_t g,
                                                   uint64_t n) {
    return internals(v).inodeDansArbre(base::Background(), r, g, n);
  }
  static base::Result<base::Bytes> adresseDansArbre(Volume& v, base::ByteView r, uint64_t g,
                                                    uint64_t n) {
    return internals(v).adresseDansArbre(base::Background(), r, g, n);
  }
  static base::Result<std::vector<namespace_::Entry>> readdirFige(Volume& v, base::ByteView r,
                                                                  uint64_t g, uint64_t n) {
    return internals(v).readdirFige(base::Background(), r, g, n);
  }
  static base::Result<std::vector<store::RacineConsignee>> racinesConsignees(Volume& v) {
    return internals(v).racinesConsignees(base::Background());
  }
  // The test's context bounds the work, and no result comes back: look at the superblock cache to
  // see the effect.
  static void prechargerSuperblocs(Volume& v, const base::Context& ctx) {
    internals(v).prechargerSuperblocs(ctx);
  }

  // Read-only mode and the observer.
  static void passerEnLectureSeule(Volume& v, std::string_view motif, const base::Error& cause) {
    internals(v).passerEnLectureSeule(motif, cause);
  }
  static base::Error verifierEcriture(Volume& v) { return internals(v).verifierEcriture(); }
  static std::shared_ptr<Observateur> obs(Volume& v, const base::Context& ctx) {
    return internals(v).obs(ctx);
  }
  static auto debutRestauration(Volume& v, const base::Context& ctx) {
    return internals(v).debutRestauration(ctx);
  }
  // A lock-free snapshot, which can be out of date as soon as it is returned.
  static int32_t restaurations(Volume& v) { return internals(v).restaurations.load(); }
  static void emettreAvis(Volume& v, const std::map<std::string, int64_t>& comptes,
                          base::TimePoint le) {
    internals(v).emettreAvis(comptes, le);
  }

  // Quota, space refusals, abandonment, write epochs, abandoned uploads.
  static espaceQuota& espace(Volume& v) { return internals(v).espace; }
  // Runs the space check alone, under muWrite, and writes no data.
  static base::Error verifierPlace(Volume& v, uint64_t offset, int64_t longueur) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).verifierPlace(offset, longueur);
  }
  static base::Error solderRefus(Volume& v, const base::Context& ctx) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).solderRefus(ctx);
  }
  static void traiterRefus(Volume& v, const base::Context& ctx, const base::Error& refus) {
    std::scoped_lock lock(internals(v).muWrite);
    internals(v).traiterRefus(ctx, refus);
  }
  // The engine is called with muWrite held, so reessai should use the engine directly and not a
  // helper here that takes the same lock.
  static base::Error reessayerApresRefus(Volume& v, const base::Context& ctx,
                                         const base::Error& err,
                                         const std::function<base::Error()>& reessai) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).reessayerApresRefus(ctx, err, reessai);
  }
  static void marquerEcartes(Volume& v, const std::set<uint64_t>& nodes) {
    internals(v).marquerEcartes(nodes);
  }
  // Unlike marquerEcartes, this also carries the error that caused the loss.
  static void marquerAbandonnes(Volume& v, const std::set<uint64_t>& nodes,
                                const base::Error& cause) {
    internals(v).marquerAbandonnes(nodes, cause);
  }
  static base::Error verifierNonEcarte(Volume& v, const base::Context& ctx, uint64_t n,
                                       bool abandon) {
    return internals(v).verifierNonEcarte(ctx, n, abandon);
  }
  static base::Error verifierAbandon(Volume& v, const base::Context& ctx) {
    return internals(v).verifierAbandon(ctx);
  }
  static base::Error verifierCible(Volume& v, const base::Context& ctx, uint64_t trouve) {
    return internals(v).verifierCible(ctx, trouve);
  }
  // Takes the list of sent blocks, then starts their deletion in the background, so the blocks may
  // still exist when this returns. Nothing is deleted if the list overflowed, if an intent journal
  // is unpublished, if a publication was attempted, or if this device is not known to manage the
  // container.
  static void apresAbandon(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    internals(v).apresAbandon();
  }
  // Deletes on the calling task, without the conditions apresAbandon checks and without its
  // ten-minute limit. A cancelled context stops it before the next block, and a block already gone
  // is skipped and not counted as removed.
  static void supprimerAbandonnes(Volume& v, const base::Context& ctx,
                                  const std::vector<store::Address>& blocs) {
    internals(v).supprimerAbandonnes(ctx, blocs);
  }
  // True only once a quota has been read and that answer carried the detail; before the first read
  // it is false.
  static bool estGestionnaireConnu(Volume& v) { return internals(v).estGestionnaireConnu(); }
  // Set to true, it makes apresAbandon drop the list of sent blocks without deleting them.
  static void poserWalNonPublie(Volume& v, bool oui) {
    std::scoped_lock lock(internals(v).muWrite);
    internals(v).walNonPublie = oui;
  }
  static bool walNonPublie(Volume& v) {
    std::scoped_lock lock(internals(v).muWrite);
    return internals(v).walNonPublie;
  }
  // Runs fn on the in-memory journal with the write lock held.
  static void avecJournal(Volume& v, const std::function<void(commit::Journal&)>& fn) {
    std::scoped_lock lock(internals(v).muWrite);
    // The reference is good only inside fn: kept for later, it would reach the journal without the
    // lock.
    fn(internals(v).journal);
  }
  static base::Context orphelinsCtx(Volume& v) { return internals(v).orphelinsCtx; }
  // Waits (briefly) until the volume's background quota read ended.
  static bool attendreLectureQuota(Volume& v) {
    // Up to 2000 sleeps of at least 1 ms each, so about two seconds or more before giving up.
    for (int i = 0; i < 2000 && internals(v).espace.enCours.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Loads the flag again, so a read that ended during the last sleep counts as finished; false
    // means it was still running.
    return !internals(v).espace.enCours.load();
  }

  // Removal, rename, pruning and durability.
  // Prunes the queue against `racine` as a publication would.
  static base::Error elaguerFile(Volume& v, const base::Context& ctx, base::ByteView racine) {
    std::scoped_lock lock(internals(v).muWrite);
    VELMORFS_ASSIGN_OR_RETURN(formatter f, internals(v).formatterCourant());
    // The pruning reports nothing here, so an error from this helper can only come from getting
    // the formatter.
    internals(v).elaguerFile(ctx, f, racine);
    return {};
  }
  // Merges a directory as a rebase would, through the current tree's
  // block writer.
  static base::Result<issueFusion> fusionnerDossier(Volume& v, const base::Context& ctx,
                                                    const demandeFusion& demande) {
    std::scoped_lock lock(internals(v).muWrite);
    VELMORFS_ASSIGN_OR_RETURN(formatter f, internals(v).formatterCourant());
    // Returns the outcome of the merge; this helper makes no commit of its own.
    return internals(v).fusionnerDossier(ctx, f, demande);
  }
  // Records an entry for an existing node in a directory, as a move does
  // but without removing the node's own name: how a test damages the tree.
  static base::Error insererEntree(Volume& v, const base::Context& ctx, uint64_t dir,
                                   uint64_t nodeID, std::string_view nom, namespace_::Type type) {
    std::scoped_lock lock(internals(v).muWrite);
    // The lock is held from this read to the commit, so the root and generation used to find the
    // directory are also the base of the change.
    VELMORFS_ASSIGN_OR_RETURN(const engine::etatMutation m, internals(v).lireEtatMutation());
    VELMORFS_ASSIGN_OR_RETURN(const inode::Inode d, internals(v).inodeOf(ctx, m.racine, m.generation, dir));
    VELMORFS_ASSIGN_OR_RETURN(formatter f, internals(v).formatterCourant());
    VELMORFS_ASSIGN_OR_RETURN(const store::Address a,
                              internals(v).insertExisting(ctx, f, d, nodeID, nom, type));
    // Records a new address for the directory alone. The node's inode is left as it was, so if it
    // already had a name, two entries now lead to the same NodeID.
    return internals(v).commitFrom(ctx, f, m.racine, commit::Writes{{dir, a}});
  }
  // Writes `ino` as its node's new inode and records it.
  static base::Error reecrireInode(Volume& v, const base::Context& ctx, const inode::Inode& ino) {
    std::scoped_lock lock(internals(v).muWrite);
    VELMORFS_ASSIGN_OR_RETURN(const engine::etatMutation m, internals(v).lireEtatMutation());
    VELMORFS_ASSIGN_OR_RETURN(formatter f, internals(v).formatterCourant());
    // Writing the block changes nothing visible by itself: the commit below ties its address to
    // ino.NodeID. That field therefore decides which node is replaced, and the other fields are
    // taken as the test gives them.
    VELMORFS_ASSIGN_OR_RETURN(const store::Address a, f.writeInode(ctx, ino));
    return internals(v).commitFrom(ctx, f, m.racine, commit::Writes{{ino.NodeID, a}});
  }
};

}  // namespace velmorfs::volume
