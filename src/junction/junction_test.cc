/*
 * Exercises the session reader, the key channel client and the watch, with real pipes and sockets
 * and a scripted partner at the other end. Blocking calls run on std::async threads while the test
 * body plays that partner. Time limits are checked on manual clocks: a test waits until the code
 * under test has a timer pending, then advances, since time moved earlier would not count towards
 * it. ChannelTest holds a dialled client and the application's end of its connection, VeilleTest
 * puts a fake probe in the client's place, and ChannelWatchTest joins the watch to a real client.
 */
#include "junction/junction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "base/endian.h"
#include "base/thread_annotations.h"
#include "base/unix_socket.h"
#include "junction/application.h"
#include "junction/errors.h"
#include "junction/key_request_test.h"
#include "testing/fixed_random.h"
#include "testing/sequence.h"
#include "testing/temp_dir.h"

namespace velmorfs::junction {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteView;
using velmorfs::testing::Sequence;

// --- Reading the session from standard input ---

// A pipe standing for standard input; the test writes and closes its end.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWriter();
    ::close(fds_[0]);
  }
  int Reader() const { return fds_[0]; }
  void Write(const Bytes& b) {
    // One write must take everything, with no reader running yet. The largest input here is 4096
    // bytes, which fits in a Linux pipe's buffer, so the call does not block.
    ASSERT_EQ(::write(fds_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void CloseWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Makes a second call do nothing. The destructor calls this again after a test has closed the
    // writer, and closing the old number twice could hit a descriptor opened since.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReadSession, InputThatEnds) {
  struct Case {
    const char* name;
    size_t n;
    base::Error want;  // empty: a session
    // The exact message, or null where only the kind of error is checked.
    const char* text;
  };
  const Case cases[] = {
      {"48 bytes", 48, {}, nullptr},
      {"empty", 0, ErrNoSecret,
       "junction: aucun secret de session (FS-JA, D-JA-5): entree standard vide"},
      {"47 bytes", 47, ErrSessionLength,
       "junction: remise de session de longueur invalide: 47 octets sur l entree standard, attendu "
       "48"},
      {"1 byte", 1, ErrSessionLength, nullptr},
      {"49 bytes", 49, ErrSessionLength,
       "junction: remise de session de longueur invalide: plus de 48 octets sur l entree standard"},
      {"4096 bytes", 4096, ErrSessionLength, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in;
    in.Write(Sequence(c.n, 1));
    // Closing the writer gives the reader its end of input; without it even 48 bytes would leave
    // the call waiting for the 5 s limit.
    in.CloseWriter();
    auto s = LireSessionJonction(base::Background(), in.Reader(), 5s);
    if (!c.want) {
      ASSERT_TRUE(s) << s.error().Text();
      // The input counts up from 1, so the first 16 bytes are the identifier and the secret starts
      // at the 17th, whose value is 17. A shifted split would show in either comparison.
      EXPECT_EQ(Bytes(s->ID().begin(), s->ID().end()), Sequence(16, 1));
      EXPECT_EQ(Bytes(s->Secret().begin(), s->Secret().end()), Sequence(32, 17));
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), c.want)) << s.error().Text();
    if (c.text != nullptr) {
      EXPECT_EQ(s.error().Text(), c.text);
    }
  }
}

TEST(ReadSession, ArrivingInPiecesBeforeTheLimit) {
  Pipe in;
  // The reader blocks until the input ends, so it needs a thread of its own while the test feeds
  // the pipe.
  auto s = std::async(std::launch::async,
                      [&] { return LireSessionJonction(base::Background(), in.Reader(), 5s); });
  const Bytes all = Sequence(48, 1);
  in.Write(Bytes(all.begin(), all.begin() + 20));
  // With 20 of 48 bytes delivered and the writer still open, the call must neither return nor
  // report a wrong length. The 20 ms are real time.
  EXPECT_EQ(s.wait_for(20ms), std::future_status::timeout);
  in.Write(Bytes(all.begin() + 20, all.end()));
  in.CloseWriter();
  auto got = s.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Bytes(got->Bytes().begin(), got->Bytes().end()), Sequence(48, 1));
}

