#pragma once

// Unix-domain stream sockets: a listener, accepted and dialled connections,
// and whole reads and writes that a Context interrupts. An operation
// interrupted by its context shuts the socket down for good (both
// directions), so a caller never resumes a half-done exchange.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace velmorfs::base {

// The stream ended before the first byte of a read.
inline const Error ErrEOF = NewError("EOF");
// The stream ended in the middle of a read.
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
// An operation on a connection or listener already closed, or an accept
// on a listener that was shut down.
inline const Error ErrSocketFerme = NewError("socket: connexion fermee");
// An accept that failed for want of descriptors or memory; the connection
// waits in the backlog, so a later accept may succeed.
inline const Error ErrAcceptPassager = NewError("socket: echec passager d accept");

// Who is at the other end of a connection, as the kernel saw it connect.
struct PeerCredentials {
  uid_t UID = 0;
  gid_t GID = 0;
  pid_t PID = 0;
};

// One connected stream socket. Reads and writes may run on different
// threads at once (one reader, one writer); Shutdown may be called from any
// thread at any time and wakes both; Close must not run while a read or
// write is in progress.
class UnixConn {
 public:
  // Takes ownership of a connected socket.
  explicit UnixConn(int fd);
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  // Two connected ends (socketpair), for tests and in-process peers.
  static Result<std::pair<std::unique_ptr<UnixConn>, std::unique_ptr<UnixConn>>> Pair();

  // Reads exactly buf.size() bytes: ErrEOF when the stream ends before the
  // first, ErrUnexpectedEOF when it ends after some; the context's error
  // when it ends first.
  Error ReadFull(const Context& ctx, std::span<uint8_t> buf);
  // Reads what has arrived, waiting for at least one byte; 0 at the end of
  // the stream.
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf);
  // Writes every byte (without SIGPIPE when the peer has gone).
  Error WriteAll(const Context& ctx, ByteView data);

  // The peer's user, group and process (SO_PEERCRED).
  Result<PeerCredentials> Peer() const;

  // Lets each direction hold up to `octets` bytes in flight (the system may
  // cap it), so that a large message crosses with fewer wake-ups of the
  // peer.
  Error SetBuffers(int octets);

  // Ends both directions: blocked reads see the end of the stream, blocked
  // writes fail. The descriptor stays open until Close.
  void Shutdown();
  // Releases the descriptor; a second call does nothing.
  Error Close();

 private:
  // Runs op with a context callback that shuts the socket down; the
  // context's error replaces op's when the context ended.
  template <class Op>
  auto interruptible(const Context& ctx, Op op) -> decltype(op());

  mutable std::mutex mu_;  // guards fd_ against Shutdown racing Close; leaf
  int fd_;
};

// A listening socket at a path of the file system.
class UnixListener {
 public:
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Binds a new socket file at `path` (which must not exist), gives it
  // `mode` before anyone can connect, then listens.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path, mode_t mode,
                                                      int backlog = 64);

  // Waits for the next connection; ErrSocketFerme once shut down, the
  // context's error when it ends first (which shuts the listener down),
  // ErrAcceptPassager when descriptors or memory run out.
  Result<std::unique_ptr<UnixConn>> Accept(const Context& ctx);

  // Wakes a blocked Accept and refuses every later one; any thread.
  void Shutdown();
  // Shuts down, releases the descriptor and removes the socket file when it
  // is still the one this listener made. Not while Accept runs.
  Error Close();

  const std::string& Path() const { return path_; }

 private:
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino);

  mutable std::mutex mu_;  // guards fd_ and shut_; leaf
  int fd_;
  bool shut_ = false;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

// Connects to the socket at `path`. A Unix-socket connection never waits:
// a peer whose backlog is full refuses at once, so the context is only
// checked on entry.
Result<std::unique_ptr<UnixConn>> DialUnix(const Context& ctx, const std::string& path);

}  // namespace velmorfs::base
