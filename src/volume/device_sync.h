#pragma once

// This device among the others of its container (bodies in reload.cc,
// reprise.cc, volume.cc, directory_merge.cc and conflict_copy.cc): the
// wake-ups and reloads of what others published, the replay of this
// device's journal left by an earlier run, the rebase sessions of a
// publication with their directory merges and conflict copies, and the
// queue of the analysis of others' publications. It owns the wake-up
// subscription, the journal replay's state and the reload hook, under the
// engine's write lock; the pending changes it works on are the
// publisher's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "commit/journal.h"
#include "inode/inode.h"
#include "store/store.h"
#include "volume/directory_merge.h"
#include "volume/formatter.h"
#include "volume/read_ahead.h"
#include "volume/rebase_session.h"
#include "volume/replay_chain.h"
#include "volume/replay_state.h"
#include "volume/volume.h"

namespace velmorfs::wake {
class Subscription;
}  // namespace velmorfs::wake

namespace velmorfs::volume {

class engine;

class deviceSync {
 public:
  explicit deviceSync(engine& e);
  deviceSync(const deviceSync&) = delete;
  deviceSync& operator=(const deviceSync&) = delete;
  ~deviceSync();

  // Volume's service (volume.h says what it does); takes the write lock.
  void SurRechargement(OnReloadFunc hook);
  // The reload hook (empty: none), called after each install of another
  // device's publication or of a restored version.
  OnReloadFunc& surRechargement() VELMORFS_REQUIRES(e_.writeLock()) { return surRechargement_; }
  // The container's wake-up mailbox: set by initReveil, then only read.
  const base::Bytes& boite() const { return boite_; }
  // Whether a wake-up subscription is open.
  bool subscriber() const VELMORFS_REQUIRES(e_.writeLock()) { return abonnement_ != nullptr; }
  // The journal replay's state while the replay's publication runs (none
  // otherwise): set and cleared by the replay, read by nouvelleSession.
  std::optional<etatReprise>& reprise() VELMORFS_REQUIRES(e_.writeLock()) { return reprise_; }

  // Wake-ups and reloads (reload.cc): subscribes to the container's
  // mailbox, each wake-up and each poll reloading the root reference.
  base::Error initReveil(const base::Context& ctx);
  // Closes the subscription; takes the write lock only to take it out.
  void fermerReveil();
  // Takes the write lock.
  base::Error recharger(const base::Context& ctx);
  // Installs what another device published, unless changes are pending;
  // muWrite held.
  base::Error rechargerVerrouille(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // Posts a wake-up for the other devices, without waiting; muWrite held.
  void signalerCommit(const base::Context& ctx) VELMORFS_REQUIRES(e_.writeLock());
  // This device's journal left by an earlier run (reprise.cc). One that is
  // missing, empty or already in the published tree is settled; one that
  // still holds changes is published with the cause "reprise", rebased
  // with the chain analysis in `reprise`. An unreadable journal, or one
  // refused for lack of space or for good, leaves the volume read-only
  // with the journal and its reference kept.
  base::Error reprendreJournal(const base::Context& ctx);
  // The chain analysis's reads of the store under ctx.
  chainReads repriseReads(const base::Context& ctx);
  // Drops every pending change from memory (the queue, the pending-inode
  // cache, the journal onto the current head, the pending root); what is
  // stored, the journal reference included, stays.
  void backToPublished() VELMORFS_REQUIRES(e_.writeLock());
  struct journalRead {
    commit::Journal journal;
    base::Error err;
    bool unreadable = false;  // missing, substituted, opened by no generation, or unparsable
  };
  journalRead lireJournalPersiste(const base::Context& ctx, base::ByteView addr);
  // The analysis of other devices' publications (remote_analysis.h): queued
  // without waiting, nothing once closed.
  void planifierAnalyse(base::ByteView depuis, base::ByteView jusqua);
  void noterMaPublication(base::ByteView adresse);
  // The rebase state of one publication attempt over writer f, dated now,
  // carrying the journal replay's state when one is set (its hooks point
  // into it, so it stays where it was made).
  std::unique_ptr<sessionRebasage> nouvelleSession(const base::Context& ctx, formatter& f)
      VELMORFS_REQUIRES(e_.writeLock());
  // Merges one directory changed on both sides (directory_merge.cc);
  // muWrite held.
  base::Result<issueFusion> fusionnerDossier(const base::Context& ctx, formatter& f,
                                             const demandeFusion& request)
      VELMORFS_REQUIRES(e_.writeLock());
  // The inode at addr read with `generation`, else with the first known
  // generation that opens it (directory_merge.cc).
  base::Result<inode::Inode> lireInodeToutesGenerations(const base::Context& ctx,
                                                        base::ByteView addr, uint64_t generation);
  // The conflict copy of a regular file (conflict_copy.cc); muWrite held.
  base::Result<std::pair<uint64_t, store::Address>> copier(const base::Context& ctx, formatter& f,
                                                           const inode::Inode& notre)
      VELMORFS_REQUIRES(e_.writeLock());
  // The releases of takes that waited for this publication fall due.
  void rendrePrisesPubliees();
  // Lets go the confirmed witnesses whose file vanished (run as a task).
  void verifierTemoins();

 private:
  // Whether every node of the journal already has its journal address in
  // the head's table (a deletion matching an absent node).
  base::Result<bool> journalIntegre(const base::Context& ctx, const commit::Journal& j);

  engine& e_;

  base::Bytes boite_;
  // The subscription on the mailbox (null: none).
  std::unique_ptr<wake::Subscription> abonnement_ VELMORFS_GUARDED_BY(e_.writeLock());
  std::optional<etatReprise> reprise_ VELMORFS_GUARDED_BY(e_.writeLock());
  OnReloadFunc surRechargement_ VELMORFS_GUARDED_BY(e_.writeLock());
};

}  // namespace velmorfs::volume