TEST(ReadSession, AllZeroSecretIsReadThenRefusedBeforeConnecting) {
  Pipe in;
  Bytes raw(48, 0);
  // Byte 0 belongs to the identifier, so the session is not blank as a whole; the 32 bytes after
  // the identifier decide the outcome.
  raw[0] = 9;
  in.Write(raw);
  in.CloseWriter();
  auto s = LireSessionJonction(base::Background(), in.Reader(), 5s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Absent());
  testing::FixedRandom nonces;
  // The path does not exist: an attempt to connect would fail otherwise.
  auto c = Client::Dial(base::Background(), "/nonexistent/keys.sock", *s, &nonces, nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNoSecret));
  EXPECT_EQ(c.error().Text(), "junction: aucun secret de session (FS-JA, D-JA-5)");
}

TEST(ReadSession, NoInput) {
  // No pipe and no clock are needed: without a descriptor there is nothing to wait for.
  EXPECT_TRUE(base::Is(LireSessionJonction(base::Background(), -1).error(), ErrNoSecret));
}

// Standard input left open: the limit decides, counting what arrived.
TEST(ReadSession, LateInputCutOffAtTheLimit) {
  struct Case {
    // Bytes written before the limit. Even the full 48 are refused, because the session counts
    // only once the stream has ended.
    size_t n;
    const char* text;
  };
  const Case cases[] = {
      {0,
       "junction: aucun secret de session (FS-JA, D-JA-5): rien recu en 5s sur l entree standard"},
      {48,
       "junction: aucun secret de session (FS-JA, D-JA-5): 48 octet(s) recu(s) en 5s sur l entree "
       "standard, "
       "sans fin du flux (attendu 48 puis fermeture)"},
      {3,
       "junction: aucun secret de session (FS-JA, D-JA-5): 3 octet(s) recu(s) en 5s sur l entree "
       "standard, "
       "sans fin du flux (attendu 48 puis fermeture)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    base::ManualClock clock;
    Pipe in;
    in.Write(Sequence(c.n, 1));
    auto s = std::async(std::launch::async, [&] {
      return LireSessionJonction(base::Background(clock), in.Reader(), 5s);
    });
    // The reader must have armed its timer before the clock moves; otherwise its 5 s would start
    // from the advanced time and the steps below would miss the limit.
    ASSERT_TRUE(clock.WaitForPending(1));
    // One nanosecond short of the limit the call must still be waiting; the next nanosecond
    // reaches exactly 5 s and must end it.
    clock.Advance(5s - 1ns);
    EXPECT_EQ(s.wait_for(20ms), std::future_status::timeout);
    clock.Advance(1ns);
    auto got = s.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNoSecret));
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(ReadSession, StopEndsTheWait) {
  Pipe in;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = std::async(std::launch::async,
                      [&, c = ctx] { return LireSessionJonction(c, in.Reader(), 5s); });
  // Shows that the reader is still waiting, so what ends it below is the cancellation.
  EXPECT_EQ(s.wait_for(20ms), std::future_status::timeout);
  cancel();
  auto got = s.get();
  ASSERT_FALSE(got);
  // The error matches both kinds: no session was obtained, and the context's own cancellation is
  // the cause.
  EXPECT_TRUE(base::Is(got.error(), ErrNoSecret));
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

// --- The client against a scripted key application ---

class ChannelTest : public ::testing::Test {
 protected:
  // The listener exists before any test dials, so a connection attempt finds the socket even if
  // the application's thread has not reached Accept yet.
  void SetUp() override {
    path_ = dir_.Join("keys.sock");
    auto l = base::UnixListener::Listen(path_, 0600);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
  }
  void TearDown() override {
    // The client goes first: its destructor waits for a running break hook, which still uses this
    // fixture's counter.
    client_.reset();
    app_.reset();
  }

  // Dials with the hook counting breaks, while the scripted application
  // answers the handshake.
  void dial(const base::Context& ctx = base::Background(), Limits limits = {}) {
    // Dial returns only after the handshake, which needs answers from the other side, so the
    // application's half must run at the same time on another thread.
    auto appSide = std::async(std::launch::async, [this]() -> std::unique_ptr<SealedConn> {
      auto conn = listener_->Accept(base::Background());
      if (!conn) return nullptr;
      testing::FixedRandom n{2};
      // Both sides start from the same 48 bytes, each parsing its own copy, because Dial wipes the
      // one it is given.
      auto s = handshakeApplication(base::Background(), std::move(*conn),
                                    *ParseSession(Sequence(48, 1)), n);
      return s ? std::move(*s) : nullptr;
    });
    Session session = *ParseSession(Sequence(48, 1));
    auto c = Client::Dial(
        ctx, path_, session, &nonces_, [this] { ++breaks_; }, limits);
    ASSERT_TRUE(c) << c.error().Text();
    // Success wipes the caller's session too, not just the failures tested in
    // DialFailuresWipeTheSession.
    EXPECT_TRUE(session.Absent());
    client_ = std::move(*c);
    app_ = appSide.get();
    ASSERT_NE(app_, nullptr);
  }

  // A frame as the application saw it, with the header decoded and the remaining bytes copied out
  // as the body.
  struct Received {
    Header h;
    Bytes body;
  };
  // Blocks until the client sends a frame. Besides returning it, this tells a test that the
  // client's exchange is under way.
  Received appRead() {
    auto f = app_->ReadFrame(base::Background());
    EXPECT_TRUE(f) << f.error().Text();
    if (!f) return {};
    auto h = UnmarshalHeader(f->View());
    EXPECT_TRUE(h);
    return {*h, Bytes(f->View().begin() + kHeaderLen, f->View().end())};
  }
  // An answer whose header the test chooses.
  void appAnswer(uint64_t id, const Bytes& body, Operation op = kOpReply, int announced = -1,
                 uint16_t reserved = 0) {
    Bytes out(kHeaderLen);
    // A negative `announced` means the true body size. With an empty body and 5 announced, the
    // header promises 5 bytes while none follow, which no honest encoding would produce.
    ASSERT_FALSE(MarshalHeader(out, op, id, announced < 0 ? body.size() : size_t(announced)));
    // Written over bytes 6 and 7 after the header is encoded, since MarshalHeader takes no value
    // for them.
    base::BigEndian::PutU16(out, 6, reserved);
    out.insert(out.end(), body.begin(), body.end());
    ASSERT_FALSE(app_->WriteFrame(base::Background(), out));
  }
  // Breaks seen once every hook task has finished.
  int breaksAfterClose() {
    // Destroying the client waits for the hook, so the count read next is final. The client is
    // gone afterwards, so this comes last among a test's uses of it.
    client_.reset();
    return breaks_;
  }

  // Declared first and so destroyed last, after the listener and both ends of the connection whose
  // socket lives in it.
  testing::TempDir dir_{"velmorfs-junction"};
  std::string path_;
  std::unique_ptr<base::UnixListener> listener_;
  testing::FixedRandom nonces_{1};
  // Atomic because the hook increments it from a task of the client while the test runs on its own
  // thread.
  std::atomic<int> breaks_ = 0;
  std::unique_ptr<Client> client_;
  std::unique_ptr<SealedConn> app_;
};

TEST_F(ChannelTest, RequestIdentifiersAndRefusal) {
  dial();
  // Refused before anything is sent: the identifier is not used.
  auto tooLong = client_->RequestKeys(base::Background(), request(256));
  // A name of 256 bytes is one over the limit; the 255 bytes used next are the longest accepted.
  EXPECT_TRUE(base::Is(tooLong.error(), ErrInvalidLength));

  auto keys = std::async(std::launch::async,
                         [&] { return client_->RequestKeys(base::Background(), request(255)); });
  Received r = appRead();
  EXPECT_EQ(r.h.Op, kOpKeyRequest);
  // Still 1: the refused request above consumed no identifier.
  EXPECT_EQ(r.h.RequestID, 1u);
  auto req = UnmarshalKeyRequest(r.body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Name, std::string(255, 'n'));
  // An empty body in an otherwise correct answer is how the application refuses a key request.
  appAnswer(1, {});
  auto k = keys.get();
  ASSERT_FALSE(k);
  EXPECT_TRUE(base::Is(k.error(), ErrRequestRefused));

  // Keepalives draw identifiers from the same sequence as key requests, so they continue at 2 and
  // 3. The refusal before them left the channel usable.
  for (uint64_t id : {2u, 3u}) {
    auto ka =
        std::async(std::launch::async, [&] { return client_->Keepalive(base::Background()); });
    r = appRead();
    EXPECT_EQ(r.h.Op, kOpKeepalive);
    EXPECT_EQ(r.h.RequestID, id);
    EXPECT_TRUE(r.body.empty());
    appAnswer(id, Sequence(3, 0));  // any body will do
    EXPECT_FALSE(ka.get());
  }
  EXPECT_EQ(breaksAfterClose(), 0);
}

TEST_F(ChannelTest, FaultyAnswerFailsOnlyThatExchange) {
  dial();
  struct Case {
    const char* name;
    Operation op;
    // Added to the expected identifier in the answer. The second case runs with identifier 2 and
    // answers 2 + 5 = 7, the two numbers in its message, so the order of the cases matters.
    int idDelta;
    uint16_t reserved;
    base::Error want;
    const char* text;
  };
  const Case cases[] = {
      {"operation 1", kOpKeyRequest, 0, 0, {}, "junction: operation 0x0001 en reponse"},
      {"another identifier", kOpReply, 5, 0, {}, "junction: reponse a la requete 7, attendue 2"},
      {"reserved zone", kOpReply, 0, 1, ErrReservedZone, nullptr},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ka =
        std::async(std::launch::async, [&] { return client_->Keepalive(base::Background()); });
    EXPECT_EQ(appRead().h.RequestID, id);
    appAnswer(id + c.idDelta, {}, c.op, -1, c.reserved);
    auto err = ka.get();
    ASSERT_TRUE(err);
    // An empty `want` means the error has no kind to match and is checked by its text alone.
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    }
    if (c.text != nullptr) {
      EXPECT_EQ(err.Text(), c.text);
    }
    // This separates a faulty answer from a transport failure: the exchange fails, but the client
    // must not count itself as broken.
    EXPECT_FALSE(base::Is(err, ErrBrokenChannel));
    // A failed exchange has still used its identifier. After three cases `id` is 4, which the last
    // keepalive must carry.
    ++id;
  }
  // The channel is still open.
  auto ka = std::async(std::launch::async, [&] { return client_->Keepalive(base::Background()); });
  EXPECT_EQ(appRead().h.RequestID, id);
  appAnswer(id, {});
  EXPECT_FALSE(ka.get());
  EXPECT_EQ(breaksAfterClose(), 0);
}

TEST_F(ChannelTest, AnnouncedLengthThatDiffersBreaksTheChannel) {
  dial();
  auto ka = std::async(std::launch::async, [&] { return client_->Keepalive(base::Background()); });
  appRead();
  // The encrypted frame arrives intact; only the length in its header disagrees with its body, and
  // that alone must break the channel.
  appAnswer(1, {}, kOpReply, 5);
  auto err = ka.get();
  // The error keeps both the general kind and its cause, so callers can test for either one.
  EXPECT_TRUE(base::Is(err, ErrBrokenChannel));
  EXPECT_TRUE(base::Is(err, ErrInvalidLength));
  EXPECT_EQ(err.Text(),
            "junction: canal rompu: junction: longueur invalide: corps de 0 octets, 5 annonces");
  // Closed for good, without calling the hook again.
  EXPECT_EQ(client_->Keepalive(base::Background()).Text(), "junction: canal rompu");
  // Closing after a break is no error, and the count of 1 below shows it does not run the hook
  // again.
  EXPECT_FALSE(client_->Close());
  EXPECT_EQ(breaksAfterClose(), 1);
}

TEST_F(ChannelTest, ApplicationClosingBreaksTheChannel) {
  dial();
  ASSERT_FALSE(app_->Close());
  // The request may already fail to go out, or its answer never comes.
  auto err = client_->Keepalive(base::Background());
  EXPECT_TRUE(base::Is(err, ErrBrokenChannel));
  // A search limited to position 0 tests for a prefix. The cause after it depends on whether
  // sending or receiving fails first, so it is left open.
  EXPECT_EQ(err.Text().rfind("junction: canal rompu: ", 0), 0u) << err.Text();
  EXPECT_EQ(breaksAfterClose(), 1);
}

// An application that reads the request and never answers is cut off at
// the exchange's limit.
void silentCutOff(ChannelTest* t, base::ManualClock& clock, base::Duration limit,
                  const std::function<base::Error()>& exchange, std::unique_ptr<SealedConn>& app) {
  // `exchange` must use a context built on `clock`, or advancing the clock would never reach its
  // limit.
  auto result = std::async(std::launch::async, exchange);
  // Once the request has been read, the exchange has nothing left to do but wait for the answer.
  ASSERT_TRUE(app->ReadFrame(base::Background()));
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(limit - 1ns);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ns);
  auto err = result.get();
  EXPECT_TRUE(base::Is(err, ErrBrokenChannel));
  // The deadline must be recognisable beneath the broken channel, so that a timeout can be told
  // from a closed connection.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  (void)t;
}

