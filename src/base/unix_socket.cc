#include "base/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmorfs::base {

namespace {

Error sysError(std::string_view what, int errnum) {
  return MakeError(fmt::format("{}: {}", what, std::system_category().message(errnum)), {});
}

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

UnixConn::UnixConn(int fd) : fd_(fd) {}

UnixConn::~UnixConn() { (void)Close(); }

Result<std::pair<std::unique_ptr<UnixConn>, std::unique_ptr<UnixConn>>> UnixConn::Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(sysError("socket: socketpair", errno));
  }
  return std::pair{std::make_unique<UnixConn>(fds[0]), std::make_unique<UnixConn>(fds[1])};
}

template <class Op>
auto UnixConn::interruptible(const Context& ctx, Op op) -> decltype(op()) {
  if (Error err = ctx.Err()) return Fail(err);
  auto reg = ctx.OnDone([this] { Shutdown(); });
  auto result = op();
  reg.Reset();
  if (!internal::asError(result).ok()) {
    if (Error err = ctx.Err()) return Fail(err);
  }
  return result;
}

Result<size_t> UnixConn::Read(const Context& ctx, std::span<uint8_t> buf) {
  return interruptible(ctx, [&]() -> Result<size_t> {
    if (fd_ < 0) return Fail(ErrSocketFerme);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(sysError("socket: lecture", errno));
    }
  });
}

Error UnixConn::ReadFull(const Context& ctx, std::span<uint8_t> buf) {
  return interruptible(ctx, [&]() -> Error {
    if (fd_ < 0) return ErrSocketFerme;
    size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::recv(fd_, buf.data() + got, buf.size() - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      } else if (errno != EINTR) {
        return sysError("socket: lecture", errno);
      }
    }
    return {};
  });
}

Error UnixConn::WriteAll(const Context& ctx, ByteView data) {
  return interruptible(ctx, [&]() -> Error {
    if (fd_ < 0) return ErrSocketFerme;
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        return sysError("socket: ecriture", errno);
      }
    }
    return {};
  });
}

Result<PeerCredentials> UnixConn::Peer() const {
  std::scoped_lock lock(mu_);
  if (fd_ < 0) return Fail(ErrSocketFerme);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(sysError("socket: SO_PEERCRED", errno));
  }
  return PeerCredentials{.UID = cred.uid, .GID = cred.gid, .PID = cred.pid};
}

Error UnixConn::SetBuffers(int octets) {
  std::scoped_lock lock(mu_);
  if (fd_ < 0) return ErrSocketFerme;
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &octets, sizeof octets) != 0) {
    return sysError("socket: SO_SNDBUF", errno);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &octets, sizeof octets) != 0) {
    return sysError("socket: SO_RCVBUF", errno);
  }
  return {};
}

void UnixConn::Shutdown() {
  std::scoped_lock lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error UnixConn::Close() {
  int fd;
  {
    std::scoped_lock lock(mu_);
    fd = std::exchange(fd_, -1);
  }
  if (fd < 0) return {};
  if (::close(fd) != 0) return sysError("socket: fermeture", errno);
  return {};
}

UnixListener::UnixListener(int fd, std::string path, dev_t dev, ino_t ino)
    : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

UnixListener::~UnixListener() { (void)Close(); }

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path, mode_t mode,
                                                           int backlog) {
  VELMORFS_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddress(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket: socket", errno));
  auto fail = [&](std::string_view what) {
    const int e = errno;
    ::close(fd);
    return Fail(sysError(fmt::format("socket: {} {}", what, path), e));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  // Nobody can connect before listen, so the mode is in place first.
  struct stat st {};
  if (::chmod(path.c_str(), mode) != 0 || ::stat(path.c_str(), &st) != 0) {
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
  if (Error err = ctx.Err()) return Fail(err);
  int lfd;
  {
    std::scoped_lock lock(mu_);
    if (fd_ < 0 || shut_) return Fail(ErrSocketFerme);
    lfd = fd_;
  }
  auto reg = ctx.OnDone([this] { Shutdown(); });
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      reg.Reset();
      if (Error err = ctx.Err()) {
        ::close(fd);
        return Fail(err);
      }
      return std::make_unique<UnixConn>(fd);
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    reg.Reset();
    if (Error err = ctx.Err()) return Fail(err);
    std::scoped_lock lock(mu_);
    if (shut_) return Fail(ErrSocketFerme);
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      return Fail(Errorf("{}: {}", ErrAcceptPassager, std::system_category().message(e)));
    }
    return Fail(sysError("socket: accept", e));
  }
}

void UnixListener::Shutdown() {
  std::scoped_lock lock(mu_);
  shut_ = true;
  // Wakes a blocked accept (Linux answers it with EINVAL).
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error UnixListener::Close() {
  int fd;
  {
    std::scoped_lock lock(mu_);
    shut_ = true;
    fd = std::exchange(fd_, -1);
  }
  if (fd < 0) return {};
  Error err;
  if (::close(fd) != 0) err = sysError("socket: fermeture", errno);
  // Only our own file: another process may have replaced it since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    if (::unlink(path_.c_str()) != 0 && !err) err = sysError("socket: suppression " + path_, errno);
  }
  return err;
}

Result<std::unique_ptr<UnixConn>> DialUnix(const Context& ctx, const std::string& path) {
  if (Error err = ctx.Err()) return Fail(err);
  VELMORFS_ASSIGN_OR_RETURN(sockaddr_un addr, unixAddress(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(sysError("socket: socket", errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(sysError("connect " + path, e));
  }
  // Reads and writes block from here on; contexts interrupt them.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(sysError("socket: fcntl", e));
  }
  return std::make_unique<UnixConn>(fd);
}

}  // namespace velmorfs::base
