/*
 * Opens, accepts and describes TCP connections whose addresses are IP literals; no name is ever
 * resolved. Text goes through SplitHostPort into a TcpAddress, which parseLiteral turns into a
 * SockAddr for bind or connect, and fromSockAddr makes the way back from what the kernel reports.
 * Listen insists on a loopback address, while DialTcp takes any literal and connects without
 * blocking, so that awaitConnect can watch the context and the socket together. Both paths set
 * TCP_NODELAY before the caller gets the connection.
 */
#include "base/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace velmorfs::base {

namespace {

// A socket address of either family.
struct SockAddr {
  sockaddr_storage storage{};
  // Bytes of storage in use, which differ by family. The kernel reads it in bind and connect, and
  // rewrites it in getsockname and getpeername, so it must hold the full capacity before those
  // two.
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Parses an IP literal; nullopt for anything else.
std::optional<SockAddr> parseLiteral(std::string_view host, uint16_t port) {
  const std::string h(host);
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  // The IPv6 attempt starts from zeroed storage again, which also leaves the flow and scope fields
  // at 0.
  a = SockAddr{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

bool isLoopback(const SockAddr& a) {
  if (a.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

TcpAddress fromSockAddr(const SockAddr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return {text, ntohs(v4->sin_port)};
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return {text, ntohs(v6->sin6_port)};
}

// Asks the kernel for the far end when peer is true, else for this end. A negative descriptor is
// reported as ErrClosedSocket without a system call.
Result<TcpAddress> socketAddress(int fd, bool peer) {
  if (fd < 0) return Fail(ErrClosedSocket);
  SockAddr a;
  a.len = sizeof a.storage;
  const int rc = peer ? ::getpeername(fd, a.get(), &a.len) : ::getsockname(fd, a.get(), &a.len);
  if (rc != 0)
    return Fail(SocketError(peer ? "socket: getpeername" : "socket: getsockname", errno));
  // fromSockAddr treats whatever is not AF_INET as IPv6, so other families must stop here.
  if (a.storage.ss_family != AF_INET && a.storage.ss_family != AF_INET6) {
    return Fail(Errorf("socket: famille d adresse {}", a.storage.ss_family));
  }
  return fromSockAddr(a);
}

Error setNoDelay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return SocketError("socket: TCP_NODELAY", errno);
  }
  return {};
}

// Waits until the connecting socket is writable or the context ends; an
// eventfd that the context's callback signals wakes the poll.
Error awaitConnect(const Context& ctx, int fd) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return SocketError("socket: eventfd", errno);
  // The callback may run on another thread while poll sleeps; its write makes wake readable, which
  // ends the poll.
  auto reg = ctx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  int rc;
  do {
    // There is no timeout: only the socket or the context ends the wait. A signal merely restarts
    // it.
    rc = ::poll(fds, 2, -1);
  } while (rc < 0 && errno == EINTR);
  // Saved now because Reset and close may change errno. The callback is unregistered before wake
  // is closed, since the number could by then belong to another descriptor.
  const int pollErr = errno;
  reg.Reset();
  ::close(wake);
  // The context is looked at first, so a connect that completes just as the context ends still
  // returns the context's error.
  if (Error err = ctx.Err()) return err;
  if (rc < 0) return SocketError("socket: poll", pollErr);
  // Writable only means that the attempt is over, not that it succeeded. SO_ERROR tells which: 0
  // for a connection, ECONNREFUSED for example when nobody listens.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return SocketError("socket: connect", soErr);
  return {};
}

}  // namespace

std::string TcpAddress::String() const {
  if (Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Host, Port);
  return fmt::format("{}:{}", Host, Port);
}

// Cuts at the last colon, then checks both halves. "[::1]:445" gives host "::1" and port 445.
// "::1:445" leaves "::1" as an unbracketed host and is refused as ambiguous, and "[::1]" is cut
// inside its brackets, leaving "[:", which is refused as unclosed.
Result<TcpAddress> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("{}: {}: {}", ErrUnreadableTcpAddress, Quote(address), why));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("port manquant");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("crochet non ferme");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("crochet inattendu");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("trop de deux-points");
  }
  uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Each test catches something different: ec refuses "-1" and 65536, which does not fit in 16
  // bits, and end refuses "44x", where parsing stops after 44.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
    return bad("port invalide");
  }
  return TcpAddress{std::string(host), value};
}

