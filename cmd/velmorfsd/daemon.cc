#include "velmorfsd/daemon.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "adapter/adapter.h"
#include "api/listener.h"
#include "authz/authz.h"
#include "base/allocator.h"
#include "base/context.h"
#include "base/tasks.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"
#include "junction/junction.h"
#include "keyring/provider.h"
#include "store/errors.h"
#include "store/store.h"
#include "velmorfsd/admin.h"
#include "velmorfsd/alerts.h"
#include "velmorfsd/compaction_state.h"
#include "velmorfsd/compaction_supervisor.h"
#include "velmorfsd/errors.h"
#include "velmorfsd/maintenance.h"
#include "velmorfsd/nfs.h"
#include "velmorfsd/service.h"
#include "velmorfsd/signals.h"
#include "velmorfsd/smb.h"
#include "velmorfsd/store.h"
#include "velmorfsd/subcommands.h"
#include "volume/references.h"
#include "volume/trace.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

namespace {

// How long closing the volume may take at the stop.
constexpr base::Duration kCloseLimit = std::chrono::seconds(5);
// How long versions stay retained, unless -compact-unsafe keeps none.
constexpr base::Duration kRetention = std::chrono::hours(24 * 30);

// One write for the whole text, so that lines of several tasks never
// interleave; errors are ignored (a launcher that stopped reading loses
// its lines).
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

LineWriter lineWriter(int fd) {
  return [fd](std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    writeAll(fd, l);
  };
}

// --- What the daemon holds, each released by its destructor ---

// The stop context: a signal, the key channel breaking or the end of
// serving cancels it.
struct StopContext {
  explicit StopContext(const base::Context& parent) : ctx(base::Background()) {
    std::tie(ctx, cancel) = base::WithCancel(parent);
  }
  ~StopContext() { cancel(); }
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;

  base::Context ctx;
  base::CancelFunc cancel;
};

// The session read from standard input, wiped on release.
struct WipedSession {
  ~WipedSession() { session.Wipe(); }
  junction::Session session;
};

// The key channel and its watch; the watch stops first, so that no
// keepalive meets the closed channel.
struct KeyChannel {
  ~KeyChannel() {
    watch.RequestStop();
    watch.Wait();
    if (client != nullptr) (void)client->Close();
  }
  std::unique_ptr<junction::Client> client;
  base::TaskGroup watch;
};

// An object closed on release: the key provider, the authoriser, the store.
template <class T>
struct Closed {
  ~Closed() {
    if (p != nullptr) (void)p->Close();
  }
  T* operator->() const { return p.get(); }
  T& operator*() const { return *p; }
  std::unique_ptr<T> p;
};

// The mounted volume and its first quota read. On release the read ends,
// the volume closes (its leases released) and drops its observer.
struct MountedVolume {
  explicit MountedVolume(LineWriter errors) : errors(std::move(errors)) {}
  ~MountedVolume() {
    if (v == nullptr) return;
    if (stopQuota) stopQuota();
    quota.Wait();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseLimit);
    if (base::Error err = v->Close(ctx)) {
      errors(fmt::format("velmorfsd: relachement des baux: {}", err));
    }
    cancel();
    v->Observer(nullptr);
  }
  const LineWriter errors;
  std::shared_ptr<volume::Volume> v;
  base::CancelFunc stopQuota;
  base::TaskGroup quota;
};

// The administration requests being served: joined after the maintenance
// loop has stopped (a request may wait on a compaction) and before the
// volume they use closes. The listener itself closes earlier.
struct AdminRequests {
  ~AdminRequests() {
    if (listener != nullptr) listener->Wait();
  }
  std::shared_ptr<api::AdminListener> listener;
};

// The maintenance loop and the holder of the compaction supervisor. On
// release the loop stops, then a running compaction (which also releases a
// request waiting for it), then the final publication runs under a context
// of its own: the stop context has ended by now.
struct Maintenance {
  Maintenance(volume::Volume& v, LineWriter errors, bool& unpublished)
      : v(v), errors(std::move(errors)), unpublished(unpublished) {}
  ~Maintenance() {
    if (loop == nullptr) return;
    loop->Arreter();
    loop.reset();
    maintained.reset();
    if (const std::shared_ptr<suiviCompactage> s = suivi.load()) (void)s->Arreter();
    if (base::Error err = v.Flush(volume::AvecCause(base::Background(), "arret"))) {
      errors(fmt::format("velmorfsd: commit final: {}", err));
      errors(UnpublishedLine(v.UnpublishedState()));
      unpublished = true;
    }
  }
  volume::Volume& v;
  const LineWriter errors;
  bool& unpublished;  // the daemon's: its exit status tells
  TrackerHolder suivi;
  std::unique_ptr<Maintained> maintained;
  std::unique_ptr<MaintenanceLoop> loop;
};

