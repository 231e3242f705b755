#pragma once

// One Adapter API connection. The session reads request frames one after
// the other, runs each through its Handler on a worker of the listener's
// request pool (at most 64 of its requests at once), and writes each answer
// whole as soon as its request finishes, one thread writing at a time (it
// also writes those that finish meanwhile): answers come back in order of
// completion and the adapter matches them to requests by identifier. The
// reading itself moves between the pool's workers: a worker that has read a
// frame while none of the session's requests runs hands the
// reading to an idle worker and runs the request itself, so that a request
// starts without waking another thread; while others run (a stream), the
// reader keeps reading and the request wakes a worker, so that no wake-up
// stands between two frames. A request that comes while none of the
// session's runs, with nothing behind it yet, runs on the reading worker
// without a hand-off; if it runs longer than a millisecond, the socket's
// watch then gives the reading to another worker as soon as the next
// request's bytes come, so a slow request holds back the next for a
// millisecond or two at most.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <vector>

#include "api/frame.h"
#include "api/handles.h"
#include "api/request_pool.h"
#include "api/request_reader.h"
#include "base/context.h"
#include "base/error.h"
#include "base/kept_buffers.h"
#include "base/ready_watch.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "base/unix_socket.h"

namespace velmorfs::api {

// Requests of one session running at once.
inline constexpr size_t kRequestWindow = 64;
static_assert(kRequestWorkers == 16 * kRequestWindow, "the pool holds sixteen full windows");

// What each direction of an Adapter API connection may hold in flight: a few
// frames of up to 1 MiB cross without waking the peer for every piece (the
// system's default holds a fifth of one).
inline constexpr int kConnectionBuffer = 4 << 20;

// Buffers of long request bodies a session keeps for the next ones.
inline constexpr size_t kKeptBodies = 4;

// Answer bytes one session may hold, from the reading of its requests to
// the writing of their answers: once they reach it the session takes no
// further frame until its writer has drained some. A peer that sends reads
// and never reads the answers then holds this much of the daemon's memory
// and no more (its window alone let it hold 64 answers of a mebibyte). An
// adapter keeps up to eight reads of a mebibyte in flight; twice that lets
// such a stream run without a pause.
inline constexpr size_t kAnswerBudget = 16 << 20;

// Who is at the other end, as the kernel saw it connect.
using Peer = base::PeerCredentials;

// Serves the requests of one session. Up to kRequestWindow calls run at
// once, so an implementation must be safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  // The answer to one request: a status and, only when it is 0, a payload
  // (a payload beside another status is not sent). `ctx` is the context
  // the session is served under. A payload above 1,048,588 bytes cannot be
  // framed: the session's connection is then closed.
  virtual Answer Dispatch(const base::Context& ctx, const Frame& request) = 0;
  // An answer Dispatch gave, once written or given up: its buffer may
  // serve a later answer. Called on the thread that wrote it (the
  // request's own, or another's that wrote several), before the request
  // counts as finished.
  virtual void Sent(Answer answer) { (void)answer; }
};

class Session;

// Makes the handler of a session, once per session, before it is served;
// the handler may keep the session's Handles() and Peer(). Never null.
using HandlerFactory = std::function<std::unique_ptr<Handler>(Session&)>;

