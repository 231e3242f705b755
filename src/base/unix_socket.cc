/*
 * Makes Unix-domain stream connections, by path or as a ready pair, and manages the socket file
 * behind a listener. Listen creates the file and records its device and inode; Close compares them
 * with what is at the path before removing it. Paths pass through unixAddress first, so one that
 * is too long fails before any socket exists.
 */
#include "base/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmorfs::base {

namespace {

// On Linux sun_path has 108 bytes, so a path of 107 is accepted and one of 108 refused rather than
// cut short. The structure starts zeroed, which supplies the terminator that memcpy does not copy.
Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must fit.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("socket: chemin de {} octets pour {}, plafond {}", path.size(), Quote(path),
                       sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

Result<std::pair<std::unique_ptr<UnixConn>, std::unique_ptr<UnixConn>>> UnixConn::Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(SocketError("socket: socketpair", errno));
  }
  // Each end takes over one descriptor and closes it on its own.
  return std::pair{std::make_unique<UnixConn>(fds[0]), std::make_unique<UnixConn>(fds[1])};
}

Result<PeerCredentials> UnixConn::Peer() const {
  const int s = fd();
  if (s < 0) return Fail(ErrClosedSocket);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(SocketError("socket: SO_PEERCRED", errno));
  }
  return PeerCredentials{.UID = cred.uid, .GID = cred.gid, .PID = cred.pid};
}

UnixListener::UnixListener(int fd, std::string path, dev_t dev, ino_t ino)
    : StreamListener(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

UnixListener::~UnixListener() { (void)Close(); }

// Every failure closes the socket, but the file is removed only once bind has succeeded: when bind
// fails, whatever is at the path belongs to someone else.
Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path, mode_t mode,
                                                           int backlog) {
  VELMORFS_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddress(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SocketError("socket: socket", errno));
  auto fail = [&](std::string_view what) {
    const int e = errno;
    ::close(fd);
    return Fail(SocketError(fmt::format("socket: {} {}", what, path), e));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  // Nobody can connect before listen, so the mode is in place first.
  struct stat st {};
  // stat runs while the file is fresh; its device and inode are the identity that Close checks
  // later.
  if (::chmod(path.c_str(), mode) != 0 || ::stat(path.c_str(), &st) != 0) {
    // unlink may change errno, and fail reads it, so the first error is put back before the call.
    const int e = errno;
    ::unlink(path.c_str());
    errno = e;
    return fail("chmod");
  }
  if (::listen(fd, backlog) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    errno = e;
    return fail("listen");
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<UnixConn>> UnixListener::Accept(const Context& ctx) {
  VELMORFS_ASSIGN_OR_RETURN(int fd, acceptFd(ctx));
  return std::make_unique<UnixConn>(fd);
}

Error UnixListener::Close() {
  Error err = closeFd();
  // Later calls, the destructor's among them, leave the path alone: once the file is gone, its
  // inode number may be given to a new one.
  if (removed_) return err;
  removed_ = true;
  // Only our own file: another process may have replaced it since.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put at the path is not mistaken for the
  // socket it points to.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    // An error from closing the descriptor comes first; a failed removal is reported only when
    // there was none.
    if (::unlink(path_.c_str()) != 0 && !err)
      err = SocketError("socket: suppression " + path_, errno);
  }
  return err;
}

Result<std::unique_ptr<UnixConn>> DialUnix(const Context& ctx, const std::string& path) {
  if (Error err = ctx.Err()) return Fail(err);
  VELMORFS_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddress(path));
  // Without SOCK_NONBLOCK, connect would sleep on a full backlog, out of the context's reach; with
  // it the call fails at once with EAGAIN.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SocketError("socket: socket", errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // No UnixConn owns fd until the last line, so each error path closes it by hand, after saving
    // errno.
    const int e = errno;
    ::close(fd);
    return Fail(SocketError("connect " + path, e));
  }
  // Reads and writes block from here on; contexts interrupt them.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SocketError("socket: fcntl", e));
  }
  return std::make_unique<UnixConn>(fd);
}

}  // namespace velmorfs::base
