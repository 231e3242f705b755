#pragma once

// The Adapter API's Unix-socket listener: the socket file has mode 0600 in
// a folder created with mode 0700, and only processes of one user (the
// daemon's own) may connect; every accepted connection becomes a Session.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/request_pool.h"
#include "api/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/unix_socket.h"

namespace velmorfs::api {

struct ListenerOptions {
  // The only user id allowed to connect; the process's real user id when
  // unset.
  std::optional<uint32_t> OwnerID{};
  // Threads that run the requests of all the sessions together.
  size_t Workers = kRequestWorkers;
  // Stands in for the system's refusal of a worker thread (tests).
  StartFault WorkerFault{};
};

class Listener {
 public:
  // Creates the socket's folder and its missing parents with mode 0700 (a
  // folder that exists keeps its mode), replaces whatever file is at the
  // path, and listens there with mode 0600. Failures: ErrSocketDirectory,
  // ErrSocketExists, ErrListen, each over its cause.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& path,
                                                        HandlerFactory factory,
                                                        ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts one connection and makes its session. A peer of another user,
  // or whose identity cannot be read, is closed at once and its refusal
  // returned (ErrRefusedConnection, ErrPeerIdentity); the listener stays
  // open. A shortage of descriptors or memory is waited out with a growing
  // pause (5 ms to 1 s) instead of being returned. base::ErrClosedSocket
  // after Shutdown or Close; the context's error when it ends first (which
  // shuts the listener down).
  base::Result<std::unique_ptr<Session>> Accept(const base::Context& ctx);

  // Wakes a waiting Accept and refuses later ones; any thread.
  void Shutdown();
  // Shuts down, waits for a running Accept to leave, closes the socket and
  // removes its file.
  base::Error Close();

  const std::string& Path() const { return ln_->Path(); }
  uint32_t OwnerID() const { return ownerID_; }

 private:
  friend struct ListenerTestPeer;
  using acceptFunc =
      std::function<base::Result<std::unique_ptr<base::UnixConn>>(const base::Context&)>;

  Listener(std::unique_ptr<base::UnixListener> ln, uint32_t ownerID, HandlerFactory factory,
           std::shared_ptr<RequestPool> pool);

  base::Result<std::unique_ptr<Session>> acceptOne(const base::Context& ctx);

  std::unique_ptr<base::UnixListener> ln_;
  const uint32_t ownerID_;
  const HandlerFactory factory_;
  // Shared with every session, which keeps it as long as it lives.
  const std::shared_ptr<RequestPool> pool_;
  // The socket's accept; tests stand in for the system's shortages here.
  acceptFunc acceptConn_;

  std::mutex mu_;  // guards shut_ and accepting_; leaf
  std::condition_variable changed_;
  bool shut_ VELMORFS_GUARDED_BY(mu_) = false;
  int accepting_ VELMORFS_GUARDED_BY(mu_) = 0;
};

}  // namespace velmorfs::api
