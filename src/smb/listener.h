#pragma once

// The SMB listener: a TCP socket on a loopback IP literal, one thread per
// accepted connection (frames in, the engine, answers out under the
// connection's writer lock), the table of live connections, and an
// orderly shut-down that joins every connection's thread.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/tcp_socket.h"
#include "base/thread_annotations.h"
#include "smb/server.h"
#include "smb/session.h"
#include "smb/wake_up_scheduler.h"

namespace velmorfs::smb {

class Ecouteur {
 public:
  ~Ecouteur();
  Ecouteur(const Ecouteur&) = delete;
  Ecouteur& operator=(const Ecouteur&) = delete;

  // Runs the accept loop until the listener closes: nothing on an orderly
  // close, else the error. A transient accept failure (descriptors or
  // memory) is retried after a growing pause.
  base::Error Servir(const base::Context& ctx);

  // Shuts everything down once: the listening socket, then every live
  // connection, whose threads are joined before it returns.
  void Fermer();

  // The TCP port of the listening socket.
  uint16_t Port() const { return ln_->Port(); }

  // The sessions of the live connections.
  std::vector<std::shared_ptr<Session>> sessionsVivantes() const;

  // Change notification's two sources, which the daemon installs: a change
  // made through the file service, and a change of the tree made elsewhere
  // (the volume's reload hook; it only schedules). Either is delivered to
  // the pending CHANGE_NOTIFY requests 100 ms after the first report.
  void SignalerMutation(const Mutation& m) { reveil_.SignalerMutation(m); }
  void ReveillerNotifications() { reveil_.ReveillerNotifications(); }

 private:
  friend base::Result<std::unique_ptr<Ecouteur>> Ecouter(const std::string& adresse, const Serveur& srv);
  Ecouteur(const Serveur& srv, std::unique_ptr<base::TcpListener> ln);

  struct Connexion;
  // Stops accepting and shuts every live connection down, without waiting.
  void arreter();
  void servirConnexion(const base::Context& ctx, std::shared_ptr<Connexion> c);

  const Serveur& srv_;
  std::unique_ptr<base::TcpListener> ln_;

  mutable std::mutex mu_;  // guards fermant_ and vivantes_; before every session's lock
  std::condition_variable change_;
  bool fermant_ VELMORFS_GUARDED_BY(mu_) = false;
  std::map<Connexion*, std::shared_ptr<Connexion>> vivantes_ VELMORFS_GUARDED_BY(mu_);

  WakeUpScheduler reveil_;  // its lock comes after mu_

  base::TaskGroup connexions_;  // one thread per accepted connection
};

// Listens at "host:port", the host a loopback IP literal (127.0.0.0/8 or
// ::1); port 0 lets the system choose.
base::Result<std::unique_ptr<Ecouteur>> Ecouter(const std::string& adresse, const Serveur& srv);

}  // namespace velmorfs::smb
