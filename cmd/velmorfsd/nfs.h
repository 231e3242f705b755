#pragma once

// The NFS server of the daemon: the file service over the mounted volume,
// its operations registered into an RPC server, a listener on a loopback
// address and the task that serves it.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "crypto/suite.h"
#include "nfs/listener.h"
#include "nfs/operations.h"
#include "nfs/server.h"
#include "velmorfsd/line_writer.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

class NfsServer {
 public:
  NfsServer(std::unique_ptr<nfs::Service> service, std::shared_ptr<nfs::Serveur> serveur,
            std::unique_ptr<nfs::Ecouteur> ecouteur)
      : service_(std::move(service)),
        serveur_(std::move(serveur)),
        ecouteur_(std::move(ecouteur)) {}
  ~NfsServer() { Fermer(); }
  NfsServer(const NfsServer&) = delete;
  NfsServer& operator=(const NfsServer&) = delete;

  // Serves in a task of its own until Fermer or the end of `stop`; a
  // failure of serving is one line on `errors`. Fails when no thread can
  // be had for the task.
  [[nodiscard]] base::Error Servir(const base::Context& stop, LineWriter errors);
  // Closes the listener and its connections, and waits for the serving
  // task; later calls do nothing.
  void Fermer();
  uint16_t Port() const { return ecouteur_->Port(); }

 private:
  std::unique_ptr<nfs::Service> service_;
  std::shared_ptr<nfs::Serveur> serveur_;
  std::unique_ptr<nfs::Ecouteur> ecouteur_;
  base::TaskGroup task_;  // last: joined first
};

// Starts the NFS server on `adresse` ("serveur NFS: %w" when it cannot
// listen), serves it under `stop` in a task whose failure is a line on
// `errors`, and writes the port and the mount command on `output`.
base::Result<std::unique_ptr<NfsServer>> demarrerNFS(const base::Context& stop,
                                                     const std::string& adresse,
                                                     std::shared_ptr<volume::Volume> vol,
                                                     crypto::Random& alea, const LineWriter& output,
                                                     const LineWriter& errors);

}  // namespace velmorfs::velmorfsd
