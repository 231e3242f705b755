#include "velmorfsd/demon.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "adapter/adapter.h"
#include "api/listener.h"
#include "authz/authz.h"
#include "base/context.h"
#include "base/tasks.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"
#include "junction/junction.h"
#include "keyring/provider.h"
#include "store/errors.h"
#include "store/store.h"
#include "velmorfsd/alertes.h"
#include "velmorfsd/entretien.h"
#include "velmorfsd/errors.h"
#include "velmorfsd/magasin.h"
#include "velmorfsd/nfs.h"
#include "velmorfsd/smb.h"
#include "velmorfsd/service.h"
#include "velmorfsd/signaux.h"
#include "volume/references.h"
#include "volume/trace.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

namespace {

// How long closing the volume may take at the stop.
constexpr base::Duration kLimiteFermeture = std::chrono::seconds(5);

// One write for the whole text, so that lines of several tasks never
// interleave; errors are ignored (a launcher that stopped reading loses
// its lines).
void ecrireTout(int fd, std::string_view texte) {
  while (!texte.empty()) {
    const ssize_t n = ::write(fd, texte.data(), texte.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    texte.remove_prefix(static_cast<size_t>(n));
  }
}

LineWriter ecrivain(int fd) {
  return [fd](std::string_view ligne) {
    std::string l(ligne);
    l.push_back('\n');
    ecrireTout(fd, l);
  };
}

// The release steps registered during start-up, run in the reverse order
// on every way out.
class Liberations {
 public:
  Liberations() = default;
  Liberations(const Liberations&) = delete;
  Liberations& operator=(const Liberations&) = delete;
  ~Liberations() {
    for (auto it = etapes_.rbegin(); it != etapes_.rend(); ++it) (*it)();
  }
  void Ajouter(std::function<void()> etape) { etapes_.push_back(std::move(etape)); }

 private:
  std::vector<std::function<void()>> etapes_;
};

}  // namespace

base::Error run(const Options& o, const Flux& flux) {
  const LineWriter sortie = ecrivain(flux.Sortie);
  const LineWriter erreurs = ecrivain(flux.Erreurs);

  if (o.Container.empty()) return ErrConteneurRequis;
  auto conteneur = decodeHex(o.Container);
  if (!conteneur) return base::Errorf("identifiant de conteneur: {}", conteneur.error());
  auto device = decodeHex(o.Device);
  if (!device) return base::Errorf("identifiant de device: {}", device.error());

  const crypto::Suite& suite = crypto::DefaultSuite();
  crypto::sysrand::Source aleas;

  // Everything the daemon holds, in the order of acquisition; the release
  // steps below empty them in the reverse order, before they are destroyed.
  std::optional<ContexteSignaux> signaux;
  base::Context stop = base::Background();
  base::CancelFunc arreter;
  junction::Session session;
  std::unique_ptr<junction::Client> canal;
  base::TaskGroup veille;
  std::optional<junction::KeyResponse> cles;
  std::unique_ptr<keyring::Provider> trousseau;
  std::unique_ptr<authz::Authorizer> autorisation;
  std::unique_ptr<store::Store> magasin;
  std::unique_ptr<commit::RootRef> racine;
  std::unique_ptr<volume::JournalRef> journal;
  std::unique_ptr<volume::Historique> historique;
  std::shared_ptr<volume::Volume> vol;
  base::CancelFunc arreterQuota;
  base::TaskGroup quota;
  Alertes alertes;  // the line queue lives until the process ends
  std::unique_ptr<Entretenu> entretenu;
  std::unique_ptr<BoucleEntretien> boucle;
  std::unique_ptr<Service> service;
  std::unique_ptr<ServeurNFS> serveurNFS;
  std::unique_ptr<ServeurSMB> serveurSMB;
  Liberations liberations;  // last: runs first

  // 5. The stop context: a signal, the key channel breaking or the end of
  // serving cancels it.
  signaux.emplace(base::Background());
  std::tie(stop, arreter) = base::WithCancel(signaux->Contexte());
  liberations.Ajouter([&] { signaux->Arreter(); });
  liberations.Ajouter([&] { arreter(); });

  // 6. The session, from standard input.
  {
    auto s = junction::LireSessionJonction(stop, flux.Entree);
    if (!s) return base::Errorf("remise de session: {}", s.error());
    session = std::move(*s);
  }
  liberations.Ajouter([&] { session.Wipe(); });

  // 7-9. The key channel, the keys and the channel's watch.
  {
    auto c = junction::Client::Dial(stop, o.Keys, session, &aleas, arreter);
    if (!c) return c.error();
    canal = std::move(*c);
  }
  liberations.Ajouter([&] {
    // The watch first, so that no keepalive meets the closed channel.
    veille.RequestStop();
    veille.Wait();
    (void)canal->Close();
    canal.reset();
  });
  {
    junction::KeyRequest demande{.ContainerID = *conteneur, .Name = o.Name, .DeviceID = *device};
    auto k = canal->RequestKeys(stop, demande);
    if (!k) return base::Errorf("obtention des cles: {}", k.error());
    cles.emplace(std::move(*k));
  }
  junction::LancerVeilleCanal(veille, stop, *canal, arreter);

  // 10-13. Keys, authoriser and store.
  {
    auto p =
        keyring::NewProvider(suite, cles->ContainerKey.View(), cles->Salt.View(), cles->Generation);
    if (!p) return base::Errorf("trousseau: {}", p.error());
    trousseau = std::move(*p);
  }
  liberations.Ajouter([&] {
    (void)trousseau->Close();
    trousseau.reset();
  });
  {
    auto a = construireAutorisation(suite, *cles, *conteneur, aleas);
    if (!a) return a.error();
    autorisation = std::move(*a);
  }
  liberations.Ajouter([&] {
    autorisation->Close();
    autorisation.reset();
  });
  if (cles->StoreURL.empty() && o.Store.empty()) return ErrAucuneAdresseMagasin;
  {
    auto st = ouvrirMagasin(o.Store, cles->StoreURL, *autorisation, o.Insecure, erreurs);
    if (!st) return st.error();
    magasin = std::move(*st);
  }
  liberations.Ajouter([&] {
    (void)magasin->Close();
    magasin.reset();
  });

  // 14-16. References, history and the volume's configuration. The
  // references keep working after the stop, for the final publication.
  const base::Context durable = base::WithoutCancel(stop);
  const base::Bytes pseudonyme = autorisation->Pseudonym();
  racine = volume::NewRootRef(*magasin, *conteneur, durable);
  journal = volume::NewJournalRef(*magasin, *conteneur, pseudonyme, durable);
  historique = volume::NewHistoriqueConteneur(*magasin, *conteneur, pseudonyme);

  volume::Config cfg;
  cfg.Suite = &suite;
  cfg.Random = &aleas;
  cfg.Keys = trousseau.get();
  cfg.Store = magasin.get();
  cfg.Ref = racine.get();
  cfg.JournalRef = journal.get();
  cfg.Salt.assign(cles->Salt.View().begin(), cles->Salt.View().end());
  cfg.Historique = historique.get();
  authz::Authorizer* signataire = autorisation.get();
  cfg.SignerSuperbloc = [signataire](base::ByteView b) { return signataire->SignerSuperbloc(b); };
  cfg.VerifierSuperbloc = [signataire](base::ByteView b, base::ByteView sig) {
    return signataire->VerifierSuperbloc(b, sig);
  };
  cfg.Conteneur = *conteneur;
  // The key answer has given all it holds.
  cles.reset();

  // 17-19. Format a blank container, then mount.
  bool formater = o.Format;
  if (!formater) {
    auto r = racine->Read();
    if (!r && base::Is(r.error(), store::ErrReferenceIntrouvable)) {
      formater = true;
    } else if (!r) {
      return base::Errorf("lecture de la racine: {}", r.error());
    }
  }
  if (formater) {
    if (base::Error err = volume::Format(stop, cfg)) return base::Errorf("formatage: {}", err);
  }
  {
    auto v = volume::Mount(stop, cfg);
    if (!v) return base::Errorf("montage: {}", v.error());
    vol = std::move(*v);
  }
  // 20. One quota read in a task of its own. The release step ends it
  // before the volume closes.
  {
    auto [ctx, cancel] = base::WithCancel(stop);
    arreterQuota = std::move(cancel);
    quota.Go([ctx, v = vol.get(), erreurs](std::stop_token) {
      if (base::Error err = v->RafraichirQuota(ctx); err && !ctx.Done()) {
        erreurs(fmt::format("velmorfsd: lecture du quota: {}", err));
      }
    });
  }
  liberations.Ajouter([&] {
    arreterQuota();
    quota.Wait();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimiteFermeture);
    if (base::Error err = vol->Close(ctx)) {
      erreurs(fmt::format("velmorfsd: relachement des baux: {}", err));
    }
    cancel();
    vol->Observer(nullptr);
    vol.reset();
  });

