#include "api/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/errors.h"
#include "api/records.h"
#include "base/endian.h"
#include "base/thread_annotations.h"
#include "base/unix_socket.h"
#include "testing/api/test_server.h"

namespace velmorfs::api {
namespace {

using namespace std::chrono_literals;
using base::Background;
using base::Bytes;
using base::ToBytes;
using testutil::FactoryOf;
using testutil::Gate;
using testutil::TestServer;

struct rawAnswer {
  Frame head;
  uint32_t bodyLen = 0;
  Answer answer;
};

// Reads one answer frame off a raw connection.
base::Result<rawAnswer> readAnswer(base::UnixConn& c) {
  std::array<uint8_t, kHeaderSize> head{};
  VELMORFS_TRY(c.ReadFull(Background(), head));
  VELMORFS_ASSIGN_OR_RETURN(auto h, UnmarshalHeader(head));
  Bytes body(h.second);
  VELMORFS_TRY(c.ReadFull(Background(), body));
  VELMORFS_ASSIGN_OR_RETURN(Answer a, UnmarshalAnswer(body));
  return rawAnswer{h.first, h.second, std::move(a)};
}

Bytes request(Opcode op, uint64_t id, std::string_view body) {
  auto r = MarshalRequest(op, id, ToBytes(body));
  EXPECT_TRUE(r.has_value());
  return r ? *r : Bytes{};
}

// Sessions over a listener in a temporary folder; every request passes the
// gate's test of `blocks` first.
class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.Open();
    server_.reset();
  }

  void start(testutil::HandlerFunc fn) {
    server_ = std::make_unique<TestServer>(FactoryOf(std::move(fn)));
  }
  void start(HandlerFactory factory) { server_ = std::make_unique<TestServer>(std::move(factory)); }
  void start(testutil::HandlerFunc fn, ListenerOptions options) {
    server_ = std::make_unique<TestServer>(FactoryOf(std::move(fn)), std::move(options));
  }

  std::unique_ptr<base::UnixConn> dialRaw() {
    auto c = base::DialUnix(Background(), server_->Path());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Client> dial() {
    auto c = Client::Dial(Background(), server_->Path());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  Gate gate_;
  std::unique_ptr<TestServer> server_;
};

// Before and after the reading has moved to the pool's workers (a worker
// that reads a frame runs it itself and hands the reading on, or, with no
// other request running, runs it while the socket's watch stands by): a
// slow request never holds back the one sent after it, whether both came
// together or the second only once the first was running alone.
TEST_F(SessionTest, AnswersComeInOrderOfCompletionAndMatchByID) {
  std::mutex mu;
  std::shared_future<void> fastDone;
  std::atomic<bool> slowGaveUp{false};
  std::atomic<int> slowEntered{0};
  start([&](const base::Context&, const Frame& f) {
    if (f.Body == ToBytes("slow")) {
      std::shared_future<void> done;
      {
        std::scoped_lock lock(mu);
        done = fastDone;
      }
      ++slowEntered;
      slowEntered.notify_all();
      if (done.wait_for(testutil::kWaitLimit) != std::future_status::ready) slowGaveUp = true;
    }
    Bytes out = ToBytes("re:");
    out.insert(out.end(), f.Body.begin(), f.Body.end());
    return Answer{ErrorCode::Success, out};
  });
  auto c = dial();
  ASSERT_TRUE(c);
  struct Case {
    int warmUp;
    bool fastOnceSlowRuns;
  };
  for (const Case& k : {Case{0, false}, Case{20, false}, Case{20, true}}) {
    const int warmUp = k.warmUp;
    SCOPED_TRACE(fmt::format("{} calls before, second sent {}", warmUp,
                             k.fastOnceSlowRuns ? "once the first runs" : "at once"));
    for (int i = 0; i < warmUp; ++i) {
      auto a = c->Call(Background(), OpGetattr, ToBytes("warm"));
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ(a->Payload, ToBytes("re:warm"));
    }
    std::promise<void> fastAnswered;
    {
      std::scoped_lock lock(mu);
      fastDone = fastAnswered.get_future().share();
    }
    const int entered = slowEntered.load();
    auto slow = c->Send(Background(), OpGetattr, ToBytes("slow"));
    ASSERT_TRUE(slow);
    if (k.fastOnceSlowRuns) slowEntered.wait(entered);
    auto fast = c->Send(Background(), OpGetattr, ToBytes("fast"));
    ASSERT_TRUE(fast);
    EXPECT_NE(*slow, *fast);

    auto a = c->Wait(Background(), *fast);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Payload, ToBytes("re:fast"));
    fastAnswered.set_value();
    auto b = c->Wait(Background(), *slow);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->Payload, ToBytes("re:slow"));
    EXPECT_FALSE(slowGaveUp) << "the fast request waited for the slow one";
  }
}

