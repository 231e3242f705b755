#pragma once

// The NFS listener: TCP on a loopback address, a peer check on every
// accepted connection, one task per connection serving its calls one after
// the other.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/repeat_limit.h"
#include "base/tasks.h"
#include "base/tcp_socket.h"
#include "base/thread_annotations.h"
#include "nfs/rpc.h"
#include "nfs/server.h"

namespace velmorfs::nfs {

// Decides whether a peer is served (an error refuses it).
using VerificationPair = std::function<base::Error(const PeerEndpoint&)>;

class Ecouteur {
 public:
  // Listens at `adresse`, which VerifierAdresseEcoute must pass (its error
  // is returned unchanged); "nfs: ecoute sur %s: %w" when listening fails.
  // The daemon checks peers with VerifierPortSource.
  static base::Result<std::unique_ptr<Ecouteur>> Ecouter(const std::string& adresse,
                                                         std::shared_ptr<const Serveur> serveur,
                                                         VerificationPair verifier);
  // Closes (Fermer); Servir must have returned.
  ~Ecouteur();
  Ecouteur(const Ecouteur&) = delete;
  Ecouteur& operator=(const Ecouteur&) = delete;

  // Accepts and serves until Fermer or the end of ctx (then no error);
  // "nfs: acceptation: %w" when accepting fails otherwise. Calls are served
  // under ctx, and Fermer runs before it returns.
  base::Error Servir(const base::Context& ctx);
  // Closes the listener and every live connection and waits for their
  // tasks; later calls do nothing.
  void Fermer();
  // The port the listener is bound to.
  uint16_t Port() const { return ln_->Port(); }

 private:
  Ecouteur(std::unique_ptr<base::TcpListener> ln, std::shared_ptr<const Serveur> serveur,
           VerificationPair verifier);

  void servirConnexion(const base::Context& ctx, uint64_t id, std::shared_ptr<base::TcpConn> conn,
                       const PeerEndpoint& pair);
  // Serves one record; false when the connection must end.
  bool serveRecord(const base::Context& ctx, base::TcpConn& conn, const base::Bytes& rec);

  std::unique_ptr<base::TcpListener> ln_;
  const std::shared_ptr<const Serveur> serveur_;
  const VerificationPair verifier_;

  std::mutex mu_;  // guards fermant_, vivantes_ and next_; leaf
  bool fermant_ VELMORFS_GUARDED_BY(mu_) = false;
  std::map<uint64_t, std::shared_ptr<base::TcpConn>> vivantes_ VELMORFS_GUARDED_BY(mu_);
  uint64_t next_ VELMORFS_GUARDED_BY(mu_) = 0;

  base::RepeatLimit refus_{"nfs: connexion refusee", [](std::string l) { base::LogLine(l); }};
  base::TaskGroup connections_;  // one task per live connection
};

}  // namespace velmorfs::nfs
