#include "api/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/records.h"

namespace velmorfs::api {

namespace {

// How long a lone request runs on its reader's thread before the socket is
// watched for the next request, which a worker then reads and runs. A
// request sent meanwhile waits at most about twice this.
constexpr base::Duration kLoneRunGrace = std::chrono::milliseconds(1);

// What a request's answer will hold, as far as its frame tells: a read's
// length. Other answers are small and are counted once they are made.
size_t expectedAnswer(const Frame& frame) {
  if (frame.Op != OpRead) return 0;
  auto r = UnmarshalReadRequest(frame.Body);
  return r ? std::min<size_t>(r->Length, kMaxDataLen) : 0;
}

// The bytes an answer holds until it is written.
size_t answerBytes(const Answer& a) {
  return a.Status == ErrorCode::Success ? a.Payload.size() : 0;
}

}  // namespace

std::unique_ptr<Session> Session::New(std::unique_ptr<base::UnixConn> conn, api::Peer peer,
                                      const HandlerFactory& factory, size_t window,
                                      std::shared_ptr<RequestPool> pool) {
  std::unique_ptr<Session> s(new Session(std::move(conn), peer, window, std::move(pool)));
  s->handler_ = factory(*s);
  if (!s->handler_) base::Fatal("api: la fabrique n a rendu aucun handler");
  return s;
}

Session::Session(std::unique_ptr<base::UnixConn> conn, api::Peer peer, size_t window,
                 std::shared_ptr<RequestPool> pool)
    : conn_(std::move(conn)),
      peer_(peer),
      window_(std::clamp<size_t>(window, 1, kRequestWindow)),
      places_(static_cast<std::ptrdiff_t>(window_)),
      pool_(pool ? std::move(pool) : std::make_shared<RequestPool>(window_)) {}

Session::~Session() { (void)Close(); }

base::Error Session::Serve(const base::Context& ctx) {
  {
    std::scoped_lock lock(mu_);
    if (started_ || closed_) return base::Errorf("{}: {}", ErrReadHeader, base::ErrClosedSocket);
    started_ = true;
    serving_ = true;
    reading_ = true;
  }
  servingCtx_ = ctx;
  // One callback for the whole session shuts the connection down when the
  // context ends, waking whoever reads or writes it; each read and write
  // then goes without one of its own.
  connCtx_ = base::WithoutCancel(ctx);
  const base::Context::Registration stop = ctx.OnDone([this] { conn_->Shutdown(); });
  if (base::ReadyWatch* w = pool_->Watch()) {
    // Without the watch, readers always hand the reading on.
    if (auto e = w->Add(*conn_, [this] { nextBytesCame(); })) watch_ = std::move(*e);
  }
  read(ctx, false);
  base::Error result;
  {
    // The reading may have moved to a worker: its end is awaited here.
    std::unique_lock lock(mu_);
    readingEnded_.wait(lock, [this] { return !reading_; });
    result = readResult_;
  }
  watch_.reset();
  finish();
  {
    std::scoped_lock lock(mu_);
    serving_ = false;
  }
  settled_.notify_all();
  return result;
}

void Session::read(const base::Context& ctx, bool onWorker) {
  const auto readOn = [this, ctx] { read(ctx, true); };
  for (;;) {
    // Serve's own thread gives the reading to an idle worker as soon as
    // one waits: a worker that reads a frame runs it itself, and Serve's
    // thread runs no request, so the listener's workers alone bound them.
    if (!onWorker && pool_->HandOff(readOn)) return;
    base::Result<std::optional<Frame>> frame = nextFrame(ctx);
    // An empty error is the stream's clean end.
    if (!frame) {
      std::scoped_lock lock(mu_);
      readResult_ = frame.error();
      reading_ = false;
      // Notified under mu_: Serve may return, and the session go, as soon
      // as it sees the flag, so nothing here touches it after the lock.
      readingEnded_.notify_all();
      return;
    }
    if (!*frame) continue;
    // While the answers held reach the budget, or the window is full, the
    // reading stops here, so the peer's next frames stay in the socket.
    hold(**frame);
    places_.acquire();
    bool alone;
    {
      std::scoped_lock lock(mu_);
      alone = running_ == 0;
      ++running_;
    }
    // A lone request (none running, no bytes of another read) runs here,
    // without waking a worker to read meanwhile.
    if (onWorker && alone && reader_.Pending() == 0 && !nextWaits(**frame) && armInline()) {
      if (runInline(ctx, std::move(**frame))) continue;
      return;
    }
    // While others of the session run (a stream of requests), the reading
    // stays on this thread, awake, and the request wakes a worker: handing
    // the reading on would put a wake-up between every two frames, each
    // one holding back all the frames behind it.
    if (onWorker && alone && pool_->HandOff(readOn)) {
      // The reading goes on elsewhere; this worker answers what it read.
      run(ctx, std::move(**frame));
      return;
    }
    if (onWorker) {
      // No worker may be free to answer it while this one waits for the
      // next frame: unless one takes it now, it is answered here.
      std::move_only_function<void()> job = [this, ctx, f = std::move(**frame)]() mutable {
        run(ctx, std::move(f));
      };
      if (!pool_->SubmitIfTaken(job)) job();
      continue;
    }
    dispatch(ctx, std::move(**frame));
  }
}

base::Result<std::optional<Frame>> Session::nextFrame(const base::Context& ctx) {
  // Frames that came with an earlier read go first, without a system call.
  VELMORFS_ASSIGN_OR_RETURN(std::optional<Frame> staged, reader_.Next());
  if (staged) return staged;
  // Only the next frame is polled for: the rest of a long body comes at
  // the peer's pace, and a poller would take the processor it needs.
  auto n = conn_->Read(*connCtx_, reader_.Want(), reader_.InBody() ? nullptr : &spin_);
  if (!n) {
    base::Error why = interruption(ctx);
    return base::Fail(reader_.Failed(why ? why : n.error()));
  }
  if (*n == 0) {
    base::Error why = interruption(ctx);
    // A clean end between two frames ends the reading with no error.
    return base::Fail(why ? reader_.Failed(why) : reader_.Ended());
  }
  return reader_.Got(*n);
}

base::Error Session::interruption(const base::Context& ctx) {
  std::scoped_lock lock(mu_);
  if (closed_) return base::ErrClosedSocket;
  // The context's end also fails the answers it catches being written.
  if (base::Error err = ctx.Err()) return err;
  return answerFailure_;
}

void Session::hold(const Frame& frame) {
  std::unique_lock lock(outMu_);
  drained_.wait(lock, [this] { return held_ < kAnswerBudget; });
  held_ += expectedAnswer(frame);
}

void Session::dispatch(const base::Context& ctx, Frame frame) {
  const uint64_t id = frame.RequestID;
  const size_t held = expectedAnswer(frame);
  const base::Error refused = pool_->Submit(
      [this, ctx, frame = std::move(frame)]() mutable { run(ctx, std::move(frame)); });
  if (!refused) return;
  // No thread to run it on: the request fails, the session goes on.
  reply(id, Answer{ErrorCode::InternalError, {}}, held);
}

void Session::run(const base::Context& ctx, Frame frame) {
  const uint64_t id = frame.RequestID;
  const size_t held = expectedAnswer(frame);
  reply(id, answerTo(ctx, std::move(frame)), held);
}

Answer Session::answerTo(const base::Context& ctx, Frame frame) {
  Answer a = handler_->Dispatch(ctx, frame);
  bodies_.Give(std::move(frame.Body));
  return a;
}

bool Session::nextWaits(const Frame& frame) {
  // Asking the socket costs a system call, which only a long body makes
  // negligible; the next of several short requests mostly came with the
  // same read.
  return frame.Body.size() > kStagingSize && conn_->Readable();
}

bool Session::armInline() {
  if (!watch_) return false;
  {
    std::scoped_lock lock(mu_);
    inlineRun_ = true;
  }
  // Armed after the mark, so bytes that come at once find it; and only
  // once the request has run a while: most end sooner, and then cost the
  // watch no system call.
  watch_->ArmAfter(kLoneRunGrace);
  return true;
}

bool Session::runInline(const base::Context& ctx, Frame frame) {
  const uint64_t id = frame.RequestID;
  const size_t held = expectedAnswer(frame);
  Answer a = answerTo(ctx, std::move(frame));
  // The reading is taken back before the answer leaves: the peer's next
  // request, which may follow it at once, is then this thread's to read
  // rather than the watch's to hand on.
  bool kept;
  {
    std::scoped_lock lock(mu_);
    kept = inlineRun_;
    inlineRun_ = false;
  }
  if (kept) watch_->Disarm();
  // Counted out last: until then the session stays, whoever reads now.
  reply(id, std::move(a), held);
  return kept;
}

void Session::nextBytesCame() {
  std::scoped_lock lock(mu_);
  if (!inlineRun_) return;
  // A worker takes the reading over; a pool that cannot take the job
  // leaves it to the thread that runs the request.
  if (!pool_->Submit([this, ctx = *servingCtx_] { read(ctx, true); })) inlineRun_ = false;
}

void Session::answered(const base::Error& err) {
  if (err) {
    {
      std::scoped_lock lock(mu_);
      if (!answerFailure_) answerFailure_ = err;
    }
    // The requests still running fail to answer in turn, and the reading
    // loop sees the end of the stream.
    conn_->Shutdown();
  }
  std::scoped_lock lock(mu_);
  --running_;
  places_.release();
  // Notified under mu_: once running_ reads 0 the session may go, and
  // nothing here touches it after the lock is released.
  if (running_ == 0) settled_.notify_all();
}

void Session::reply(uint64_t requestID, Answer answer, size_t held) {
  std::vector<outgoing> batch;
  {
    std::scoped_lock lock(outMu_);
    // From the read's length to what the answer really holds.
    const size_t bytes = answerBytes(answer);
    held_ = held_ - held + bytes;
    out_.push_back({requestID, std::move(answer), bytes});
    if (writing_) return;  // the writing thread takes it
    writing_ = true;
    batch.swap(out_);
  }
  for (;;) {
    // A write the peer never takes ends with the connection: the peer's
    // close or the session's Close shuts it down, and every answer queued
    // behind it then fails at once and is given back here.
    const std::vector<base::Error> errs = write(batch);
    for (outgoing& o : batch) handler_->Sent(std::move(o.answer));
    std::vector<outgoing> next;
    {
      std::scoped_lock lock(outMu_);
      for (const outgoing& o : batch) held_ -= o.held;
      next.swap(out_);
      if (next.empty()) writing_ = false;
    }
    // Before the requests are counted out, while the session surely stays.
    drained_.notify_all();
    // Counted out last: once the last request is, the session may go, and
    // nothing here touches it after that.
    for (const base::Error& err : errs) answered(err);
    if (next.empty()) return;
    batch = std::move(next);
  }
}

std::vector<base::Error> Session::write(std::span<const outgoing> batch) {
  std::vector<base::Error> errs(batch.size());
  std::vector<std::array<uint8_t, kAnswerHeadSize>> heads(batch.size());
  // Each answer's head and payload, the payload from the handler's buffer,
  // gathered into writes of as many answers as can be framed in a row.
  std::vector<base::ByteView> parts;
  size_t first = 0;  // the first answer in `parts`
  const auto flush = [&](size_t end) {
    const base::Error err = parts.empty() ? base::Error{} : conn_->WriteAllv(*connCtx_, parts);
    for (size_t k = first; k < end; ++k) errs[k] = err;
    parts.clear();
    first = end;
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    const Answer& a = batch[i].answer;
    const bool withPayload = a.Status == ErrorCode::Success && !a.Payload.empty();
    // A payload too large for a frame is refused before anything of it
    // is written; the answers before it leave.
    auto head = MarshalAnswerHead(batch[i].id, a.Status, withPayload ? a.Payload.size() : 0);
    if (!head) {
      flush(i);
      errs[i] = head.error();
      first = i + 1;
      continue;
    }
    heads[i] = *head;
    parts.push_back(heads[i]);
    if (withPayload) parts.push_back(a.Payload);
  }
  flush(batch.size());
  return errs;
}

void Session::finish() {
  {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [this] { return running_ == 0; });
  }
  // The values are dropped here; the open files behind them stay as they
  // are in the volume.
  handles_.CloseAll();
}

base::Error Session::Close() {
  {
    // Marked first, so a Serve woken by the shutdown knows why.
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  conn_->Shutdown();
  {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [this] { return !serving_ && running_ == 0; });
  }
  finish();
  return conn_->Close();
}

}  // namespace velmorfs::api
