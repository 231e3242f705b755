#include "base/ready_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace velmorfs::base {

namespace {

// The stop descriptor's key; entries count from 1.
constexpr uint64_t kStopKey = 0;

}  // namespace

Result<std::unique_ptr<ReadyWatch>> ReadyWatch::New() {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return Fail(SocketError("socket: veille", errno));
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const int e = errno;
    ::close(poller);
    return Fail(SocketError("socket: veille", e));
  }
  std::unique_ptr<ReadyWatch> w(new ReadyWatch(poller, stop));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopKey;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, stop, &ev) != 0) {
    return Fail(SocketError("socket: veille", errno));
  }
  try {
    w->thread_.Go([p = w.get()](std::stop_token) { p->watch(); });
  } catch (const std::system_error& e) {
    return Fail(MakeError(fmt::format("socket: veille: {}", e.what()), {}));
  }
  return w;
}

ReadyWatch::~ReadyWatch() {
  const uint64_t one = 1;
  while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.Wait();
  ::close(stop_);
  ::close(poller_);
}

Result<std::unique_ptr<ReadyWatch::Entry>> ReadyWatch::Add(const StreamConn& conn,
                                                           std::function<void()> ready) {
  const int fd = conn.fd();
  if (fd < 0) return Fail(ErrSocketFerme);
  uint64_t key;
  {
    std::scoped_lock lock(mu_);
    key = nextKey_++;
    ready_.emplace(key, std::move(ready));
  }
  // Disarmed from the start: a one-shot watch with no event asked.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int e = errno;
    std::scoped_lock lock(mu_);
    ready_.erase(key);
    return Fail(SocketError("socket: veille", e));
  }
  return std::unique_ptr<Entry>(new Entry(*this, key, fd));
}

void ReadyWatch::remove(uint64_t key, int fd) {
  std::scoped_lock lock(mu_);
  ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
  ready_.erase(key);
}

void ReadyWatch::watch() {
  std::array<epoll_event, 16> events{};
  for (;;) {
    const int n = ::epoll_wait(poller_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to watch with.
      Fatal(SocketError("socket: veille", errno).Text());
    }
    std::scoped_lock lock(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kStopKey) return;
      // An entry removed after the event was taken is not called.
      auto it = ready_.find(key);
      if (it != ready_.end()) it->second();
    }
  }
}

ReadyWatch::Entry::~Entry() { w_.remove(key_, fd_); }

bool ReadyWatch::Entry::Arm() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key_;
  return ::epoll_ctl(w_.poller_, EPOLL_CTL_MOD, fd_, &ev) == 0;
}

void ReadyWatch::Entry::Disarm() {
  // The end of the stream and errors are always reported unless the watch is
  // one-shot and spent: one more such report at most, which the callback
  // must take as it takes any other.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = key_;
  (void)::epoll_ctl(w_.poller_, EPOLL_CTL_MOD, fd_, &ev);
}

}  // namespace velmorfs::base
