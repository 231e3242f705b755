#include "base/stream_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace velmorfs::base {

using namespace std::chrono_literals;

Error SocketError(std::string_view what, int errnum) {
  return MakeError(fmt::format("{}: {}", what, std::system_category().message(errnum)), {});
}

Duration NextAcceptPause(Duration previous) {
  constexpr Duration kMin = 5ms;
  constexpr Duration kMax = 1s;
  return previous <= Duration::zero() ? kMin : std::min(2 * previous, kMax);
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A pause between two tries of a poll longer than this means the poller
// lost its processor meanwhile (a try takes a microsecond or two).
constexpr Duration kPollGap = std::chrono::microseconds(10);

// What a poll gave: the count read (0 at the end of the stream), -1 with
// errno on a failure, nothing once the budget passed; whether it had to try
// more than once, and whether it ran without losing its processor.
struct polled {
  std::optional<ssize_t> got;
  bool waited = false;
  bool steady = true;
};

// Tries recv without waiting until bytes come or `budget` has passed. The
// processor is not yielded between tries: a peer woken for this processor
// preempts the poller at its next system call, while a yield would hand it
// to any other thread, for as long as the scheduler likes.
polled pollRecv(int fd, std::span<uint8_t> buf, Duration budget) {
  const SteadyTime start = std::chrono::steady_clock::now();
  polled p;
  for (SteadyTime last = start;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    const int e = errno;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now - last > kPollGap) p.steady = false;
    last = now;
    if (n >= 0 || (e != EAGAIN && e != EWOULDBLOCK && e != EINTR)) {
      errno = e;
      p.got = n;
      return p;
    }
    if (now - start >= budget) return p;
    p.waited = true;
  }
}

// Polls as `spin` says, then tells it how that went: the count read, -1
// with errno on a failure, nothing when the caller must wait. Only bytes
// that came while the poller kept its processor count for the polling:
// bytes already there at the first try owe it nothing, and bytes found
// after the poller lost its processor (to the peer, or to others) cost no
// less than a sleep.
std::optional<ssize_t> pollFirst(int fd, std::span<uint8_t> buf, ReadSpin* spin, Duration limit) {
  if (spin == nullptr) return std::nullopt;
  if (spin->Budget() == Duration::zero()) {
    spin->Rested();
    return std::nullopt;
  }
  const polled p = pollRecv(
      fd, buf, limit < Duration::zero() ? spin->Budget() : std::min(spin->Budget(), limit));
  if (p.got && !p.waited) return p.got;
  if (p.got && p.steady) {
    spin->Found();
  } else {
    spin->Missed();
  }
  return p.got;
}

// StreamConn::ReadOrWake on `fd`, polling the socket alone first as
// `spin` says.
Result<std::optional<size_t>> readOrWake(int fd, std::span<uint8_t> buf, int wake, Duration limit,
                                         ReadSpin* spin) {
  const SteadyTime start = std::chrono::steady_clock::now();
  if (auto polled = pollFirst(fd, buf, spin, limit)) {
    if (*polled < 0) return Fail(SocketError("socket: lecture", errno));
    return std::optional<size_t>(static_cast<size_t>(*polled));
  }
  const auto until = start + limit;
  for (;;) {
    int ms = -1;
    if (limit >= Duration::zero()) {
      // Rounded up, so the wait never ends before the limit.
      const auto left = until - std::chrono::steady_clock::now();
      ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, INT32_MAX));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(SocketError("socket: attente", errno));
    }
    if (ready == 0) return std::optional<size_t>();
    // Bytes already there are taken before a wake-up is honoured.
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(SocketError("socket: lecture", errno));
      }
    }
    if (fds[1].revents != 0) return std::optional<size_t>();
  }
}

}  // namespace

StreamConn::StreamConn(int fd) : fd_(fd) {}

StreamConn::~StreamConn() { (void)Close(); }

int StreamConn::fd() const {
  std::scoped_lock lock(mu_);
  return fd_;
}

template <class Op>
auto StreamConn::interruptible(const Context& ctx, Op op) -> decltype(op()) {
  if (Error err = ctx.Err()) return Fail(err);
  auto reg = ctx.OnDone([this] { Shutdown(); });
  auto result = op();
  reg.Reset();
  if (!internal::asError(result).ok()) {
    if (Error err = ctx.Err()) return Fail(err);
  }
  return result;
}

Result<size_t> StreamConn::Read(const Context& ctx, std::span<uint8_t> buf, ReadSpin* spin) {
  return interruptible(ctx, [&]() -> Result<size_t> {
    if (fd_ < 0) return Fail(ErrClosedSocket);
    ssize_t n = -1;
    if (auto polled = pollFirst(fd_, buf, spin, Duration(-1))) {
      if (*polled < 0) return Fail(SocketError("socket: lecture", errno));
      n = *polled;
    }
    while (n < 0) {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno != EINTR) return Fail(SocketError("socket: lecture", errno));
    }
    return static_cast<size_t>(n);
  });
}