TEST_F(ChannelTest, SilentApplicationCutOffOnKeepalive) {
  base::ManualClock clock;
  const base::Context ctx = base::Background(clock);
  // The handshake runs on the same manual clock, but nothing advances it there, so its own limits
  // cannot expire. The limit under test is spelled out; the others keep their defaults.
  dial(ctx, Limits{.Keepalive = 5s});
  silentCutOff(
      this, clock, 5s, [&] { return client_->Keepalive(ctx); }, app_);
  EXPECT_EQ(breaksAfterClose(), 1);
}

TEST_F(ChannelTest, SilentApplicationCutOffOnKeyRequest) {
  base::ManualClock clock;
  const base::Context ctx = base::Background(clock);
  // Being 30 s, this also proves that key requests do not use the 5 s keepalive limit: the
  // exchange must still be waiting at 30 s less 1 ns.
  dial(ctx, Limits{.KeyRequestTimeout = 30s});
  silentCutOff(
      this, clock, 30s,
      [&] {
        auto k = client_->RequestKeys(ctx, request());
        // Keeps only the error, so that both kinds of exchange fit the helper's signature.
        return k ? base::Error() : k.error();
      },
      app_);
  EXPECT_EQ(breaksAfterClose(), 1);
}

TEST_F(ChannelTest, StopEndsABlockedExchange) {
  auto [stop, cancel] = base::WithCancel(base::Background());
  dial(stop);
  auto ka = std::async(std::launch::async, [&, s = stop] { return client_->Keepalive(s); });
  // Ensures the cancellation strikes an exchange already waiting for its answer, not one refused
  // at the start.
  ASSERT_TRUE(app_->ReadFrame(base::Background()));
  cancel();
  auto err = ka.get();
  EXPECT_TRUE(base::Is(err, ErrBrokenChannel));
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // A stopped context is refused before anything is sent.
  EXPECT_TRUE(base::Is(client_->Keepalive(stop), ErrBrokenChannel));
}