  // 21. Notices and alerts; SIGPIPE is ignored from here on.
  alertes = brancherDetecteur(*vol, flux.Sortie);

  // 22. The maintenance loop.
  entretenu = EntretienVolume(*vol);
  alerte::Detecteur* detecteur = alertes.detecteur.get();
  boucle = std::make_unique<BoucleEntretien>(
      stop, *entretenu, [detecteur] { detecteur->Tick(); }, erreurs);
  liberations.Ajouter([&] {
    boucle->Arreter();
    boucle.reset();
    entretenu.reset();
    // The final publication, under a context of its own: the stop
    // context has ended by now.
    if (base::Error err = vol->Flush(volume::AvecCause(base::Background(), "arret"))) {
      erreurs(fmt::format("velmorfsd: commit final: {}", err));
    }
  });

  // 23-24. The Adapter API, then the status lines.
  {
    // Each session's requests reach the volume under the stop context, the
    // one the session is served with.
    auto ln = api::Listener::Listen(o.Socket, adapter::NewHandlerFactory(vol));
    if (!ln) return base::Errorf("ecoute: {}", ln.error());
    service = std::make_unique<Service>(std::move(*ln), sortie, erreurs);
  }
  liberations.Ajouter([&] {
    (void)service->Fermer();
    service.reset();
  });
  sortie(fmt::format("velmorfsd: volume monte, generation {}", vol->Generation()));
  sortie(fmt::format("velmorfsd: adapter API sur {}", service->Chemin()));