// The daemon: one method per start-up phase, run in order by Run; every
// member is declared in the order it is acquired, so that on every way out
// C++ releases what was acquired in the reverse order.
class Daemon {
 public:
  Daemon(const Options& o, const Flux& flux, bool& unpublished)
      : o_(o),
        unpublished_(unpublished),
        flux_(flux),
        out_(lineWriter(flux.Output)),
        errors_(lineWriter(flux.Errors)) {}

  base::Error Run() {
    VELMORFS_TRY(readIdentifiers());
    VELMORFS_TRY(readSession());
    VELMORFS_TRY(openKeyChannel());
    VELMORFS_TRY(openKeyring());
    VELMORFS_TRY(openStore());
    openReferences();
    VELMORFS_TRY(formatIfBlank());
    VELMORFS_TRY(mount());
    VELMORFS_TRY(startAlertsAndMaintenance());
    VELMORFS_TRY(listen());
    VELMORFS_TRY(startCompaction());
    VELMORFS_TRY(startAdmin());
    VELMORFS_TRY(startNfs());
    VELMORFS_TRY(startSmb());
    VELMORFS_TRY(refuseFuse());
    return service_->Servir(stop_->ctx);
  }

 private:
  base::Error readIdentifiers() {
    if (o_.Container.empty()) return ErrContainerRequired;
    auto container = decodeHex(o_.Container);
    if (!container) return base::Errorf("identifiant de conteneur: {}", container.error());
    auto device = decodeHex(o_.Device);
    if (!device) return base::Errorf("identifiant de device: {}", device.error());
    container_ = std::move(*container);
    device_ = std::move(*device);
    return {};
  }

  // The stop context, then the session from standard input.
  base::Error readSession() {
    signals_.emplace(base::Background());
    if (base::Error err = signals_->Demarrer()) return base::Errorf("signaux: {}", err);
    stop_.emplace(signals_->Contexte());
    auto s = junction::LireSessionJonction(stop_->ctx, flux_.EntryPoint);
    if (!s) return base::Errorf("remise de session: {}", s.error());
    session_.session = std::move(*s);
    return {};
  }

  // The key channel, the keys and the channel's watch.
  base::Error openKeyChannel() {
    auto c = junction::Client::Dial(stop_->ctx, o_.Keys, session_.session, &random_, stop_->cancel);
    if (!c) return c.error();
    channel_.client = std::move(*c);
    junction::KeyRequest request{.ContainerID = container_, .Name = o_.Name, .DeviceID = device_};
    auto k = channel_.client->RequestKeys(stop_->ctx, request);
    if (!k) return base::Errorf("obtention des cles: {}", k.error());
    keys_.emplace(std::move(*k));
    if (base::Error err = junction::LancerVeilleCanal(channel_.watch, stop_->ctx, *channel_.client,
                                                      stop_->cancel)) {
      return base::Errorf("veille du canal des cles: {}", err);
    }
    return {};
  }

  // The key provider and the authoriser.
  base::Error openKeyring() {
    auto p = keyring::NewProvider(suite_, keys_->ContainerKey.View(), keys_->Salt.View(),
                                  keys_->Generation);
    if (!p) return base::Errorf("trousseau: {}", p.error());
    keyring_.p = std::move(*p);
    auto a = construireAutorisation(suite_, *keys_, container_, random_);
    if (!a) return a.error();
    authorizer_.p = std::move(*a);
    return {};
  }

  base::Error openStore() {
    if (keys_->StoreURL.empty() && o_.Store.empty()) return ErrNoStoreAddress;
    auto st = ouvrirMagasin(o_.Store, keys_->StoreURL, *authorizer_, o_.Insecure, errors_);
    if (!st) return st.error();
    store_.p = std::move(*st);
    return {};
  }

  // The references, the history and the volume's configuration. The
  // references keep working after the stop, for the final publication.
  void openReferences() {
    const base::Context lasting = base::WithoutCancel(stop_->ctx);
    const base::Bytes pseudonym = authorizer_->Pseudonym();
    rootRef_ = volume::NewRootRef(*store_, container_, lasting);
    journalRef_ = volume::NewJournalRef(*store_, container_, pseudonym, lasting);
    history_ = volume::NewContainerHistory(*store_, container_, pseudonym);

    cfg_.Suite = &suite_;
    cfg_.Random = &random_;
    cfg_.Keys = keyring_.p.get();
    cfg_.Store = store_.p.get();
    cfg_.Ref = rootRef_.get();
    cfg_.JournalRef = journalRef_.get();
    cfg_.Salt.assign(keys_->Salt.View().begin(), keys_->Salt.View().end());
    cfg_.Historique = history_.get();
    authz::Authorizer* signer = authorizer_.p.get();
    cfg_.SignerSuperbloc = [signer](base::ByteView b) { return signer->SignerSuperbloc(b); };
    cfg_.VerifierSuperbloc = [signer](base::ByteView b, base::ByteView sig) {
      return signer->VerifierSuperbloc(b, sig);
    };
    cfg_.Conteneur = container_;
    // The key answer has given all it holds.
    keys_.reset();
  }

