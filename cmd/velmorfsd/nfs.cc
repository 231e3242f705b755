/*
 * Runs an NFS server over a volume on a task of its own. demarrerNFS registers the service's
 * operations, opens the listener, hands all three objects to an NfsServer and starts serving
 * before it reports the port. Fermer closes the listener and only then waits for the task.
 */
#include "velmorfsd/nfs.h"

#include <fmt/format.h>

#include "nfs/rpc.h"

namespace velmorfs::velmorfsd {

base::Error NfsServer::Servir(const base::Context& stop, LineWriter errors) {
  return task_.Go([this, stop, errors = std::move(errors)](std::stop_token) {
    if (base::Error err = ecouteur_->Servir(stop))
      errors(fmt::format("velmorfsd: serveur NFS: {}", err));
  });
}

void NfsServer::Fermer() {
  ecouteur_->Fermer();
  task_.Wait();
}

base::Result<std::unique_ptr<NfsServer>> demarrerNFS(const base::Context& stop,
                                                     const std::string& adresse,
                                                     std::shared_ptr<volume::Volume> vol,
                                                     crypto::Random& alea, const LineWriter& output,
                                                     const LineWriter& errors) {
  auto serveur = std::make_shared<nfs::Serveur>();
  std::unique_ptr<nfs::Service> service = nfs::NouveauService(std::move(vol), alea);
  service->Enregistrer(*serveur);
  auto e = nfs::Ecouteur::Ecouter(adresse, serveur, nfs::VerifierPortSource);
  if (!e) return base::Fail(base::Errorf("serveur NFS: {}", e.error()));
  auto s = std::make_unique<NfsServer>(std::move(service), std::move(serveur), std::move(*e));
  // On failure `s` is destroyed on return, and its destructor runs Fermer, so the listener is
  // closed here too.
  if (base::Error err = s->Servir(stop, errors)) {
    return base::Fail(base::Errorf("serveur NFS: {}", err));
  }
  // Read back from the listener, since `adresse` may ask for port 0, meaning a free one.
  const uint16_t port = s->Port();
  output(fmt::format("velmorfsd: nfs-port {}", port));
  output("velmorfsd: monter avec");
  output(fmt::format(
      "  sudo mount -t nfs -o vers=4.0,resvport,port={} 127.0.0.1:/ <point de montage>", port));
  return s;
}

}  // namespace velmorfs::velmorfsd
