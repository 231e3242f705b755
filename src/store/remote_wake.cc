// Wake-ups of the remote store: the event stream of a mailbox, read by a
// task of its own, and the post that wakes the other subscribers.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/remote.h"
#include "store/remote_call.h"

namespace velmorfs::store {
namespace {

constexpr size_t kSignals = 8;
// How long the stream has to announce its subscriber.
constexpr base::Duration kReadyWait = std::chrono::seconds(10);

std::string wakePath(ByteView mailbox) { return "/fs/v1/wake/" + base::Base64URL(mailbox); }

// One open subscription. Its request runs on the reader task, whose sink
// feeds the event-line reader; the subscriber waits on the signal queue.
class remoteWake final : public WakeStream, public BodySink, public EventLineReader::Handler {
 public:
  remoteWake(ByteView mailbox, base::CancelFunc cancel)
      : mailbox_(mailbox.begin(), mailbox.end()), cancel_(std::move(cancel)) {}

  ~remoteWake() override {
    (void)Close();  // the reader task then ends, and is joined first
  }

  base::Error Close() override {
    std::call_once(closeOnce_, [this] { cancel_(); });
    return {};
  }
  WakeSignals& Events() override { return events_; }
  uint64_t SubscriberID() const override { return subID_; }

  ByteView Mailbox() const { return mailbox_; }
  [[nodiscard]] base::Error StartReader(std::function<void()> run) {
    return base::StartThread(reader_, [run = std::move(run)](std::stop_token) { run(); });
  }

  void Head(const ResponseHead& head) override {
    std::scoped_lock lock(mu_);
    status_ = head.Status;
  }

  base::Error Write(const ResponseHead& head, ByteView data) override {
    if (head.Status != 200) return {};  // an error's body is no stream
    return lines_.Feed(data);           // a line too long ends the stream
  }

  void Event(const WakeEvent& ev) override {
    if (ev.kind == WakeEvent::kWake) {
      events_.Post();  // dropped when 8 wait already
      return;
    }
    {
      std::scoped_lock lock(mu_);
      if (announced_) return;  // only the first counts
      announced_ = ev.subscriber;
    }
    changed_.notify_all();
  }

  // The request is over: a failure before any answer, or a refused
  // status, fails the opening; a stream that ended leaves it waiting.
  void Ended(const base::Result<HTTPResponse>& r) {
    {
      std::scoped_lock lock(mu_);
      if (!r && !status_) {
        openErr_ = base::Errorf("store: ouverture du flux: {}", r.error());
      } else if (!r && *status_ != 200) {
        openErr_ = r.error();
      }
    }
    changed_.notify_all();
    events_.CloseQueue();
  }

  // Waits for the subscriber identifier on the caller's clock.
  base::Error AwaitReady(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    const base::WaitResult w =
        base::WaitFor(ctx, lock, changed_, kReadyWait, [this] { return announced_ || openErr_; });
    if (announced_) {
      subID_ = *announced_;
      return {};
    }
    if (openErr_) return openErr_;
    if (w == base::WaitResult::kTimeout) return ErrStreamNotConfirmed;
    return ctx.Err();
  }

 private:
  const Bytes mailbox_;
  const base::CancelFunc cancel_;
  std::once_flag closeOnce_;
  WakeSignals events_{kSignals};
  EventLineReader lines_{*this};  // the reader task's only
  uint64_t subID_ = 0;            // set before the stream is handed out

  std::mutex mu_;  // guards status_, announced_, openErr_; leaf
  std::condition_variable changed_;
  std::optional<long> status_ VELMORFS_GUARDED_BY(mu_);  // once the answer's headers came
  std::optional<uint64_t> announced_ VELMORFS_GUARDED_BY(mu_);
  base::Error openErr_ VELMORFS_GUARDED_BY(mu_);

  std::jthread reader_;  // last: joined before the rest goes
};

}  // namespace

base::Result<std::unique_ptr<WakeStream>> Remote::Subscribe(const base::Context& ctx,
                                                            ByteView mailbox) {
  // The stream's own context: no time limit, ended by Close or by ctx.
  auto [child, cancel] = base::WithCancel(ctx);
  auto stream = std::make_unique<remoteWake>(mailbox, std::move(cancel));
  call c = call::Read(Endpoint::kSubscribe, "GET", wakePath(mailbox), stream->Mailbox());
  c.own["Accept"] = {"text/event-stream"};
  c.timeout = std::chrono::milliseconds(-1);
  c.sink = stream.get();
  if (base::Error err = stream->StartReader(
          [this, child = child, c, s = stream.get()] { s->Ended(send(child, c)); })) {
    return base::Fail(base::Errorf("store: ouverture du flux: {}", err));
  }
  if (base::Error err = stream->AwaitReady(ctx)) return base::Fail(err);
  return std::unique_ptr<WakeStream>(std::move(stream));
}

base::Error Remote::Wake(const base::Context& ctx, ByteView mailbox, uint64_t subscriber) {
  call c = call::Write(Endpoint::kWake, "POST", wakePath(mailbox));
  if (subscriber != 0) c.own["X-Velmor-Subscriber"] = {std::to_string(subscriber)};
  return errorOf(send(ctx, c));
}

}  // namespace velmorfs::store