  // 25. With -compact-unsafe compaction keeps no versions of its own (a
  // retention of 0 for the supervisor, below, once it exists).
  if (o.CompactUnsafe) {
    erreurs("velmorfsd: ATTENTION — compactage SANS retention client. Le magasin garde la sienne.");
  }
  // 26-28. PENDING: the compaction supervisor (its state folder, retention
  // 30 days or 0) and the administration socket start here once they exist.

  // 29. The NFS server.
  if (!o.Nfs.empty()) {
    VELMORFS_ASSIGN_OR_RETURN(serveurNFS, demarrerNFS(stop, o.Nfs, vol, aleas, sortie, erreurs));
    liberations.Ajouter([&] { serveurNFS.reset(); });
  }
  // 30. The SMB server; its listener closes first at the stop.
  if (!o.Smb.empty()) {
    VELMORFS_ASSIGN_OR_RETURN(serveurSMB, demarrerSMB(stop, o.Smb, o.Name, aleas, sortie, erreurs));
    liberations.Ajouter([&] { serveurSMB.reset(); });
  }
  // 31. -fuse is always refused.
  if (!o.Fuse.empty()) return ErrFuse;

  // 32. Serve until the stop.
  return service->Servir(stop);
}

int Principal(const std::vector<std::string>& args, const Flux& flux) {
  std::string texte;
  const Lecture l = LireOptions(args, texte);
  ecrireTout(flux.Erreurs, texte);
  if (!l.options) return l.statut;
  if (base::Error err = run(*l.options, flux)) {
    ecrivain(flux.Erreurs)(fmt::format("velmorfsd: {}", err));
    return 1;
  }
  return 0;
}

}  // namespace velmorfs::velmorfsd
