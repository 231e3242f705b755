#pragma once

// Tells when a stream socket has something to read without a thread blocked
// on it. The thread that reads a connection may go and do other work for a
// while; it arms the socket's watch first, and one watching thread calls
// back once when bytes, the end of the stream or an error arrive meanwhile.
// A thread that only needs to know about bytes that come while it is busy
// then costs nothing when none come.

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
    // Takes an Arm back; a call already under way still ends.
    void Disarm();

   private:
    friend class ReadyWatch;
    Entry(ReadyWatch& w, uint64_t key, int fd) : w_(w), key_(key), fd_(fd) {}
    ReadyWatch& w_;
    const uint64_t key_;
    const int fd_;
  };

  // Starts the watching thread; the system's refusal of the watch or of the
  // thread is an error.
  static Result<std::unique_ptr<ReadyWatch>> New();
  // Stops the watching thread. Every entry must be gone.
  ~ReadyWatch();
  ReadyWatch(const ReadyWatch&) = delete;
  ReadyWatch& operator=(const ReadyWatch&) = delete;

  // Watches `conn`, calling `ready` on the watching thread each time an
  // Arm meets readiness. The callback runs under the watch's lock: it must
  // be short and must not drop an entry.
  Result<std::unique_ptr<Entry>> Add(const StreamConn& conn, std::function<void()> ready);

 private:
  ReadyWatch(int poller, int stop) : poller_(poller), stop_(stop) {}
  void watch();
  // Once it returns, the entry's callback neither runs nor will run.
  void remove(uint64_t key, int fd);

  const int poller_;
  const int stop_;  // readable once the watching thread must end

  // Guards the callbacks; taken by the watching thread around each call,
  // so it comes before any lock a callback takes.
  std::mutex mu_;
  std::map<uint64_t, std::function<void()>> ready_ VELMORFS_GUARDED_BY(mu_);
  uint64_t nextKey_ VELMORFS_GUARDED_BY(mu_) = 1;

  TaskGroup thread_;  // last member: joined first
};

}  // namespace velmorfs::base