TEST_F(ChannelTest, CloseWakesABlockedExchange) {
  dial();
  auto ka = std::async(std::launch::async, [&] { return client_->Keepalive(base::Background()); });
  ASSERT_TRUE(app_->ReadFrame(base::Background()));
  // The blocked exchange holds the client's lock throughout, so Close must shut the connection
  // down without waiting for that lock; otherwise both would hang here.
  EXPECT_FALSE(client_->Close());
  EXPECT_TRUE(base::Is(ka.get(), ErrBrokenChannel));
  // The exchange found the client open, so it broke it and ran the hook.
  EXPECT_EQ(breaksAfterClose(), 1);
}

TEST_F(ChannelTest, CloseNeverRunsTheHook) {
  dial();
  EXPECT_FALSE(client_->Close());
  // Repeating the call must succeed as well, since the destructor closes once more.
  EXPECT_FALSE(client_->Close());
  EXPECT_EQ(client_->Keepalive(base::Background()).Text(), "junction: canal rompu");
  EXPECT_EQ(breaksAfterClose(), 0);
  // The application sees the end of the stream.
  EXPECT_TRUE(base::Is(app_->ReadFrame(base::Background()).error(), base::ErrEOF));
}

TEST_F(ChannelTest, DialFailuresWipeTheSession) {
  Session s = *ParseSession(Sequence(48, 1));
  auto c = Client::Dial(base::Background(), path_, s, nullptr, nullptr);
  // The missing nonce source is reported before the socket is used, yet the session is wiped all
  // the same.
  EXPECT_TRUE(base::Is(c.error(), ErrSourceNonces));
  EXPECT_TRUE(s.Absent());

  // A default session holds no secret, so it is refused although a listener is waiting at path_.
  Session none;
  EXPECT_TRUE(base::Is(Client::Dial(base::Background(), path_, none, &nonces_, nullptr).error(),
                       ErrNoSecret));

  // The earlier call wiped the session, so it has to be filled again for this case.
  s = *ParseSession(Sequence(48, 1));
  const std::string missing = dir_.Join("absent.sock");
  c = Client::Dial(base::Background(), missing, s, &nonces_, nullptr);
  ASSERT_FALSE(c);
  // Only the start is compared, because the rest of the message comes from the failed connection
  // attempt.
  EXPECT_EQ(c.error().Text().rfind("junction: connexion a " + missing + ": ", 0), 0u)
      << c.error().Text();
  EXPECT_TRUE(s.Absent());
}