// Long bodies one after the other: each request sees its own bytes whole,
// read into the buffer the one before it gave back.
TEST_F(SessionTest, LongBodiesReuseTheBufferOfTheOneBefore) {
  std::mutex mu;
  std::vector<const uint8_t*> buffers;
  start([&](const base::Context&, const Frame& f) {
    const bool whole =
        !f.Body.empty() && std::ranges::all_of(f.Body, [&](uint8_t b) { return b == f.Body[0]; });
    std::scoped_lock lock(mu);
    buffers.push_back(f.Body.data());
    return Answer{ErrorCode::Success, ToBytes(whole ? "entier" : "melange")};
  });
  auto c = dial();
  ASSERT_TRUE(c);
  const size_t sizes[] = {kMaxBodyLen, 300'000, 600'000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    auto a = c->Call(Background(), OpWrite, Bytes(sizes[i], static_cast<uint8_t>(i + 1)));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Payload, ToBytes("entier"));
  }
  std::scoped_lock lock(mu);
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(buffers[1], buffers[0]);
  EXPECT_EQ(buffers[2], buffers[0]);
}

// Large answers, all finishing at once: each reaches the client whole, and
// each answer's buffer goes back to the handler once, whichever thread wrote
// it, before the session counts its request finished.
TEST_F(SessionTest, ConcurrentAnswersNeverInterleaveAndEachGoesBackOnce) {
  constexpr size_t kSize = 256 * 1024;
  struct givenBack {
    std::mutex mu;
    std::vector<uint8_t> tags VELMORFS_GUARDED_BY(mu);
  };
  class tagging final : public Handler {
   public:
    tagging(Gate& gate, givenBack& back) : gate_(gate), back_(back) {}
    Answer Dispatch(const base::Context&, const Frame& f) override {
      gate_.Enter();
      return Answer{ErrorCode::Success, Bytes(kSize, f.Body.at(0))};
    }
    void Sent(Answer a) override {
      std::scoped_lock lock(back_.mu);
      back_.tags.push_back(a.Payload.at(0));
    }

   private:
    Gate& gate_;
    givenBack& back_;
  };
  givenBack back;
  start([&](Session&) { return std::make_unique<tagging>(gate_, back); });
  auto c = dial();
  ASSERT_TRUE(c);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 32; ++i) {
    auto id = c->Send(Background(), OpRead, Bytes{static_cast<uint8_t>(i)});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(gate_.WaitCalls(32));
  gate_.Open();
  for (int i = 0; i < 32; ++i) {
    auto a = c->Wait(Background(), ids[i]);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Payload, Bytes(kSize, static_cast<uint8_t>(i)));
  }
  c.reset();
  server_.reset();  // every session has ended
  std::scoped_lock lock(back.mu);
  std::ranges::sort(back.tags);
  std::vector<uint8_t> want(32);
  std::iota(want.begin(), want.end(), uint8_t{0});
  EXPECT_EQ(back.tags, want);
}

TEST_F(SessionTest, SixtyFiveBlockedRequestsGiveSixtyFourCallsAtOnce) {
  start([&](const base::Context&, const Frame&) {
    gate_.Enter();
    return Answer{};
  });
  auto c = dial();
  ASSERT_TRUE(c);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 65; ++i) {
    auto id = c->Send(Background(), OpGetattr, ToBytes("x"));
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  ASSERT_TRUE(gate_.WaitCalls(64));
  // The 65th stays unread while the window is full.
  EXPECT_FALSE(gate_.WaitCalls(65, 100ms));
  EXPECT_EQ(gate_.Calls(), 64);

  gate_.Release(1);
  ASSERT_TRUE(gate_.WaitCalls(65));
  gate_.Open();
  for (uint64_t id : ids) {
    auto a = c->Wait(Background(), id);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Status, ErrorCode::Success);
  }
  EXPECT_EQ(gate_.MaxInside(), 64);
}