  // Formats a blank container (or any, with -format).
  base::Error formatIfBlank() {
    bool format = o_.Format;
    if (!format) {
      auto r = rootRef_->Read();
      if (!r && base::Is(r.error(), store::ErrReferenceNotFound)) {
        format = true;
      } else if (!r) {
        return base::Errorf("lecture de la racine: {}", r.error());
      }
    }
    if (!format) return {};
    if (base::Error err = volume::Format(stop_->ctx, cfg_))
      return base::Errorf("formatage: {}", err);
    return {};
  }

  // Mounts, then reads the quota once in a task of its own.
  base::Error mount() {
    auto v = volume::Mount(stop_->ctx, cfg_);
    if (!v) return base::Errorf("montage: {}", v.error());
    volume_.v = std::move(*v);
    auto [ctx, cancel] = base::WithCancel(stop_->ctx);
    volume_.stopQuota = std::move(cancel);
    // Without a thread the maintenance loop's quota upkeep reads it later.
    base::Error refused =
        volume_.quota.Go([ctx, v = volume_.v.get(), errors = errors_](std::stop_token) {
          if (base::Error err = v->RafraichirQuota(ctx); err && !ctx.Done()) {
            errors(fmt::format("velmorfsd: lecture du quota: {}", err));
          }
        });
    if (refused) errors_(fmt::format("velmorfsd: lecture du quota: {}", refused));
    return {};
  }

  // Notices and alerts (SIGPIPE is ignored from here on), then the
  // maintenance loop.
  base::Error startAlertsAndMaintenance() {
    auto alerts = brancherDetecteur(*volume_.v, flux_.Output);
    if (!alerts) return base::Errorf("avis et alertes: {}", alerts.error());
    alerts_ = std::move(*alerts);
    maintenance_.emplace(*volume_.v, errors_, unpublished_);
    maintenance_->maintained = VolumeMaintenance(*volume_.v, maintenance_->suivi);
    alerte::Detecteur* detector = alerts_.detector.get();
    auto loop = std::make_unique<MaintenanceLoop>(
        stop_->ctx, *maintenance_->maintained,
        [detector, upkeep = base::FreedMemoryUpkeep()]() mutable {
          detector->Tick();
          // After a burst of clients, what it left freed goes back.
          upkeep.Pass();
        },
        errors_);
    if (base::Error err = loop->Demarrer()) return base::Errorf("boucle d entretien: {}", err);
    maintenance_->loop = std::move(loop);
    return {};
  }

  // The Adapter API, then the status lines.
  base::Error listen() {
    // Each session's requests reach the volume under the stop context, the
    // one the session is served with.
    auto ln = api::Listener::Listen(o_.Socket, adapter::NewHandlerFactory(volume_.v));
    if (!ln) return base::Errorf("ecoute: {}", ln.error());
    service_ = std::make_unique<Service>(std::move(*ln), out_, errors_);
    out_(fmt::format("velmorfsd: volume monte, generation {}", volume_.v->Generation()));
    out_(fmt::format("velmorfsd: adapter API sur {}", service_->Chemin()));
    // With -compact-unsafe compaction keeps no versions of its own.
    if (o_.CompactUnsafe) {
      errors_(
          "velmorfsd: ATTENTION — compactage SANS retention client. Le magasin garde la sienne.");
    }
    retention_ = o_.CompactUnsafe ? base::Duration{0} : kRetention;
    return {};
  }

  // The compaction supervisor, which the maintenance loop examines from its
  // next pass on.
  base::Error startCompaction() {
    auto dossier = dossierEtatCompactage();
    if (!dossier) return base::Errorf("dossier d etat du compactage: {}", dossier.error());
    compactor_ = VolumeCompactor(*volume_.v);
    suivi_ = std::make_shared<suiviCompactage>(*compactor_, retention_, alerts_.avis, *dossier,
                                               nomDuVolume(o_.Socket));
    maintenance_->suivi.store(suivi_);
    return {};
  }

  // The administration socket beside the Adapter API's.
  base::Error startAdmin() {
    VELMORFS_ASSIGN_OR_RETURN(admin_, demarrerAdmin(stop_->ctx, volume_.v, suivi_,
                                                    service_->Chemin(), retention_, out_, errors_));
    adminRequests_.listener = admin_->Listening();
    return {};
  }