bool StreamConn::Readable() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Result<std::optional<size_t>> StreamConn::ReadOrWake(std::span<uint8_t> buf, int wake,
                                                     Duration limit, ReadSpin* spin) {
  if (fd_ < 0) return Fail(ErrClosedSocket);
  return readOrWake(fd_, buf, wake, limit, spin);
}

Error StreamConn::ReadFull(const Context& ctx, std::span<uint8_t> buf) {
  return interruptible(ctx, [&]() -> Error {
    if (fd_ < 0) return ErrClosedSocket;
    size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::recv(fd_, buf.data() + got, buf.size() - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      } else if (errno != EINTR) {
        return SocketError("socket: lecture", errno);
      }
    }
    return {};
  });
}

Error StreamConn::WriteAll(const Context& ctx, ByteView data) {
  return WriteAllv(ctx, std::span<const ByteView>(&data, 1));
}

Error StreamConn::WriteAllv(const Context& ctx, std::span<const ByteView> parts) {
  return interruptible(ctx, [&]() -> Error {
    if (fd_ < 0) return ErrClosedSocket;
    // A message of a few parts (a frame's head and its body) needs no
    // allocation.
    constexpr size_t kFewParts = 8;
    std::array<iovec, kFewParts> few{};
    std::vector<iovec> many;
    std::span<iovec> iov;
    if (parts.size() <= kFewParts) {
      size_t k = 0;
      for (ByteView p : parts) {
        if (!p.empty()) few[k++] = {const_cast<uint8_t*>(p.data()), p.size()};
      }
      iov = std::span(few).first(k);
    } else {
      for (ByteView p : parts) {
        if (!p.empty()) many.push_back({const_cast<uint8_t*>(p.data()), p.size()});
      }
      iov = many;
    }
    size_t first = 0;
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SocketError("socket: ecriture", errno);
      }
      // Step past what left: whole parts, then into the first partial one.
      auto sent = static_cast<size_t>(n);
      while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
      if (sent > 0) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
    return {};
  });
}

Error StreamConn::SetBuffers(int octets) {
  std::scoped_lock lock(mu_);
  if (fd_ < 0) return ErrClosedSocket;
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &octets, sizeof octets) != 0) {
    return SocketError("socket: SO_SNDBUF", errno);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &octets, sizeof octets) != 0) {
    return SocketError("socket: SO_RCVBUF", errno);
  }
  return {};
}

void StreamConn::Shutdown() {
  std::scoped_lock lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error StreamConn::Close() {
  int fd;
  {
    std::scoped_lock lock(mu_);
    fd = std::exchange(fd_, -1);
  }
  if (fd < 0) return {};
  if (::close(fd) != 0) return SocketError("socket: fermeture", errno);
  return {};
}

Result<std::unique_ptr<WakePipe>> WakePipe::New() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(SocketError("socket: tube de reveil", errno));
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return std::unique_ptr<WakePipe>(new WakePipe(fds[0], fds[1]));
}

WakePipe::~WakePipe() {
  ::close(read_);
  ::close(write_);
}

void WakePipe::Signal() {
  const uint8_t b = 1;
  // A full pipe is already readable: nothing more to do.
  while (::write(write_, &b, 1) < 0 && errno == EINTR) {
  }
  signalled_.store(true);
}

void WakePipe::Drain() {
  if (!signalled_.exchange(false)) return;
  uint8_t b[64];
  for (;;) {
    const ssize_t n = ::read(read_, b, sizeof b);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

StreamListener::StreamListener(int fd) : fd_(fd) {}

StreamListener::~StreamListener() { (void)closeFd(); }

int StreamListener::fd() const {
  std::scoped_lock lock(mu_);
  return fd_;
}

Result<int> StreamListener::acceptFd(const Context& ctx) {
  if (Error err = ctx.Err()) return Fail(err);
  int lfd;
  {
    std::scoped_lock lock(mu_);
    if (fd_ < 0 || shut_) return Fail(ErrClosedSocket);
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
      return fd;
    }
    const int e = errno;
    // A peer that gave up while waiting in the backlog: take the next one.
    if (e == EINTR || e == ECONNABORTED) continue;
    reg.Reset();
    if (Error err = ctx.Err()) return Fail(err);
    std::scoped_lock lock(mu_);
    if (shut_) return Fail(ErrClosedSocket);
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      return Fail(Errorf("{}: {}", ErrAcceptTransient, std::system_category().message(e)));
    }
    return Fail(SocketError("socket: accept", e));
  }
}

void StreamListener::Shutdown() {
  std::scoped_lock lock(mu_);
  shut_ = true;
  // Wakes a blocked accept (Linux answers it with EINVAL).
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error StreamListener::closeFd() {
  int fd;
  {
    std::scoped_lock lock(mu_);
    shut_ = true;
    fd = std::exchange(fd_, -1);
  }
  if (fd < 0) return {};
  if (::close(fd) != 0) return SocketError("socket: fermeture", errno);
  return {};
}

}  // namespace velmorfs::base
