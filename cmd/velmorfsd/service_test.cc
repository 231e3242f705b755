/*
 * Runs a real listener, service and client over a socket in a temporary directory and checks what
 * serving returns, logs and leaves behind. The fixture starts Servir on a thread of its own, and
 * the two line writers append to lists that the test thread reads under the same mutex. A test
 * dials in, exchanges or breaks frames, then ends serving by cancelling the context or closing the
 * service. The future carries Servir's error back, and it must be ready before the service is
 * destroyed.
 */
#include "velmorfsd/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/errors.h"
#include "api/frame.h"
#include "base/repeat_limit.h"
#include "base/thread_annotations.h"
#include "testing/temp_dir.h"

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;

// Answers every request with its own body.
class Echo final : public api::Handler {
 public:
  // Returning the request body unchanged lets a test recognise its own bytes in the answer, which
  // proves the round trip through the session.
  api::Answer Dispatch(const base::Context&, const api::Frame& f) override {
    return {.Status = api::ErrorCode::Success, .Payload = f.Body};
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("etat/velmorfs.sock");
    std::tie(stop_, cancel_) = base::WithCancel(base::Background());
  }
  // The order matters: the cancel makes Servir return, the wait sees it off service_, and only
  // then is the service destroyed. The future is no longer valid when the test has already called
  // end(), hence the check.
  void TearDown() override {
    cancel_();
    if (serve_.valid()) serve_.wait();
    service_.reset();
  }

  // The defaults give a listener without special options and no simulated thread refusal. The
  // listener is moved into the service, so from here on only the service can close it.
  void start(api::ListenerOptions options = {}, api::StartFault refusal = {}) {
    auto ln = api::Listener::Listen(
        path_, [](api::Session&) { return std::make_unique<Echo>(); }, options);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    service_ = std::make_unique<Service>(
        std::move(*ln), [this](std::string_view l) { note(output_, l); },
        [this](std::string_view l) { note(errors_, l); }, std::move(refusal));
    // Servir blocks for as long as it accepts, so it needs its own thread; launch::async rules out
    // a deferred call that would only run at get().
    serve_ = std::async(std::launch::async, [this] { return service_->Servir(stop_); });
  }

  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. Callers get null on failure and must test for it before use.
  std::unique_ptr<api::Client> client() {
    auto c = api::Client::Dial(base::Background(), path_, 2s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Called from the serving thread and from session tasks, so the text is copied into the list
  // under the lock. One condition variable serves both lists, so every waiter is woken to check
  // its own.
  void note(std::vector<std::string>& v, std::string_view l) {
    {
      std::scoped_lock lock(mu_);
      v.emplace_back(l);
    }
    cv_.notify_all();
  }
  // Waits up to two seconds for at least n lines, then returns a copy of whatever is there, so a
  // timeout shows up as a short list in the caller's assertion. With n at 0 it returns at once,
  // which suits lists that can no longer grow.
  std::vector<std::string> lines(std::vector<std::string>& v, size_t n = 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return v.size() >= n; });
    return v;
  }
  // Taking the result with get() leaves the future invalid, so this can be called once per
  // start().
  base::Error end() {
    EXPECT_EQ(serve_.wait_for(2s), std::future_status::ready);
    return serve_.get();
  }

  testing::TempDir dir_{"vsvc"};
  std::string path_;
  base::Context stop_ = base::Background();
  base::CancelFunc cancel_;
  std::unique_ptr<Service> service_;
  std::future<base::Error> serve_;
  std::mutex mu_;  // guards the two lists
  std::condition_variable cv_;
  std::vector<std::string> output_ VELMORFS_GUARDED_BY(mu_);
  std::vector<std::string> errors_ VELMORFS_GUARDED_BY(mu_);
};

TEST_F(ServiceTest, ServesSessionsUntilTheStop) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  auto a = c->Call(base::Background(), api::OpStatfs, base::ToBytes("abc"));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Payload, base::ToBytes("abc"));

  cancel_();
  EXPECT_FALSE(end());
  // No wait is needed: end() has seen Servir return, and the line is written before that.
  EXPECT_EQ(lines(output_), (std::vector<std::string>{"velmorfsd: arret"}));
  // Fermer waits for the session tasks, so the check of the error list below cannot miss a line
  // that is still on its way.
  EXPECT_FALSE(service_->Fermer());
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The stop ended the session: nothing said of it.
  EXPECT_TRUE(lines(errors_).empty());
}

TEST_F(ServiceTest, ARefusedPeerEndsServing) {
  // The client runs under the test's own uid, so an owner one higher makes the listener refuse it.
  start({.OwnerID = static_cast<uint32_t>(::getuid()) + 1});
  // The result of dialling is not checked, since the refusal is observed on the serving side,
  // through end().
  auto c = api::Client::Dial(base::Background(), path_, 2s);
  const base::Error err = end();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, api::ErrRefusedConnection));
  EXPECT_EQ(err.Text(), "acceptation: api: connexion refusee, uid " + std::to_string(::getuid()) +
                            " au lieu de " + std::to_string(::getuid() + 1));
  EXPECT_TRUE(lines(output_).empty());
}

