// Reading the session that the key application writes on standard input.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/duration.h"
#include "junction/errors.h"
#include "junction/junction.h"

namespace velmorfs::junction {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

Error sysError(int errnum) { return base::NewError(std::system_category().message(errnum)); }

struct SessionRead {
  size_t n = 0;
  bool ended = false;  // the input ended
  bool done = false;   // the context ended first
  Error err;           // a read error other than the end
};

// Reads into buf until it is full, the input ends or fails, or ctx ends.
// Waits in poll on the input and on an event the context's end sets, so
// that nothing stays behind blocked on a pipe that never ends.
SessionRead lire(const base::Context& ctx, int fd, std::span<uint8_t> buf) {
  SessionRead l;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    l.err = sysError(errno);
    return l;
  }
  auto reg = ctx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  while (l.n < buf.size()) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      l.err = sysError(errno);
      break;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      l.err = sysError(EBADF);
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t r = ::read(fd, buf.data() + l.n, buf.size() - l.n);
      if (r > 0) {
        l.n += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) {
        l.ended = true;
        break;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      l.err = sysError(errno);
      break;
    }
    if (fds[1].revents != 0) {
      l.done = true;
      break;
    }
  }
  reg.Reset();
  ::close(wake);
  return l;
}

}  // namespace

Result<Session> LireSessionJonction(const base::Context& parent, int fd, base::Duration limit) {
  if (fd < 0) return Fail(ErrNoSecret);
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  // One byte more than a session, to tell a longer input.
  std::array<uint8_t, kSessionLen + 1> buf{};
  const SessionRead l = lire(ctx, fd, buf);
  cancel();
  struct Erasure {
    std::span<uint8_t> b;
    ~Erasure() { base::Wipe(b); }
  } erasure{buf};

  if (l.done) {
    if (Error err = parent.Err()) return Fail(Errorf("{}: {}", ErrNoSecret, err));
    if (l.n > 0) {
      return Fail(Errorf(
          "{}: {} octet(s) recu(s) en {} sur l entree standard, sans fin du flux (attendu {} puis "
          "fermeture)",
          ErrNoSecret, l.n, base::FormatDuration(limit), kSessionLen));
    }
    return Fail(Errorf("{}: rien recu en {} sur l entree standard", ErrNoSecret,
                       base::FormatDuration(limit)));
  }
  if (l.ended && l.n == 0) return Fail(Errorf("{}: entree standard vide", ErrNoSecret));
  if (l.ended && l.n == kSessionLen) return ParseSession(std::span(buf).first(kSessionLen));
  if (l.ended) {
    return Fail(Errorf("{}: {} octets sur l entree standard, attendu {}", ErrSessionLength, l.n,
                       kSessionLen));
  }
  if (l.err) return Fail(Errorf("{}: lecture de l entree standard: {}", ErrNoSecret, l.err));
  return Fail(Errorf("{}: plus de {} octets sur l entree standard", ErrSessionLength, kSessionLen));
}

}  // namespace velmorfs::junction