// However many sessions are open, their requests run on the listener's
// workers: two here, shared by three sessions of two blocked requests each.
TEST_F(SessionTest, TheListenersWorkersBoundTheRequestsOfAllSessions) {
  start(
      [&](const base::Context&, const Frame&) {
        gate_.Enter();
        return Answer{};
      },
      ListenerOptions{.Workers = 2});
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::pair<Client*, uint64_t>> sent;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(dial());
    ASSERT_TRUE(clients.back());
    for (int j = 0; j < 2; ++j) {
      auto id = clients.back()->Send(Background(), OpGetattr, ToBytes("x"));
      ASSERT_TRUE(id) << id.error().Text();
      sent.emplace_back(clients.back().get(), *id);
    }
  }
  ASSERT_TRUE(gate_.WaitCalls(2));
  EXPECT_FALSE(gate_.WaitCalls(3, 100ms));
  gate_.Open();
  for (auto [c, id] : sent) {
    auto a = c->Wait(Background(), id);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Status, ErrorCode::Success);
  }
  EXPECT_EQ(gate_.MaxInside(), 2);
}

// At the process's thread limit a request that finds no worker fails with
// status 255; the session goes on, and serves the next request once a
// thread can be had again.
TEST_F(SessionTest, ARequestWithoutAThreadFailsAndTheSessionGoesOn) {
  std::atomic<bool> refuse = true;
  start(
      [&](const base::Context&, const Frame&) {
        return Answer{ErrorCode::Success, ToBytes("ok")};
      },
      ListenerOptions{.WorkerFault = [&] {
        return refuse ? base::NewError("Resource temporarily unavailable") : base::Error{};
      }});
  auto c = dial();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    auto a = c->Call(Background(), OpGetattr, ToBytes("x"));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Status, ErrorCode::InternalError);
  }
  refuse = false;
  auto a = c->Call(Background(), OpGetattr, ToBytes("x"));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Status, ErrorCode::Success);
  EXPECT_EQ(a->Payload, ToBytes("ok"));
}

// With one worker running and no thread for a second, requests wait their
// turn on the one worker instead of failing.
TEST_F(SessionTest, ARefusedSecondWorkerLeavesTheRequestsToTheFirst) {
  std::atomic<int> starts = 0;
  start(
      [&](const base::Context&, const Frame&) {
        gate_.Enter();
        return Answer{};
      },
      ListenerOptions{.WorkerFault = [&] {
        return ++starts > 1 ? base::NewError("Resource temporarily unavailable") : base::Error{};
      }});
  auto c = dial();
  ASSERT_TRUE(c);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = c->Send(Background(), OpGetattr, ToBytes("x"));
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  ASSERT_TRUE(gate_.WaitCalls(1));
  gate_.Open();
  for (uint64_t id : ids) {
    auto a = c->Wait(Background(), id);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Status, ErrorCode::Success);
  }
  EXPECT_EQ(gate_.MaxInside(), 1);
  EXPECT_GE(starts, 2);
}

// Records that its handle value was dropped.
struct trackedValue : HandleValue {
  explicit trackedValue(std::atomic<bool>& dropped) : dropped_(dropped) {}
  ~trackedValue() override { dropped_ = true; }
  std::atomic<bool>& dropped_;
};