// --- The watch ---

// A probe whose answers the test scripts; it counts its calls.
class FakeProbe final : public SondeCanal {
 public:
  // Takes the next scripted answer under the lock but runs it after releasing it, so an answer may
  // block or cancel the stop without holding up Calls or WaitCalls. With the script used up, each
  // keepalive succeeds.
  base::Error Keepalive(const base::Context& ctx) override {
    std::function<base::Error(const base::Context&)> next;
    {
      std::scoped_lock lock(mu_);
      // Counted before the answer runs, so WaitCalls shows that a keepalive has begun, not that it
      // has finished.
      ++calls_;
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.erase(script_.begin());
      }
      cv_.notify_all();
    }
    return next ? next(ctx) : base::Error();
  }
  void Then(std::function<base::Error(const base::Context&)> f) {
    std::scoped_lock lock(mu_);
    script_.push_back(std::move(f));
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    // Real time, as a guard against a hang; the watch itself runs on the manual clock.
    return cv_.wait_for(lock, 2s, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards calls_ and script_
  std::condition_variable cv_;
  int calls_ VELMORFS_GUARDED_BY(mu_) = 0;
  std::vector<std::function<base::Error(const base::Context&)>> script_ VELMORFS_GUARDED_BY(mu_);
};

class VeilleTest : public ::testing::Test {
 protected:
  void start(base::Duration period = 2s) {
    // The default stop token never asks for a stop, so here the watch ends through stop_ or
    // through a failed keepalive.
    done_ = std::async(std::launch::async, [this, period] {
      VeillerCanal(
          std::stop_token(), stop_, probe_, period,
          [this](std::string_view l) {
            std::scoped_lock lock(mu_);
            lines_.emplace_back(l);
          },
          [this] {
            // Counts the call and then ends stop_, as the daemon's own stop function would.
            ++stops_;
            cancel_();
          });
    });
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  bool finished() { return done_.wait_for(2s) == std::future_status::ready; }

  base::ManualClock clock_;
  std::pair<base::Context, base::CancelFunc> stopPair_ = base::WithCancel(base::Background(clock_));
  base::Context& stop_ = stopPair_.first;
  base::CancelFunc& cancel_ = stopPair_.second;
  FakeProbe probe_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_ VELMORFS_GUARDED_BY(mu_);
  std::atomic<int> stops_ = 0;
  // Declared last and so destroyed first. A future from std::async waits for its thread, so the
  // watch has ended before the probe, clock and lines it uses are destroyed.
  std::future<void> done_;
};

TEST_F(VeilleTest, KeepaliveEveryPeriodUntilStopped) {
  start();
  for (int i = 1; i <= 3; ++i) {
    // Each round waits for the watch to arm its next period. In round 1 there are 0 calls at 2 s
    // less 1 ns, and the call comes at exactly 2 s.
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(2s - 1ns);
    EXPECT_EQ(probe_.Calls(), i - 1);
    clock_.Advance(1ns);
    ASSERT_TRUE(probe_.WaitCalls(i));
  }
  cancel_();
  ASSERT_TRUE(finished());
  // An ordinary stop is not a failure: nothing is written and the stop function is not called.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(stops_, 0);
}

TEST_F(VeilleTest, FailedKeepaliveStopsTheDaemon) {
  // Built like the client's own errors, so the expected line shows the whole chain, from the
  // broken channel down to EOF.
  const base::Error cause = base::Errorf("{}: {}", ErrBrokenChannel, base::ErrEOF);
  probe_.Then([&](const base::Context&) { return cause; });
  start();
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(2s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "velmorfsd: canal des cles rompu, arret du volume: junction: canal rompu: EOF"});
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(stop_.Done());
}

TEST_F(VeilleTest, KeepaliveCutShortByTheStopStaysQuiet) {
  // The stop arrives while the keepalive is in flight, and the keepalive then fails. The watch
  // must put the failure down to the stop and neither report it nor stop the daemon again.
  probe_.Then([&](const base::Context& ctx) {
    cancel_();
    return base::Errorf("{}: {}", ErrBrokenChannel, ctx.Err());
  });
  start();
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(2s);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(stops_, 0);
}

TEST_F(VeilleTest, OwnerStopsTheWatchQuietly) {
  std::stop_source owner;
  auto done = std::async(std::launch::async, [&] {
    VeillerCanal(
        owner.get_token(), stop_, probe_, 2s,
        [this](std::string_view l) { lines_.emplace_back(l); }, [this] { ++stops_; });
  });
  ASSERT_TRUE(clock_.WaitForPending(1));
  // Ends the watch through its token during its first period. The clock never moves, so the token
  // must wake the wait by itself, and stop_ stays open.
  owner.request_stop();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(stop_.Done());
  EXPECT_EQ(probe_.Calls(), 0);
  EXPECT_EQ(stops_, 0);
}

// The watch over a real channel: the daemon's break hook and the watch both
// stop it, and the line says why.
class ChannelWatchTest : public ChannelTest {
 protected:
  void startWatch() {
    std::tie(stop_, cancel_) = base::WithCancel(base::Background(clock_));
    // The client is dialled under a child of stop_, so ending stop_ also reaches what runs on that
    // context.
    auto [dialCtx, unused] = base::WithCancel(stop_);
    dialWithHook(dialCtx);
    // Go returns an error, so the false value means the task was started.
    EXPECT_FALSE(tasks_.Go([this](std::stop_token token) {
      VeillerCanal(
          token, stop_, *client_, kWatchPeriod,
          [this](std::string_view l) {
            std::scoped_lock lock(mu_);
            lines_.emplace_back(l);
          },
          cancel_);
    }));
  }
  void dialWithHook(const base::Context& ctx) {
    auto appSide = std::async(std::launch::async, [this]() -> std::unique_ptr<SealedConn> {
      auto conn = listener_->Accept(base::Background());
      if (!conn) return nullptr;
      testing::FixedRandom n{2};
      auto s = handshakeApplication(base::Background(), std::move(*conn),
                                    *ParseSession(Sequence(48, 1)), n);
      return s ? std::move(*s) : nullptr;
    });
    Session session = *ParseSession(Sequence(48, 1));
    // cancel_ serves as the break hook here, so a break ends stop_ from the client's side as well
    // as through the watch. The 5 s limit is the amount the silent application test advances.
    auto c = Client::Dial(ctx, path_, session, &nonces_, cancel_, Limits{.Keepalive = 5s});
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    app_ = appSide.get();
    ASSERT_NE(app_, nullptr);
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  void TearDown() override {
    // The watch holds a reference to *client_, so it must be stopped and waited for before the
    // base class destroys the client.
    tasks_.RequestStop();
    tasks_.Wait();
    ChannelTest::TearDown();
  }

  base::ManualClock clock_;
  base::Context stop_ = base::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_ VELMORFS_GUARDED_BY(mu_);
  // Declared last, so it is destroyed before the clock, the stop context and the lines that its
  // task uses.
  base::TaskGroup tasks_;
};

TEST_F(ChannelWatchTest, ApplicationClosingStopsTheDaemon) {
  startWatch();
  ASSERT_FALSE(app_->Close());
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(2s);
  // No stop is requested first: the wait returns because the watch ends by itself after the failed
  // keepalive.
  tasks_.Wait();
  EXPECT_TRUE(stop_.Done());
  // The break hook may end stop_ before the watch looks at the failure. The line must appear in
  // that case too, and only once although both of them stop the daemon.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind(
                "velmorfsd: canal des cles rompu, arret du volume: junction: canal rompu: ", 0),
            0u)
      << lines()[0];
}

