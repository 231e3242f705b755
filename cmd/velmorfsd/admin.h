#pragma once

// The daemon's administration socket: its path beside the Adapter API
// socket, the removal of sockets that dead daemons left in that folder, and
// the listener served until the stop.

#include <memory>
#include <string>

#include "api/admin.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "velmorfsd/compaction_supervisor.h"
#include "velmorfsd/line_writer.h"
#include "volume/volume.h"

namespace velmorfs::velmorfsd {

// The Adapter API socket's folder joined with "admin-" and its file name;
// empty for an empty path.
std::string cheminAdmin(const std::string& apiSocket);

// Removes the folder's "admin-*.sock" sockets that nobody serves: those
// modified 10 s ago or more whose connection is refused. Each removal is
// logged; every other case (a regular file, a young or served socket, a
// failure) keeps the file.
void nettoyerCanauxOrphelins(const std::string& folder);

class AdminServer {
 public:
  explicit AdminServer(std::shared_ptr<api::AdminListener> listener);
  ~AdminServer() { (void)Fermer(); }
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  const std::string& Chemin() const { return listener_->Path(); }
  // The listener, whose connection tasks the daemon joins later than it
  // closes the listener.
  const std::shared_ptr<api::AdminListener>& Listening() const { return listener_; }

  // Serves in a task of its own until Fermer or the end of `stop`; fails
  // when no thread can be had for the task.
  [[nodiscard]] base::Error Servir(const base::Context& stop, LineWriter errors);
  // Stops accepting and removes the socket file; requests being served go
  // on. Safe to call twice.
  base::Error Fermer();

 private:
  const std::shared_ptr<api::AdminListener> listener_;
  base::TaskGroup serving_;  // last: joined first
};

// Removes the stale sockets beside the administration socket of
// `apiSocket`, listens there and serves the volume's administration until
// the stop, then writes "velmorfsd: administration sur <path>" on `out`.
// Requests reach the volume under `stop` with `retention`, and the
// compaction supervisor `suivi`.
base::Result<std::unique_ptr<AdminServer>> demarrerAdmin(const base::Context& stop,
                                                         std::shared_ptr<volume::Volume> v,
                                                         std::shared_ptr<suiviCompactage> suivi,
                                                         const std::string& apiSocket,
                                                         base::Duration retention, LineWriter out,
                                                         LineWriter errors);

}  // namespace velmorfs::velmorfsd