TEST_F(SessionTest, InvalidHeaderEndsSessionWithoutAnswerAfterRunningRequests) {
  std::atomic<bool> dropped{false};
  std::atomic<bool> droppedWhileRunning{false};
  start([&](Session& s) -> std::unique_ptr<Handler> {
    HandleTable* handles = &s.Handles();
    return std::make_unique<testutil::FuncHandler>(
        [&, handles](const base::Context&, const Frame&) {
          auto h = handles->Open(std::make_shared<trackedValue>(dropped));
          EXPECT_TRUE(h.has_value());
          gate_.Enter();
          if (dropped) droppedWhileRunning = true;
          return Answer{ErrorCode::Success, ToBytes("fini")};
        });
  });
  auto c = dialRaw();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WriteAll(Background(), request(OpOpen, 7, "")));
  ASSERT_TRUE(gate_.WaitCalls(1));
  Bytes bad = request(OpGetattr, 8, "");
  base::BigEndian::PutU16(bad, 4, 0x0004);
  ASSERT_FALSE(c->WriteAll(Background(), bad));

  // The session waits for the request already running.
  EXPECT_TRUE(server_->NoServeResultWithin(100ms));
  EXPECT_FALSE(dropped);
  gate_.Open();
  auto result = server_->NextServeResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(base::Is(*result, ErrInvalidFrame)) << result->Text();
  EXPECT_TRUE(base::Is(*result, ErrUnknownOpcode));
  EXPECT_EQ(result->Text(), "api: cadre invalide: api: opcode inconnu: 0x0004");
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(droppedWhileRunning);

  // The running request was answered; the invalid frame was not.
  auto a = readAnswer(*c);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->head.RequestID, 7u);
  EXPECT_EQ(a->answer.Payload, ToBytes("fini"));
  std::array<uint8_t, 1> more{};
  EXPECT_TRUE(base::Is(c->ReadFull(Background(), more), base::ErrEOF));
}

TEST_F(SessionTest, AnswerFramesOnTheWire) {
  // The first byte of a body picks the handler's status; the payload is the
  // rest of the body, padded to a size given by the second byte.
  start([&](const base::Context&, const Frame& f) {
    Answer a;
    a.Status = static_cast<ErrorCode>(f.Body.at(0));
    a.Payload.assign(f.Body.begin() + 1, f.Body.end());
    return a;
  });
  struct Case {
    const char* name;
    uint8_t status;
    std::string payload;
    uint32_t wantLen;  // body length in the answer's header
  };
  const Case cases[] = {
      {"refus sans charge", 5, "", 4},         {"refus avec charge jetee", 5, "charge", 4},
      {"succes avec charge", 0, "charge", 10}, {"succes sans charge", 0, "", 4},
      {"code hors table", 200, "x", 4},
  };
  auto c = dialRaw();
  ASSERT_TRUE(c);
  uint64_t id = 100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++id;
    std::string body = std::string(1, static_cast<char>(tc.status)) + tc.payload;
    ASSERT_FALSE(c->WriteAll(Background(), request(OpLookup, id, body)));
    auto a = readAnswer(*c);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->head.Op, OpResponse);
    EXPECT_EQ(a->head.RequestID, id);
    EXPECT_EQ(a->bodyLen, tc.wantLen);
    EXPECT_EQ(static_cast<uint32_t>(a->answer.Status), tc.status);
    EXPECT_EQ(a->answer.Payload, tc.status == 0 ? ToBytes(tc.payload) : Bytes{});
  }
}

TEST_F(SessionTest, PayloadAtTheCeilingIsSentOneByteMoreClosesTheConnection) {
  constexpr size_t kMaxPayload = kMaxBodyLen - kStatusSize;
  start([&](const base::Context&, const Frame& f) {
    if (f.Body == ToBytes("max")) return Answer{ErrorCode::Success, Bytes(kMaxPayload, 0xAB)};
    if (f.Body == ToBytes("trop")) return Answer{ErrorCode::Success, Bytes(kMaxPayload + 1, 0xAB)};
    gate_.Enter();
    return Answer{ErrorCode::Success, ToBytes("tard")};
  });
  auto c = dial();
  ASSERT_TRUE(c);
  auto max = c->Call(Background(), OpRead, ToBytes("max"));
  ASSERT_TRUE(max) << max.error().Text();
  EXPECT_EQ(max->Payload.size(), kMaxPayload);

  // A request still running when the oversized answer fails cannot answer
  // either, and the session ends.
  auto late = c->Send(Background(), OpRead, ToBytes("attend"));
  ASSERT_TRUE(late);
  ASSERT_TRUE(gate_.WaitCalls(1));
  auto tooBig = c->Call(Background(), OpRead, ToBytes("trop"));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(base::Is(tooBig.error(), ErrBrokenClient)) << tooBig.error().Text();
  gate_.Open();
  EXPECT_TRUE(base::Is(c->Wait(Background(), *late).error(), ErrBrokenClient));

  auto result = server_->NextServeResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(base::Is(*result, ErrReadHeader)) << result->Text();
  EXPECT_TRUE(base::Is(*result, ErrFrameCap));
}