class Session {
 public:
  // A session over a connection already accepted and checked. `window`
  // (1 to kRequestWindow) bounds the requests running at once; they run on
  // `pool`, shared with the listener's other sessions, or without one on a
  // pool of the session's own with a worker per place.
  static std::unique_ptr<Session> New(std::unique_ptr<base::UnixConn> conn, api::Peer peer,
                                      const HandlerFactory& factory, size_t window = kRequestWindow,
                                      std::shared_ptr<RequestPool> pool = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const api::Peer& Peer() const { return peer_; }
  // The files this session has open; emptied when the session ends.
  HandleTable& Handles() { return handles_; }

  // Serves the connection until it ends: no error when the peer closes it
  // between two frames; ErrReadHeader, ErrInvalidFrame or
  // ErrReadingBody over the cause otherwise (a header cut short, an
  // invalid header, which gets no answer, a body cut short, an answer that
  // could not be sent, the context's end). Before returning, waits for
  // every running request, then releases the handle table. Runs once.
  base::Error Serve(const base::Context& ctx);

  // Closes the connection (waking a Serve in progress on another thread),
  // waits for Serve and every running request to end, releases the handle
  // table. Not from a request task.
  base::Error Close();

 private:
  Session(std::unique_ptr<base::UnixConn> conn, api::Peer peer, size_t window,
          std::shared_ptr<RequestPool> pool);

  // Reads frames and dispatches them while this thread holds the reading:
  // until the stream ends or, on a worker, the reading is handed on.
  void read(const base::Context& ctx, bool onWorker);
  // The next frame, nothing while one is incomplete; the end of the stream
  // as an error (empty for a clean end between frames).
  base::Result<std::optional<Frame>> nextFrame(const base::Context& ctx);
  void dispatch(const base::Context& ctx, Frame frame);
  void run(const base::Context& ctx, Frame frame);
  // The handler's answer; the frame's body is then given back for a later
  // long body.
  Answer answerTo(const base::Context& ctx, Frame frame);
  // After a long body (most often a large write among others), whether the
  // peer's next request waits in the socket already.
  bool nextWaits(const Frame& frame);
  // Marks the reading up for grabs and asks the watch to arm the socket
  // if the request runs long; false, unmarked, when there is no watch.
  bool armInline();
  // Runs a request on the reading thread once armInline() did, the
  // reading up for grabs meanwhile; true when this thread still holds the
  // reading after it.
  bool runInline(const base::Context& ctx, Frame frame);
  // An answer waiting to be written.
  struct outgoing {
    uint64_t id;
    Answer answer;
    size_t held;  // counted against the budget until written
  };
  // Counts a request's answer against the budget before the request is
  // taken: waits while the session holds kAnswerBudget bytes or more.
  void hold(const Frame& frame);
  // Queues a request's answer; the thread that writes answers, this one if
  // none does, writes it, gives its buffer back to the handler and counts
  // the request out. `held` is what hold() counted for it. The session may
  // be gone once it returns.
  void reply(uint64_t requestID, Answer answer, size_t held);
  // Writes answers in order; each one's failure to leave, if any.
  std::vector<base::Error> write(std::span<const outgoing> batch);
  // The watch's call: bytes came while the reader ran a request inline.
  void nextBytesCame();
  void answered(const base::Error& err);
  // Why the stream ended or failed when it was not the peer's doing.
  base::Error interruption(const base::Context& ctx);
  void finish();

  std::unique_ptr<base::UnixConn> conn_;
  const api::Peer peer_;
  HandleTable handles_;
  std::unique_ptr<Handler> handler_;  // made after handles_, dropped before it
  const size_t window_;
  std::counting_semaphore<kRequestWindow> places_;  // one per running request

  // Answers of finished requests wait here, in order of completion, while
  // a thread writes: that thread writes them too, several in one gathered
  // write, so that answers finishing together leave without a hand-over
  // between threads (a wake-up each) and their requests' workers go back
  // to the pool at once.
  std::mutex outMu_;  // guards out_, writing_ and held_; leaf
  std::vector<outgoing> out_ VELMORFS_GUARDED_BY(outMu_);
  bool writing_ VELMORFS_GUARDED_BY(outMu_) = false;  // a thread writes answers on conn_
  // Answer bytes of the requests taken and not yet answered on the wire:
  // a read's length until it runs, then each answer's payload until it is
  // written (or fails to be).
  size_t held_ VELMORFS_GUARDED_BY(outMu_) = 0;
  std::condition_variable drained_;  // held_ fell

  // Guards everything below; leaf, never held across the handler or I/O.
  std::mutex mu_;
  std::condition_variable settled_;  // running_ fell to 0, or Serve ended
  // The reading ended. Apart from settled_, so that a request finishing
  // while no other runs does not wake Serve's thread for nothing.
  std::condition_variable readingEnded_;
  // From taking a place to giving it back.
  size_t running_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool started_ VELMORFS_GUARDED_BY(mu_) = false;
  bool serving_ VELMORFS_GUARDED_BY(mu_) = false;
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;
  bool reading_ VELMORFS_GUARDED_BY(mu_) = false;    // a thread reads frames
  base::Error readResult_ VELMORFS_GUARDED_BY(mu_);  // why the reading ended
  // The reading thread runs a request inline and the watch is armed: the
  // first to clear it, the watch or that thread, goes on reading.
  bool inlineRun_ VELMORFS_GUARDED_BY(mu_) = false;

  // The buffers of long bodies whose requests have run, for the next ones.
  base::KeptBuffers bodies_{kKeptBodies, kStagingSize + 1};
  // Touched only by the thread that holds the reading; handing the reading
  // on goes through the pool's lock, which orders the threads' accesses.
  RequestReader reader_{&bodies_};
  // How long the reader polls for the next request before it sleeps.
  base::ReadSpin spin_;
  base::Error answerFailure_ VELMORFS_GUARDED_BY(mu_);  // the first answer that could not be sent

  // Where the requests run; every job of this session has ended before
  // finish() returns, so the pool never runs one for a session gone.
  const std::shared_ptr<RequestPool> pool_;

  // Set by Serve before the watch exists, read by the watch's call: what
  // a worker that takes the reading over reads under.
  std::optional<base::Context> servingCtx_;
  // Set by Serve before the reading starts: what the connection is read
  // and written under, the serving context without its end (which shuts
  // the connection down instead).
  std::optional<base::Context> connCtx_;
  // The socket in the pool's watch while the reading goes on; dropped
  // once it ended, before the session may go. Its calls take mu_ (the
  // watch's lock, then mu_, then the pool's).
  std::unique_ptr<base::ReadyWatch::Entry> watch_;
};

}  // namespace velmorfs::api