  // The NFS server, when -nfs names an address.
  base::Error startNfs() {
    if (o_.Nfs.empty()) return {};
    VELMORFS_ASSIGN_OR_RETURN(nfs_,
                              demarrerNFS(stop_->ctx, o_.Nfs, volume_.v, random_, out_, errors_));
    return {};
  }

  // The SMB server, when -smb names an address; its listener closes first
  // at the stop.
  base::Error startSmb() {
    if (o_.Smb.empty()) return {};
    VELMORFS_ASSIGN_OR_RETURN(
        smb_, demarrerSMB(stop_->ctx, o_.Smb, volume_.v, o_.Name, random_, out_, errors_));
    return {};
  }

  // -fuse is always refused.
  base::Error refuseFuse() const {
    if (!o_.Fuse.empty()) return ErrFuse;
    return {};
  }

  const Options& o_;
  bool& unpublished_;  // set when the final publication failed
  const Flux flux_;
  const LineWriter out_;
  const LineWriter errors_;
  const crypto::Suite& suite_ = crypto::DefaultSuite();
  crypto::sysrand::Source random_;
  base::Bytes container_;
  base::Bytes device_;

  // --- Acquired in this order, released in the reverse order ---
  std::optional<SignalContext> signals_;
  std::optional<StopContext> stop_;
  WipedSession session_;
  KeyChannel channel_;
  std::optional<junction::KeyResponse> keys_;
  Closed<keyring::Provider> keyring_;
  Closed<authz::Authorizer> authorizer_;
  Closed<store::Store> store_;
  std::unique_ptr<commit::RootRef> rootRef_;
  std::unique_ptr<volume::JournalRef> journalRef_;
  std::unique_ptr<volume::Historique> history_;
  volume::Config cfg_;
  // Before the volume, which keeps an observer that reports to the
  // detector until it closes; the line queue lives until the end.
  Alerts alerts_;
  MountedVolume volume_{errors_};
  // What the supervisor compacts: it outlives the requests that may still
  // hold the supervisor.
  std::unique_ptr<compacteur> compactor_;
  AdminRequests adminRequests_;
  std::optional<Maintenance> maintenance_;
  std::unique_ptr<Service> service_;
  base::Duration retention_{};
  // Also held by the maintenance loop's holder and the administration
  // handler; stopped with the loop.
  std::shared_ptr<suiviCompactage> suivi_;
  std::unique_ptr<AdminServer> admin_;
  std::unique_ptr<NfsServer> nfs_;
  std::unique_ptr<SmbServer> smb_;
};

}  // namespace

std::string UnpublishedLine(const volume::Unpublished& n) {
  if (n.Nodes == 0) {
    return n.StoredJournal ? "velmorfsd: non publie a l arret: le journal d intention stocke sera "
                             "rejoue au prochain demarrage"
                           : "velmorfsd: non publie a l arret: aucune modification gardee";
  }
  if (n.AllAtJournal) {
    return fmt::format(
        "velmorfsd: non publie a l arret: {} noeud(s) modifie(s), gardes par le journal d "
        "intention, rejoues au prochain demarrage",
        n.Nodes);
  }
  if (n.StoredJournal) {
    return fmt::format(
        "velmorfsd: non publie a l arret: {} noeud(s) modifie(s); le journal d intention stocke "
        "n en garde qu une partie, rejouee au prochain demarrage, le reste est perdu",
        n.Nodes);
  }
  return fmt::format(
      "velmorfsd: non publie a l arret: {} noeud(s) modifie(s), perdus (aucun journal d intention "
      "stocke)",
      n.Nodes);
}

base::Error run(const Options& o, const Flux& flux) {
  bool unpublished = false;
  // The daemon is released before the status is known: the final
  // publication is one of its release steps.
  base::Error err = Daemon(o, flux, unpublished).Run();
  if (!err && unpublished) return ErrUnpublished;
  return err;
}

int Principal(const std::vector<std::string>& args, const Flux& flux) {
  {
    // A subcommand's streams are written once it ends: its report is whole
    // or absent.
    std::ostringstream out;
    std::ostringstream err;
    Terminal t{.out = out, .err = err, .home = homeFolder()};
    const std::optional<int> status = runSubcommand(args, t);
    writeAll(flux.Output, out.str());
    writeAll(flux.Errors, err.str());
    if (status) return *status;
  }
  std::string text;
  const ParsedOptions l = ReadOptions(args, text, Subcommands());
  writeAll(flux.Errors, text);
  if (!l.options) return l.status;
  if (base::Error err = run(*l.options, flux)) {
    // The final publication's failure has its lines already.
    if (!base::Is(err, ErrUnpublished)) lineWriter(flux.Errors)(fmt::format("velmorfsd: {}", err));
    return 1;
  }
  return 0;
}

}  // namespace velmorfs::velmorfsd
