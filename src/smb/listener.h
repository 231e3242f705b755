#pragma once

// The SMB listener: a TCP socket on a loopback IP literal, one thread per
// accepted connection reading its frames, the table of live connections,
// and an orderly shut-down that joins every connection's thread. A
// connection's READ, WRITE and QUERY_INFO requests are served side by side
// on workers the connections share (signature check, the file service,
// the answer signed and written under the connection's writer lock; READ
// answers in the order their requests came, the others as each
// completes, those ready together in one write); every other message
// waits for
// those in flight and is served on the reading thread, in order.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/kept_threads.h"
#include "base/log.h"
#include "base/repeat_limit.h"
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
  friend base::Result<std::unique_ptr<Ecouteur>> Ecouter(const std::string& adresse,
                                                         const Serveur& srv);
  Ecouteur(const Serveur& srv, std::unique_ptr<base::TcpListener> ln);

  struct Connection;
  // Stops accepting and shuts every live connection down, without waiting.
  void arreter();
  void servirConnexion(const base::Context& ctx, std::shared_ptr<Connection> c);
  // Serves a message read on `c` on a worker, once fewer than the most
  // allowed are in flight; on the calling thread if no worker can start.
  void serveApart(const base::Context& ctx, const std::shared_ptr<Connection>& c,
                  base::Bytes message);
  // Files the answer to a message served on a worker (none when the
  // message was malformed): a READ's under the `ticket` it took, any
  // other's to leave at once. Then, unless another thread is writing
  // answers, writes every answer whose turn has come, those ready together
  // in one write, and counts each served once it has left.
  static void answer(Connection& c, std::optional<uint64_t> ticket,
                     std::optional<base::Bytes> reply);
  // Asks a worker to serve the WRITEs waiting on `c` together.
  void serveWaitingWrites(const base::Context& ctx, const std::shared_ptr<Connection>& c);
  // Files the answers of several messages that leave at once, as answer.
  static void answerOthers(Connection& c, std::vector<std::optional<base::Bytes>> replies);
  // Writes the answers whose turn has come, `lock` on the connection's
  // order lock, unless another thread is at it.
  static void drain(Connection& c, std::unique_lock<std::mutex>& lock);

  const Serveur& srv_;
  std::unique_ptr<base::TcpListener> ln_;

  mutable std::mutex mu_;  // guards fermant_ and vivantes_; before every session's lock
  std::condition_variable change_;
  bool fermant_ VELMORFS_GUARDED_BY(mu_) = false;
  std::map<Connection*, std::shared_ptr<Connection>> vivantes_ VELMORFS_GUARDED_BY(mu_);

  WakeUpScheduler reveil_;  // its lock comes after mu_

  // Serve the messages in flight of every connection; idle once every
  // connection's thread, which waits for its own, has ended.
  base::KeptThreads workers_;
  // Whether the file service writes WRITEs in flight together; without it
  // each is served on a worker of its own.
  const bool groupWrites_;
  base::RepeatLimit refus_{"smb: connexion refusee", [](std::string l) { base::LogLine(l); }};
  base::TaskGroup connections_;  // one thread per accepted connection
};

// Listens at "host:port", the host a loopback IP literal (127.0.0.0/8 or
// ::1); port 0 lets the system choose.
base::Result<std::unique_ptr<Ecouteur>> Ecouter(const std::string& adresse, const Serveur& srv);

}  // namespace velmorfs::smb