TEST_F(SessionTest, EndsOfTheStream) {
  start([&](const base::Context&, const Frame&) { return Answer{}; });
  Bytes header100 = request(OpWrite, 1, "");
  base::BigEndian::PutU32(header100, 0, 100);
  struct Case {
    const char* name;
    Bytes sent;
    base::Error want;  // none: a normal end
    base::Error cause;
    size_t answer = 0;  // bytes of answer to read before closing
  };
  const Case cases[] = {
      {"fermeture immediate", {}, {}, {}},
      // The answer is read first: closing before it is written would make
      // the session's write fail instead, a race this case is not about.
      {"fermeture apres une requete", request(OpStatfs, 1, ""), {}, {}, 20},
      {"en-tete de 10 octets", Bytes(10, 0), ErrReadHeader, base::ErrUnexpectedEOF},
      {"corps de 50 octets sur 100",
       [&] {
         Bytes b = header100;
         b.resize(b.size() + 50);
         return b;
       }(),
       ErrReadingBody, base::ErrUnexpectedEOF},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = dialRaw();
    ASSERT_TRUE(c);
    if (!tc.sent.empty()) {
      ASSERT_FALSE(c->WriteAll(Background(), tc.sent));
    }
    if (tc.answer > 0) {
      Bytes answer(tc.answer);
      ASSERT_FALSE(c->ReadFull(Background(), answer));
    }
    c->Shutdown();
    auto result = server_->NextServeResult();
    ASSERT_TRUE(result);
    if (!tc.want) {
      EXPECT_FALSE(*result) << result->Text();
    } else {
      EXPECT_TRUE(base::Is(*result, tc.want)) << result->Text();
      EXPECT_TRUE(base::Is(*result, tc.cause));
    }
  }
}

// Sessions made in-process over a socket pair, without a listener.
class SessionPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = base::UnixConn::Pair();
    ASSERT_TRUE(p);
    peer_ = std::move(p->first);
    session_ = Session::New(std::move(p->second), Peer{},
                            FactoryOf([&](const base::Context&, const Frame&) {
                              gate_.Enter();
                              return Answer{};
                            }));
  }
  void TearDown() override {
    gate_.Open();
    session_.reset();
  }

  Gate gate_;
  std::unique_ptr<base::UnixConn> peer_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionPairTest, CancelWakesABlockedServe) {
  auto [ctx, cancel] = base::WithCancel(Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return session_->Serve(ctx); });
  EXPECT_EQ(served.wait_for(50ms), std::future_status::timeout);
  cancel();
  base::Error err = served.get();
  EXPECT_TRUE(base::Is(err, ErrReadHeader)) << err.Text();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

// The context's end wakes the reading at once, though a request still
// runs; that request's answer is not sent, and the session ends with the
// context's error rather than the failed answer's.
TEST_F(SessionPairTest, CancelWithARequestRunningSendsNoAnswerAndReportsTheCancel) {
  auto [ctx, cancel] = base::WithCancel(Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return session_->Serve(ctx); });
  ASSERT_FALSE(peer_->WriteAll(Background(), request(OpStatfs, 1, "")));
  ASSERT_TRUE(gate_.WaitCalls(1));
  cancel();
  // The connection is shut down at once, while the request still runs.
  std::array<uint8_t, 1> one{};
  EXPECT_TRUE(base::Is(peer_->ReadFull(Background(), one), base::ErrEOF));
  EXPECT_EQ(served.wait_for(50ms), std::future_status::timeout);
  gate_.Open();
  base::Error err = served.get();
  EXPECT_TRUE(base::Is(err, ErrReadHeader)) << err.Text();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
}

