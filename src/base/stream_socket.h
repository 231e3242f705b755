#pragma once

// What Unix-domain and TCP stream sockets share: whole reads and writes that
// a Context interrupts, shut-down from any thread, and a listening socket
// whose accept a Context or Shutdown wakes. An operation interrupted by its
// context shuts the socket down for good (both directions), so a caller
// never resumes a half-done exchange.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmorfs::base {

// The stream ended before the first byte of a read.
inline const Error ErrEOF = NewError("EOF");
// The stream ended in the middle of a read.
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
// An operation on a connection or listener already closed, or an accept
// on a listener that was shut down.
inline const Error ErrClosedSocket = NewError("socket: connexion fermee");
// An accept that failed for want of descriptors or memory, or on a
// connection the peer abandoned in the backlog; a later accept may succeed.
inline const Error ErrAcceptTransient = NewError("socket: echec passager d accept");

class ReadyWatch;

// Whether a reader polls its socket for the next bytes before it sleeps,
// and how long. Here a thread's sleep and wake-up on the peer's bytes cost
// more processor time than polling for a few tens of microseconds, and more
// delay: a peer that answers within the budget saves both threads a
// wake-up. The polling follows the peer: after a poll in vain the next reads
// sleep at once, 1, 2, 4... up to kLongestRest of them (reset by a poll that
// finds bytes), so a slow or idle peer costs little polling, and a peer
// that has to wait for this very processor does not meet a poller at every
// read.
class ReadSpin {
 public:
  static constexpr Duration kLimit = std::chrono::microseconds(50);
  static constexpr unsigned kLongestRest = 64;

  // How long the next read polls: kLimit, or zero while resting.
  Duration Budget() const { return rest_ == 0 ? kLimit : Duration::zero(); }
  // A read polled and found bytes (or the end of the stream) meanwhile.
  void Found() { nextRest_ = 1; }
  // A read polled for its whole budget in vain.
  void Missed() {
    rest_ = nextRest_;
    nextRest_ = std::min(2 * nextRest_, kLongestRest);
  }
  // A read slept at once, resting.
  void Rested() {
    if (rest_ > 0) --rest_;
  }

 private:
  unsigned rest_ = 0;      // reads still to sleep at once
  unsigned nextRest_ = 1;  // how many after the next poll in vain
};

// One connected stream socket. Reads and writes may run on different
// threads at once (one reader, one writer); Shutdown may be called from any
// thread at any time and wakes both; Close must not run while a read or
// write is in progress.
class StreamConn {
 public:
  // Takes ownership of a connected socket.
  explicit StreamConn(int fd);
  virtual ~StreamConn();
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  // Reads exactly buf.size() bytes: ErrEOF when the stream ends before the
  // first, ErrUnexpectedEOF when it ends after some; the context's error
  // when it ends first.
  Error ReadFull(const Context& ctx, std::span<uint8_t> buf);
  // Reads what has arrived, waiting for at least one byte; 0 at the end of
  // the stream. With `spin`, polls for up to its budget before sleeping
  // and tells it how that went.
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf, ReadSpin* spin = nullptr);
  // Whether bytes wait to be read (or the stream has ended), asked without
  // waiting.
  bool Readable();
  // Reads what has arrived, waiting for at least one byte unless `wake`
  // becomes readable or `limit` (real time; none when negative) passes
  // first (std::nullopt then; `wake` is not drained); 0 at the end of the
  // stream. An interruption leaves the connection as it was, so another
  // thread may go on reading where this one stopped. With `spin`, polls
  // the socket alone for up to its budget (within `limit`) first.
  Result<std::optional<size_t>> ReadOrWake(std::span<uint8_t> buf, int wake,
                                           Duration limit = Duration(-1), ReadSpin* spin = nullptr);
  // Writes every byte (without SIGPIPE when the peer has gone).
  Error WriteAll(const Context& ctx, ByteView data);
  // Writes every byte of every part in order, gathered by the kernel, so a
  // prefix and its message leave in one segment where they fit.
  Error WriteAllv(const Context& ctx, std::span<const ByteView> parts);

  // Lets each direction hold up to `octets` bytes in flight (the system may
  // cap it), so that a large message crosses with fewer wake-ups of the
  // peer.
  Error SetBuffers(int octets);

  // Ends both directions: blocked reads see the end of the stream, blocked
  // writes fail. The descriptor stays open until Close.
  void Shutdown();
  // Releases the descriptor; a second call does nothing.
  Error Close();

 protected:
  // The descriptor under the lock, or -1 once closed.
  int fd() const;

 private:
  // Watches the descriptor for the connection's reader.
  friend class ReadyWatch;

  // Runs op with a context callback that shuts the socket down; the
  // context's error replaces op's when the context ended.
  template <class Op>
  auto interruptible(const Context& ctx, Op op) -> decltype(op());

  mutable std::mutex mu_;  // guards fd_ against Shutdown racing Close; leaf
  // Not guarded: reads and writes use it without mu_, as Close never runs
  // beside them; Close changes it and Shutdown reads it under mu_.
  int fd_;
};

// A pipe whose signal wakes a thread out of StreamConn::ReadOrWake.
class WakePipe {
 public:
  static Result<std::unique_ptr<WakePipe>> New();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // Makes Fd() readable until the next Drain; any thread.
  void Signal();
  // Takes back every signal given so far.
  void Drain();
  int Fd() const { return read_; }

 private:
  WakePipe(int read, int write) : read_(read), write_(write) {}
  const int read_;
  const int write_;
  // Set after each signal's byte is written, taken by Drain: a drain with
  // nothing signalled costs no system call, and a byte in the pipe always
  // has its mark still to come or still set.
  std::atomic<bool> signalled_{false};
};

// A listening stream socket: the accept loop and its wake-ups.
class StreamListener {
 public:
  virtual ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // Wakes a blocked Accept and refuses every later one; any thread.
  void Shutdown();

 protected:
  explicit StreamListener(int fd);

  // Waits for the next connection's descriptor; ErrClosedSocket once shut
  // down, the context's error when it ends first (which shuts the listener
  // down), ErrAcceptTransient for failures a later accept may not meet.
  Result<int> acceptFd(const Context& ctx);
  // Shuts down and releases the descriptor; a second call does nothing.
  Error closeFd();
  int fd() const;

 private:
  mutable std::mutex mu_;  // guards fd_ and shut_; leaf
  int fd_ VELMORFS_GUARDED_BY(mu_);
  bool shut_ VELMORFS_GUARDED_BY(mu_) = false;
};

// The pause before the next accept after ErrAcceptTransient: 5 ms after the
// first failure (previous zero), doubling up to 1 s.
Duration NextAcceptPause(Duration previous);

// "what: strerror(errnum)", for the socket wrappers' system failures.
Error SocketError(std::string_view what, int errnum);

}  // namespace velmorfs::base
