#pragma once

// Unix-domain stream sockets: a listener at a path, accepted and dialled
// connections with the peer's credentials. Reads, writes and their
// interruption are those of every stream socket (stream_socket.h).

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "base/stream_socket.h"

namespace velmorfs::base {

// Who is at the other end of a connection, as the kernel saw it connect.
struct PeerCredentials {
  uid_t UID = 0;
  gid_t GID = 0;
  pid_t PID = 0;
};

class UnixConn : public StreamConn {
 public:
  using StreamConn::StreamConn;

  // Two connected ends (socketpair), for tests and in-process peers.
  static Result<std::pair<std::unique_ptr<UnixConn>, std::unique_ptr<UnixConn>>> Pair();

  // The peer's user, group and process (SO_PEERCRED).
  Result<PeerCredentials> Peer() const;
};

// A listening socket at a path of the file system.
class UnixListener : public StreamListener {
 public:
  ~UnixListener() override;

  // Binds a new socket file at `path` (which must not exist), gives it
  // `mode` before anyone can connect, then listens.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path, mode_t mode,
                                                      int backlog = 64);

  // Waits for the next connection; ErrClosedSocket once shut down, the
  // context's error when it ends first (which shuts the listener down),
  // ErrAcceptTransient when descriptors or memory run out.
  Result<std::unique_ptr<UnixConn>> Accept(const Context& ctx);

  // Shuts down, releases the descriptor and removes the socket file when it
  // is still the one this listener made. Not while Accept runs.
  Error Close();

  const std::string& Path() const { return path_; }

 private:
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino);

  std::string path_;
  dev_t dev_;
  ino_t ino_;
  bool removed_ = false;
};

// Connects to the socket at `path`. A Unix-socket connection never waits:
// a peer whose backlog is full refuses at once, so the context is only
// checked on entry.
Result<std::unique_ptr<UnixConn>> DialUnix(const Context& ctx, const std::string& path);

}  // namespace velmorfs::base
