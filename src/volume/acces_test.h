/*
 * Forwards static calls to a volume's internal methods and fields, so that tests can read or drive
 * them directly. Calls that need a context mostly get base::Background(), which sets no deadline,
 * and a few take the test's own. Simple values guarded by a mutex are copied out under that mutex,
 * while caches and the block queue are handed out as references with no lock held.
 */
#pragma once

// For the package's tests only: reaches the volume's internals. Every test
// file of the package shares this one definition.

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "volume/volume.h"

namespace velmorfs::volume {

struct accesVolume {
  static auto etat(const Volume& v) { return v.etat(); }
  // Installs the superblock and its address together, in one call.
  static void poserEtat(Volume& v, std::shared_ptr<const commit::Superblock> sb, base::ByteView a) {
    v.poserEtat(std::move(sb), a);
  }
  static bool lancerTache(Volume& v, std::function<void(std::stop_token)> fn) {
    return v.lancerTache(std::move(fn));
  }
  static bool lancerOrphelin(Volume& v, std::function<void(const base::Context&)> fn) {
    return v.lancerOrphelin(std::move(fn));
  }
  static void oublierCaches(Volume& v, base::ByteView a) { v.oublierCaches(a); }
  static base::Error initReveil(Volume& v) { return v.initReveil(base::Background()); }
  static const base::Bytes& boite(const Volume& v) { return v.boite; }
  // This accessor and the similar ones below dereference a pointer the volume holds, so the
  // reference must not outlive the volume.
  static cacheStructure& structure(Volume& v) { return *v.structure; }
  static cacheSuperblocs& superblocs(Volume& v) { return *v.superblocs; }
  static fileEcriture& file(Volume& v) { return *v.fileBlocs; }
  static std::unique_ptr<sessionRebasage> nouvelleSession(Volume& v) {
    return v.nouvelleSession(base::Background());
  }
  static base::Error reprendreJournal(Volume& v) { return v.reprendreJournal(base::Background()); }

  // Mount and the tree.
  static cacheInodes& enAttente(Volume& v) { return *v.enAttente; }
  // The allocator is read under muState, taken shared, whereas the journal and sequence fields
  // below are read under muWrite.
  static uint64_t prochainNodeID(Volume& v) {
    std::shared_lock lock(v.muState);
    return v.allocator->Peek();
  }
  // Both values are copied under one lock, so the root and the sequence number belong together.
  static std::pair<base::Bytes, uint64_t> racineConnue(Volume& v) {
    std::scoped_lock lock(v.muWrite);
    return {v.racineSeqConnue, v.seqConnue};
  }
  // Returned by value: the copy is made before the lock is released, so later journal changes do
  // not reach the caller.
  static base::Bytes baseJournal(Volume& v) {
    std::scoped_lock lock(v.muWrite);
    return v.journal.BaseRoot;
  }
  static uint64_t journalSeq(Volume& v) {
    std::scoped_lock lock(v.muWrite);
    return v.journalSeq;
  }
  static base::TimePoint dernierCommit(Volume& v) {
    std::scoped_lock lock(v.muWrite);
    return v.dernierCommit;
  }
  static base::Result<formatter> formatterCourant(Volume& v) { return v.formatterCourant(); }
  static base::Result<commit::Superblock> readSuperblock(Volume& v, base::ByteView a) {
    return v.readSuperblock(base::Background(), a);
  }
  static base::Result<inode::Page> readPage(Volume& v, base::ByteView a, uint64_t g) {
    return v.readPage(base::Background(), a, g);
  }
  static base::Result<Plaintext> readNode(Volume& v, base::ByteView a, uint64_t g) {
    return v.readNode(base::Background(), a, g);
  }
  // Takes the root, the generation and the node in the order VueVersion::InodeOf passes them.
  static base::Result<inode::Inode> inodeDansArbre(Volume& v, base::ByteView r, uint64_t g,
                                                   uint64_t n) {
    return v.inodeDansArbre(base::Background(), r, g, n);
  }
  static base::Result<base::Bytes> adresseDansArbre(Volume& v, base::ByteView r, uint64_t g,
                                                    uint64_t n) {
    return v.adresseDansArbre(base::Background(), r, g, n);
  }
  static base::Result<std::vector<namespace_::Entry>> readdirFige(Volume& v, base::ByteView r,
                                                                  uint64_t g, uint64_t n) {
    return v.readdirFige(base::Background(), r, g, n);
  }
  static base::Result<std::vector<store::RacineConsignee>> racinesConsignees(Volume& v) {
    return v.racinesConsignees(base::Background());
  }
  // Takes the caller's context, so a test can cancel the preloading or limit it; nothing is
  // returned to tell how it ended.
  static void prechargerSuperblocs(Volume& v, const base::Context& ctx) {
    v.prechargerSuperblocs(ctx);
  }

  // Read-only mode and the observer.
  static void passerEnLectureSeule(Volume& v, std::string_view motif, const base::Error& cause) {
    v.passerEnLectureSeule(motif, cause);
  }
  static base::Error verifierEcriture(Volume& v) { return v.verifierEcriture(); }
  static std::shared_ptr<Observateur> obs(Volume& v, const base::Context& ctx) {
    return v.obs(ctx);
  }
  // The deduced return type hands back whatever the volume gives, without naming that type here.
  static auto debutRestauration(Volume& v, const base::Context& ctx) {
    return v.debutRestauration(ctx);
  }
  // Read with load() and no mutex, so the count is a snapshot that may change at once.
  static int32_t restaurations(Volume& v) { return v.restaurations.load(); }
  static void emettreAvis(Volume& v, const std::map<std::string, int64_t>& comptes,
                          base::TimePoint le) {
    v.emettreAvis(comptes, le);
  }
};

}  // namespace velmorfs::volume
