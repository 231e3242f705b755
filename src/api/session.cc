#include "api/session.h"

#include <algorithm>
#include <utility>

#include "api/errors.h"
#include "api/request_reader.h"

namespace velmorfs::api {

std::unique_ptr<Session> Session::New(std::unique_ptr<base::UnixConn> conn, api::Peer peer,
                                      const HandlerFactory& factory, size_t window) {
  std::unique_ptr<Session> s(new Session(std::move(conn), peer, window));
  s->handler_ = factory(*s);
  if (!s->handler_) base::Fatal("api: la fabrique n a rendu aucun handler");
  return s;
}

Session::Session(std::unique_ptr<base::UnixConn> conn, api::Peer peer, size_t window)
    : conn_(std::move(conn)),
      peer_(peer),
      window_(std::clamp<size_t>(window, 1, kRequestWindow)),
      places_(static_cast<std::ptrdiff_t>(window_)) {}

Session::~Session() { (void)Close(); }

base::Error Session::Serve(const base::Context& ctx) {
  {
    std::scoped_lock lock(mu_);
    if (started_ || closed_) return base::Errorf("{}: {}", ErrLectureEnTete, base::ErrSocketFerme);
    started_ = true;
    serving_ = true;
  }
  RequestReader reader;
  base::Error result;
  for (;;) {
    auto n = conn_->Read(ctx, reader.Want());
    if (!n) {
      base::Error why = interruption(ctx);
      result = reader.Failed(why ? why : n.error());
      break;
    }
    if (*n == 0) {
      base::Error why = interruption(ctx);
      result = why ? reader.Failed(why) : reader.Ended();
      break;
    }
    auto frame = reader.Got(*n);
    if (!frame) {
      result = frame.error();
      break;
    }
    if (*frame) dispatch(ctx, std::move(**frame));
  }
  finish();
  {
    std::scoped_lock lock(mu_);
    serving_ = false;
  }
  settled_.notify_all();
  return result;
}

base::Error Session::interruption(const base::Context& ctx) {
  std::scoped_lock lock(mu_);
  if (closed_) return base::ErrSocketFerme;
  if (answerFailure_) return answerFailure_;
  return ctx.Err();
}

void Session::dispatch(const base::Context& ctx, Frame frame) {
  // While the window is full the reading stops here, so the peer's next
  // frames stay in the socket.
  places_.acquire();
  std::scoped_lock lock(mu_);
  ++running_;
  queue_.push_back(job{ctx, std::move(frame)});
  if (queue_.size() > idle_ && workers_ < window_) {
    ++workers_;
    workerTasks_.Go([this](std::stop_token) { work(); });
  } else {
    queued_.notify_one();
  }
}

void Session::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      job j = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const Answer answer = handler_->Dispatch(j.ctx, j.frame);
      if (base::Error err = respond(j.ctx, j.frame.RequestID, answer)) {
        {
          std::scoped_lock l(mu_);
          if (!answerFailure_) answerFailure_ = err;
        }
        // The requests still running fail to answer in turn, and the
        // reading loop sees the end of the stream.
        conn_->Shutdown();
      }
      lock.lock();
      --running_;
      // Given back under mu_, after which this worker counts as idle before
      // the reader can queue the next job: no more workers than places.
      places_.release();
      if (running_ == 0) settled_.notify_all();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    queued_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --idle_;
  }
}

base::Error Session::respond(const base::Context& ctx, uint64_t requestID, const Answer& answer) {
  const bool withPayload = answer.Status == ErrorCode::Succes && !answer.Payload.empty();
  // Refuses a payload too large for a frame before anything is written.
  VELMORFS_ASSIGN_OR_RETURN(auto head, MarshalAnswerHead(requestID, answer.Status,
                                                         withPayload ? answer.Payload.size() : 0));
  // Both writes under the lock, so concurrent answers never interleave.
  std::scoped_lock lock(writeMu_);
  VELMORFS_TRY(conn_->WriteAll(ctx, head));
  if (withPayload) VELMORFS_TRY(conn_->WriteAll(ctx, answer.Payload));
  return {};
}

void Session::finish() {
  {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [this] { return running_ == 0; });
    stopping_ = true;
  }
  queued_.notify_all();
  workerTasks_.Wait();
  {
    std::scoped_lock lock(mu_);
    workers_ = 0;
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