TEST_F(SessionPairTest, CloseWaitsForServeAndRunningRequests) {
  auto served = std::async(std::launch::async, [&] { return session_->Serve(Background()); });
  ASSERT_FALSE(peer_->WriteAll(Background(), request(OpStatfs, 1, "")));
  ASSERT_TRUE(gate_.WaitCalls(1));
  auto closed = std::async(std::launch::async, [&] { return session_->Close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  gate_.Open();
  EXPECT_FALSE(closed.get());
  base::Error err = served.get();
  EXPECT_TRUE(base::Is(err, base::ErrClosedSocket)) << err.Text();
  // The answer could not be sent any more; the peer sees the end.
  std::array<uint8_t, 1> one{};
  EXPECT_TRUE(base::Is(peer_->ReadFull(Background(), one), base::ErrEOF));
}

// Answers each read with a payload of its length; counts the answers made
// and given back, and the most held at once (made, not yet given back).
class ReadAnswers : public Handler {
 public:
  Answer Dispatch(const base::Context&, const Frame& f) override {
    auto r = UnmarshalReadRequest(f.Body);
    {
      std::scoped_lock lock(mu_);
      ++made_;
      most_ = std::max(most_, made_ - sent_);
    }
    changed_.notify_all();
    return Answer{ErrorCode::Success, Bytes(r ? r->Length : 0, 0x33)};
  }
  void Sent(Answer) override {
    std::scoped_lock lock(mu_);
    ++sent_;
  }
  bool WaitMade(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return made_ >= n; });
  }
  int Made() {
    std::scoped_lock lock(mu_);
    return made_;
  }
  int GivenBack() {
    std::scoped_lock lock(mu_);
    return sent_;
  }
  int Most() {
    std::scoped_lock lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int made_ VELMORFS_GUARDED_BY(mu_) = 0;
  int sent_ VELMORFS_GUARDED_BY(mu_) = 0;
  int most_ VELMORFS_GUARDED_BY(mu_) = 0;
};

// A peer that sends forty reads of a mebibyte and reads no answer holds
// the session's answer budget and no more (the window alone let it hold
// all forty); the reading goes on as the answers leave, and whichever way
// the session ends every answer held is given back.
TEST(SessionBudgetTest, AnswersNotReadAreBoundedInBytesAndGivenBackAtTheEnd) {
  constexpr uint32_t kMebibyte = 1 << 20;
  constexpr int kReads = 40;
  constexpr int kHeld = static_cast<int>(kAnswerBudget / kMebibyte);
  enum class End { PeerReadsAll, PeerCloses, SessionCloses };
  for (End end : {End::PeerReadsAll, End::PeerCloses, End::SessionCloses}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto pair = base::UnixConn::Pair();
    ASSERT_TRUE(pair);
    std::unique_ptr<base::UnixConn> peer = std::move(pair->first);
    ReadAnswers* answers = nullptr;
    auto session = Session::New(std::move(pair->second), Peer{}, [&](Session&) {
      auto h = std::make_unique<ReadAnswers>();
      answers = h.get();
      return h;
    });
    auto served = std::async(std::launch::async, [&] { return session->Serve(Background()); });
    Bytes frames;
    for (int i = 0; i < kReads; ++i) {
      auto body = ReadRequest{.Handle = 1, .Offset = 0, .Length = kMebibyte}.Marshal();
      ASSERT_TRUE(body);
      auto f = MarshalRequest(OpRead, static_cast<uint64_t>(i + 1), *body);
      ASSERT_TRUE(f);
      frames.insert(frames.end(), f->begin(), f->end());
    }
    ASSERT_FALSE(peer->WriteAll(Background(), frames));
    ASSERT_TRUE(answers->WaitMade(kHeld)) << answers->Made() << " answers made";

    switch (end) {
      case End::PeerReadsAll:
        for (int i = 0; i < kReads; ++i) {
          auto a = readAnswer(*peer);
          ASSERT_TRUE(a) << a.error().Text();
          EXPECT_EQ(a->answer.Payload.size(), kMebibyte);
        }
        peer->Shutdown();
        EXPECT_FALSE(served.get());
        break;
      case End::PeerCloses:
        ASSERT_FALSE(peer->Close());
        // The blocked write fails, the answers behind it with it.
        (void)served.get();
        break;
      case End::SessionCloses:
        EXPECT_FALSE(session->Close());
        EXPECT_TRUE(base::Is(served.get(), base::ErrClosedSocket));
        break;
    }
    EXPECT_LE(answers->Most(), kHeld);
    EXPECT_EQ(answers->GivenBack(), answers->Made()) << "answers held after the session's end";
    session.reset();
  }
}

TEST_F(SessionPairTest, ServeRunsOnce) {
  peer_->Shutdown();
  EXPECT_FALSE(session_->Serve(Background()));
  EXPECT_TRUE(base::Is(session_->Serve(Background()), base::ErrClosedSocket));
}

}  // namespace
}  // namespace velmorfs::api
