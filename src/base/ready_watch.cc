#include "base/ready_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <utility>

namespace velmorfs::base {

namespace {

// The keys of the two event descriptors; entries count from 2.
constexpr uint64_t kStopKey = 0;
constexpr uint64_t kNudgeKey = 1;

// Watches `fd` under `key` for `events` (with EPOLLONESHOT).
bool setWatch(int poller, int op, int fd, uint64_t key, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = key;
  return ::epoll_ctl(poller, op, fd, &ev) == 0;
}

// How long the watching thread sleeps with no delayed arm waiting, while
// some came since it last looked.
constexpr auto kIdleLook = std::chrono::milliseconds(1);

// What an armed socket waits for; disarmed, it waits for nothing.
constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP;

}  // namespace

Result<std::unique_ptr<ReadyWatch>> ReadyWatch::New() {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return Fail(SocketError("socket: veille", errno));
  int events[2] = {-1, -1};
  for (int& fd : events) {
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      for (int open : events) {
        if (open >= 0) ::close(open);
      }
      ::close(poller);
      return Fail(SocketError("socket: veille", e));
    }
  }
  std::unique_ptr<ReadyWatch> w(new ReadyWatch(poller, events[0], events[1]));
  for (auto [fd, key] : {std::pair{w->stop_, kStopKey}, std::pair{w->nudge_, kNudgeKey}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return Fail(SocketError("socket: veille", errno));
    }
  }
  if (Error refused = w->thread_.Go([p = w.get()](std::stop_token) { p->watch(); })) {
    return Fail(Errorf("socket: veille: {}", refused));
  }
  return w;
}

ReadyWatch::~ReadyWatch() {
  const uint64_t one = 1;
  while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.Wait();
  ::close(nudge_);
  ::close(stop_);
  ::close(poller_);
}

Result<std::unique_ptr<ReadyWatch::Entry>> ReadyWatch::Add(const StreamConn& conn,
                                                           std::function<void()> ready) {
  const int fd = conn.fd();
  if (fd < 0) return Fail(ErrClosedSocket);
  std::scoped_lock lock(mu_);
  const uint64_t key = nextKey_++;
  // Disarmed from the start: a one-shot watch with no event asked.
  if (!setWatch(poller_, EPOLL_CTL_ADD, fd, key, 0))
    return Fail(SocketError("socket: veille", errno));
  watched_.emplace(key, watched{.fd = fd, .ready = std::move(ready)});
  return std::unique_ptr<Entry>(new Entry(*this, key));
}

void ReadyWatch::remove(uint64_t key) {
  std::scoped_lock lock(mu_);
  auto it = watched_.find(key);
  if (it == watched_.end()) return;
  ::epoll_ctl(poller_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
  due_.erase(key);
}

bool ReadyWatch::armLocked(uint64_t key, watched& w) {
  w.armed = setWatch(poller_, EPOLL_CTL_MOD, w.fd, key, kReadable);
  return w.armed;
}

int ReadyWatch::armDueLocked() {
  const Time now = std::chrono::steady_clock::now();
  Time next = Time::max();
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second > now) {
      next = std::min(next, it->second);
      ++it;
      continue;
    }
    watched& w = watched_.at(it->first);
    // A socket that cannot be watched is taken as ready: its reader then
    // reads it at once instead of waiting for the busy thread.
    if (!armLocked(it->first, w)) w.ready();
    it = due_.erase(it);
  }
  // While delayed arms keep coming, the thread looks again after a while
  // even with none waiting: each new one then needs no wake-up.
  if (next == Time::max() && asked_ != askedSeen_) next = now + kIdleLook;
  askedSeen_ = asked_;
  wakeAt_ = next;
  if (next == Time::max()) return -1;
  return static_cast<int>(std::clamp<int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, INT_MAX));
}

void ReadyWatch::watch() {
  std::array<epoll_event, 16> events{};
  int wait = -1;
  for (;;) {
    const int n = ::epoll_wait(poller_, events.data(), static_cast<int>(events.size()), wait);
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to watch with.
      Fatal(SocketError("socket: veille", errno).Text());
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopKey) return;
      if (events[i].data.u64 != kNudgeKey) continue;
      uint64_t count;
      while (::read(nudge_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    std::scoped_lock lock(mu_);
    for (int i = 0; i < n; ++i) {
      // An entry removed after the event was taken is not called.
      auto it = watched_.find(events[i].data.u64);
      if (it == watched_.end()) continue;
      it->second.armed = false;
      it->second.ready();
    }
    wait = armDueLocked();
  }
}

ReadyWatch::Entry::~Entry() { w_.remove(key_); }

bool ReadyWatch::Entry::Arm() {
  std::scoped_lock lock(w_.mu_);
  w_.due_.erase(key_);
  return w_.armLocked(key_, w_.watched_.at(key_));
}

void ReadyWatch::Entry::ArmAfter(Duration delay) {
  const Time due = std::chrono::steady_clock::now() + delay;
  bool nudge;
  {
    std::scoped_lock lock(w_.mu_);
    w_.due_.insert_or_assign(key_, due);
    ++w_.asked_;
    nudge = due < w_.wakeAt_;
    if (nudge) w_.wakeAt_ = due;
  }
  // Only a watching thread that would wake too late learns of it at once;
  // one that wakes in time finds it then, at no cost here.
  if (nudge) {
    const uint64_t one = 1;
    while (::write(w_.nudge_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void ReadyWatch::Entry::Disarm() {
  std::scoped_lock lock(w_.mu_);
  w_.due_.erase(key_);
  watched& w = w_.watched_.at(key_);
  if (!w.armed) return;
  // The end of the stream and errors are always reported unless the watch
  // is one-shot and spent: one more such report at most, which the
  // callback must take as it takes any other.
  (void)setWatch(w_.poller_, EPOLL_CTL_MOD, w.fd, key_, 0);
  w.armed = false;
}

}  // namespace velmorfs::base