TEST_F(ChannelWatchTest, ApplicationNoLongerAnsweringStopsTheDaemon) {
  startWatch();
  // One keepalive answered, then silence.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(2s);
  // Reading the frame shows that the first keepalive, at 2 s, has gone out before it is answered.
  Received r = appRead();
  appAnswer(r.h.RequestID, {});
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(2s);
  EXPECT_EQ(appRead().h.RequestID, 2u);
  ASSERT_TRUE(clock_.WaitForPending(1));
  // The second keepalive starts at 4 s on the manual clock and has a 5 s limit, so this step to 9
  // s makes it expire.
  clock_.Advance(5s);
  tasks_.Wait();
  EXPECT_TRUE(stop_.Done());
  ASSERT_EQ(lines().size(), 1u);
  // The deadline is the sole possible cause here, so the complete line can be compared.
  EXPECT_EQ(lines()[0],
            "velmorfsd: canal des cles rompu, arret du volume: junction: canal rompu: context "
            "deadline exceeded");
}

// --- Both halves over a real socket ---

TEST(RoundTrip, KeysAndThreeKeepalivesOverARealSocket) {
  const testing::TempDir dir("velmorfs-junction");
  const std::string path = dir.Join("keyjunction.sock");
  auto listener = base::UnixListener::Listen(path, 0600);
  ASSERT_TRUE(listener);

  testing::FixedRandom appNonces{11};
  // Filled by the application's thread through a reference, and read only after RequestKeys has
  // returned the answer, when the handler has finished with it.
  KeyRequest seen;
  Application app(*ParseSession(Sequence(48, 1)), appNonces, [&](const KeyRequest& req) {
    seen = req;
    KeyResponse k;
    k.ContainerKey = base::Secret(Bytes(32, 0x11));
    k.Generation = 7;
    k.JournalKey = base::Secret(Bytes(32, 0));
    k.Salt = base::Secret(Bytes(32, 0x44));
    k.StoreURL = "https://magasin.example";
    k.SigningKey = base::Secret(Bytes(4032, 0x55));
    return std::optional<KeyResponse>(std::move(k));
  });
  // Serve runs until the connection ends, so it needs its own thread while the client makes its
  // requests.
  auto served = std::async(std::launch::async, [&]() -> base::Error {
    auto conn = (*listener)->Accept(base::Background());
    if (!conn) return conn.error();
    return app.Serve(base::Background(), std::move(*conn));
  });

  testing::FixedRandom nonces{12};
  Session session = *ParseSession(Sequence(48, 1));
  // The break hook may be null; this test expects no break.
  auto client = Client::Dial(base::Background(), path, session, &nonces, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  auto keys = (*client)->RequestKeys(base::Background(),
                                     KeyRequest{Bytes(32, 0xC1), "poste", Bytes(32, 0xD1)});
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(seen.Name, "poste");
  EXPECT_EQ(seen.ContainerID, Bytes(32, 0xC1));
  EXPECT_EQ(seen.DeviceID, Bytes(32, 0xD1));
  EXPECT_EQ(keys->Generation, 7u);
  EXPECT_EQ(keys->StoreURL, "https://magasin.example");
  EXPECT_EQ(Bytes(keys->Salt.View().begin(), keys->Salt.View().end()), Bytes(32, 0x44));
  EXPECT_EQ(keys->SigningKey.size(), 4032u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*client)->Keepalive(base::Background()));

  // Must come before served.get(), which would otherwise wait for a connection that stays open.
  EXPECT_FALSE((*client)->Close());
  EXPECT_FALSE(served.get());  // the daemon's close ends serving without error
  // Keepalives are counted apart: one key request and three keepalives give 1 and 3, not 4 served
  // requests.
  EXPECT_EQ(app.ServedRequests(), 1u);
  EXPECT_EQ(app.Keepalives(), 3u);
}

}  // namespace
}  // namespace velmorfs::junction