TEST_F(ServiceTest, ASessionEndingInErrorIsALogLine) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  // A header with an opcode that does not exist: no answer, the session ends.
  auto frame = api::MarshalRequest(0x0099, 1, {});
  ASSERT_TRUE(frame.has_value());
  // The request is marshalled by hand and sent raw because it must reach the session without an
  // answer being expected. SendRaw returns an error value, so false means it was sent.
  ASSERT_FALSE(c->SendRaw(base::Background(), *frame));
  const std::vector<std::string> e = lines(errors_, 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("velmorfsd: session: api: cadre invalide")) << e[0];
  // Serving goes on.
  auto d = client();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Call(base::Background(), api::OpStatfs, {}).has_value());
}

// Peers that end their sessions in error at will cannot flood the log: the
// lines stop at the burst, and the rest are counted in one line.
TEST_F(ServiceTest, SessionsEndingInErrorAreRateLimited) {
  start();
  // Twice the burst guarantees suppressed lines: the first kRepeatBurst sessions are logged one by
  // one and as many again go into the summary.
  constexpr size_t kPeers = 2 * base::kRepeatBurst;
  auto frame = api::MarshalRequest(0x0099, 1, {});
  ASSERT_TRUE(frame.has_value());
  for (size_t i = 0; i < kPeers; ++i) {
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->SendRaw(base::Background(), *frame));
    // The daemon ends the session: the next call meets a closed connection.
    EXPECT_FALSE(c->Call(base::Background(), api::OpStatfs, {}).has_value());
  }
  // Reaching the burst while serving is still running shows that the individual lines come out at
  // once; the summary is not among them yet.
  ASSERT_EQ(lines(errors_, base::kRepeatBurst).size(), base::kRepeatBurst);
  cancel_();
  (void)end();
  // Destroying the service brings out the pending summary, which is why one more line than the
  // burst is expected afterwards. Serving must have ended first, as Servir runs on this object.
  service_.reset();
  const std::vector<std::string> e = lines(errors_, base::kRepeatBurst + 1);
  ASSERT_EQ(e.size(), base::kRepeatBurst + 1);
  for (size_t i = 0; i < base::kRepeatBurst; ++i) {
    EXPECT_TRUE(e[i].starts_with("velmorfsd: session: api: cadre invalide")) << e[i];
  }
  EXPECT_TRUE(e.back().starts_with("velmorfsd: session: ") &&
              e.back().ends_with(" lignes semblables omises"))
      << e.back();
}

// At the process's thread limit a new session is refused (its connection
// closed, one log line) and the daemon goes on serving.
TEST_F(ServiceTest, ASessionWithoutAThreadIsRefusedAndServingGoesOn) {
  // Atomic because the test thread changes it while the hook reads it on the service's side.
  std::atomic<bool> refuse = true;
  // The hook is asked when a session's thread is to start: an error stands for the system's
  // refusal, and an empty error lets the start go ahead.
  start({}, [&] {
    return refuse ? base::NewError("Resource temporarily unavailable") : base::Error{};
  });
  auto c = client();
  ASSERT_TRUE(c);
  // Dialling succeeds even though the session gets no thread; the closed connection only shows at
  // the first call.
  auto a = c->Call(base::Background(), api::OpStatfs, {});
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), api::ErrBrokenClient)) << a.error().Text();
  const std::vector<std::string> e = lines(errors_, 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("velmorfsd: session: api: fil impossible a demarrer")) << e[0];

  refuse = false;
  auto d = client();
  ASSERT_TRUE(d);
  auto b = d->Call(base::Background(), api::OpStatfs, base::ToBytes("ok"));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->Payload, base::ToBytes("ok"));
  // A zero wait that times out means Servir has not returned, so the refusal did not end serving.
  EXPECT_EQ(serve_.wait_for(0s), std::future_status::timeout);
}

TEST_F(ServiceTest, ClosingEndsLiveSessionsAndRemovesTheSocket) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  // A completed call proves that the session is live before it is closed; otherwise the test might
  // only close a connection not yet accepted.
  ASSERT_TRUE(c->Call(base::Background(), api::OpStatfs, {}).has_value());
  EXPECT_FALSE(service_->Fermer());
  auto a = c->Call(base::Background(), api::OpStatfs, {});
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), api::ErrBrokenClient)) << a.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Accepting failed without a stop: serving reports it.
  const base::Error err = end();
  EXPECT_TRUE(err.Text().starts_with("acceptation: ")) << err.Text();
  // A second close must also succeed, as the destructor will call Fermer once more.
  EXPECT_FALSE(service_->Fermer());
}

}  // namespace
}  // namespace velmorfs::velmorfsd
