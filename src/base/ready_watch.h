#pragma once

// Tells when a stream socket has something to read without a thread blocked
// on it. The thread that reads a connection may go and do other work for a
// while; it arms the socket's watch first, and one watching thread calls
// back once when bytes, the end of the stream or an error arrive meanwhile.
// A thread that only needs to know about bytes that come while it is busy
// then costs nothing when none come. A thread that is busy only for a
// short while as a rule asks for the watch after a delay: the watching
// thread arms the socket only once the delay has passed, so a short spell
// costs no system call at all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/stream_socket.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::base {

class ReadyWatch {
 public:
  // One watched socket, disarmed until Arm; no longer watched once dropped
  // (before the connection closes).
  class Entry {
   public:
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The socket's next readiness calls the callback once, on the watching
    // thread; false (and no call) when the system refuses.
    bool Arm();
    // Arms the socket once `delay` has passed, on the watching thread,
    // unless Disarm comes first. When the system refuses it then, the
    // callback is called as if the socket were ready.
    void ArmAfter(Duration delay);
    // Takes an Arm or ArmAfter back; a call already under way still ends.
    void Disarm();

   private:
    friend class ReadyWatch;
    Entry(ReadyWatch& w, uint64_t key) : w_(w), key_(key) {}
    ReadyWatch& w_;
    const uint64_t key_;
  };

  // Starts the watching thread; the system's refusal of the watch or of the
  // thread is an error.
  static Result<std::unique_ptr<ReadyWatch>> New();
  // Stops the watching thread. Every entry must be gone.
  ~ReadyWatch();
  ReadyWatch(const ReadyWatch&) = delete;
  ReadyWatch& operator=(const ReadyWatch&) = delete;

  // Watches `conn`, calling `ready` on the watching thread each time an
  // arm meets readiness. The callback runs under the watch's lock: it must
  // be short and must not drop an entry.
  Result<std::unique_ptr<Entry>> Add(const StreamConn& conn, std::function<void()> ready);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct watched {
    int fd;
    std::function<void()> ready;
    bool armed = false;  // asked of the system and not yet reported
  };

  ReadyWatch(int poller, int stop, int nudge) : poller_(poller), stop_(stop), nudge_(nudge) {}
  void watch();
  // Arms the socket now, mu_ held; false when the system refuses.
  bool armLocked(uint64_t key, watched& w) VELMORFS_REQUIRES(mu_);
  // Arms every socket whose delay has passed; the wait until the next one
  // is due, in milliseconds rounded up, or -1 when none is waiting.
  int armDueLocked() VELMORFS_REQUIRES(mu_);
  // Once it returns, the entry's callback neither runs nor will run.
  void remove(uint64_t key);

  const int poller_;
  const int stop_;   // readable once the watching thread must end
  const int nudge_;  // readable once a delayed arm is due before the watching thread wakes

  // Guards the entries; taken by the watching thread around each call, so
  // it comes before any lock a callback takes.
  std::mutex mu_;
  std::map<uint64_t, watched> watched_ VELMORFS_GUARDED_BY(mu_);
  // Entries waiting for their delay to pass, and when it does.
  std::map<uint64_t, Time> due_ VELMORFS_GUARDED_BY(mu_);
  // When the watching thread's wait ends by itself (never: it waits for
  // events alone); a delayed arm due earlier must wake it.
  Time wakeAt_ VELMORFS_GUARDED_BY(mu_) = Time::max();
  // Delayed arms asked, and as many as the watching thread last saw.
  uint64_t asked_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t askedSeen_ VELMORFS_GUARDED_BY(mu_) = 0;
  uint64_t nextKey_ VELMORFS_GUARDED_BY(mu_) = 2;  // after the stop and nudge keys

  TaskGroup thread_;  // last member: joined first
};

}  // namespace velmorfs::base