bool IsLoopbackLiteral(std::string_view host) {
  const auto a = parseLiteral(host, 0);
  return a && isLoopback(*a);
}

Result<TcpAddress> TcpConn::PeerAddress() const { return socketAddress(fd(), true); }

Result<TcpAddress> TcpConn::LocalAddress() const { return socketAddress(fd(), false); }

TcpListener::TcpListener(int fd, uint16_t port) : StreamListener(fd), port_(port) {}

TcpListener::~TcpListener() { (void)Close(); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const TcpAddress& at, int backlog) {
  const auto addr = parseLiteral(at.Host, at.Port);
  if (!addr || !isLoopback(*addr)) return Fail(Errorf("{}: {}", ErrNotLoopback, Quote(at.Host)));
  const int fd = ::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SocketError("socket: socket", errno));
  auto fail = [&](std::string_view what) {
    // errno is copied before close can overwrite it.
    const int e = errno;
    ::close(fd);
    return Fail(SocketError(fmt::format("socket: {} {}", what, at.String()), e));
  };
  // A restarted server takes its port back while old connections linger.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("SO_REUSEADDR");
  if (::bind(fd, addr->get(), addr->len) != 0) return fail("bind");
  if (::listen(fd, backlog) != 0) return fail("listen");
  // Reads the address back because port 0 in the request lets the kernel pick; Port() must return
  // the real number.
  auto bound = socketAddress(fd, false);
  if (!bound) {
    ::close(fd);
    return Fail(bound.error());
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, bound->Port));
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Context& ctx) {
  VELMORFS_ASSIGN_OR_RETURN(int fd, acceptFd(ctx));
  // conn owns fd from here, so a failing setNoDelay closes it on return.
  auto conn = std::make_unique<TcpConn>(fd);
  VELMORFS_TRY(setNoDelay(fd));
  return conn;
}

Error TcpListener::Close() { return closeFd(); }

Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const TcpAddress& to,
                                         uint16_t localPort) {
  if (Error err = ctx.Err()) return Fail(err);
  const auto addr = parseLiteral(to.Host, to.Port);
  if (!addr)
    return Fail(Errorf("{}: hote {} non litteral", ErrUnreadableTcpAddress, Quote(to.Host)));
  const int fd = ::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SocketError("socket: socket", errno));
  // Ownership passes to conn before anything else can fail, which is why the error paths below
  // return without closing fd.
  auto conn = std::make_unique<TcpConn>(fd);
  auto fail = [&](std::string_view what, int e) {
    return Fail(SocketError(fmt::format("socket: {} {}", what, to.String()), e));
  };
  if (localPort != 0) {
    // The source address must be of the same family as the target, or bind fails. Both texts are
    // valid literals, so local always holds a value.
    const auto local =
        parseLiteral(addr->storage.ss_family == AF_INET ? "127.0.0.1" : "::1", localPort);
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return fail("SO_REUSEADDR", errno);
    if (::bind(fd, local->get(), local->len) != 0) return fail("bind", errno);
  }
  if (::connect(fd, addr->get(), addr->len) != 0) {
    // Neither value is a failure here: the kernel carries on with the connection, and awaitConnect
    // learns how it ended.
    if (errno != EINPROGRESS && errno != EINTR) return fail("connect", errno);
    VELMORFS_TRY(awaitConnect(ctx, fd));
  }
  // Reads and writes block from here on; contexts interrupt them.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("fcntl", errno);
  VELMORFS_TRY(setNoDelay(fd));
  return conn;
}

}  // namespace velmorfs::base
