/*
 * Exercises the client from both ends of a connection. The fixture tests talk to an in-process
 * server whose handler chooses its behaviour from the request body: "echo " sends the body back,
 * "bloque" parks on a gate and later answers "tard", and anything else is recorded and answered
 * with what the test set beforehand. A typical test therefore sets the answer, makes the call,
 * then compares the recorded request. The socket pair tests play the daemon by hand, writing raw
 * frames to the other end. Where a time limit is the subject, a manual clock replaces real
 * waiting.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "api/errors.h"
#include "base/clock.h"
#include "base/endian.h"
#include "base/thread_annotations.h"
#include "testing/api/test_server.h"

namespace velmorfs::api {
namespace {

using namespace std::chrono_literals;
using base::Background;
using base::Bytes;
using base::ToBytes;
using testutil::Gate;
using testutil::TestServer;

// A failure is recorded without stopping the test, and empty bytes stand in for the value.
// Returning a value lets it be used inside initializers, where an ASSERT could not be.
Bytes must(base::Result<Bytes> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : Bytes{};
}

// The server records the last request and answers what the test set.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(
        testutil::FactoryOf([this](const base::Context&, const Frame& f) {
          if (std::string(f.Body.begin(), f.Body.end()).starts_with("echo ")) {
            return Answer{ErrorCode::Success, f.Body};
          }
          // Parks before mu_ is taken, so a blocked request holds up neither answer() nor another
          // request that needs next_.
          if (f.Body == ToBytes("bloque")) {
            gate_.Enter();
            return Answer{ErrorCode::Success, ToBytes("tard")};
          }
          std::scoped_lock lock(mu_);
          lastOp_ = f.Op;
          lastBody_ = f.Body;
          // next_ is copied, not consumed: the same answer serves each further request until
          // answer() replaces it.
          return next_;
        }));
    // The client's limit for an answer: an answer that must come may take
    // seconds on a loaded machine; the cases that test the limit itself
    // move a manual clock past it.
    auto c = Client::Dial(Background(), server_->Path(), testutil::kWaitLimit);
    // A fatal failure here skips the test body, but TearDown still runs, then with a null client_.
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The gate opens first because a test may end with its request still parked, as
    // CancelEndsAWait does. The server goes while the mutex and the fields its handler uses are
    // still alive.
    gate_.Open();
    client_.reset();
    server_.reset();
  }

  // To be called before the request is sent, since the handler reads next_ as soon as the request
  // arrives.
  void answer(Answer a) {
    std::scoped_lock lock(mu_);
    next_ = std::move(a);
  }
  // Meaningful once the call has returned: the handler records the request before it answers, so
  // an answer received means the record is complete. Echoed and parked requests are not recorded.
  void expectSent(Opcode op, const Bytes& body) {
    std::scoped_lock lock(mu_);
    EXPECT_EQ(lastOp_, op);
    EXPECT_EQ(lastBody_, body);
  }

  std::mutex mu_;  // guards the next answer and the last request
  Answer next_ VELMORFS_GUARDED_BY(mu_);
  Opcode lastOp_ VELMORFS_GUARDED_BY(mu_) = 0;
  Bytes lastBody_ VELMORFS_GUARDED_BY(mu_);
  Gate gate_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Client> client_;
};

// Each case gives the opcode and body a helper must send and the payload the server answers with.
// The expected bytes come from the records' own Marshal, so what is checked here is the helper's
// choice of opcode and record and its decoding, not the byte layout.
TEST_F(ClientTest, TypedHelpersSendTheirRecordAndDecodeTheAnswer) {
  const Attrs attrs{
      .NodeID = 42, .RealSize = 5, .AllocSize = 65536, .Mode = 0644, .Type = 1, .Links = 1};
  const Bytes attrsPayload = must(AttrsResponse{attrs}.Marshal());
  const base::Context ctx = Background();
  Client& c = *client_;

  struct Case {
    const char* name;
    Opcode op;
    Bytes wantBody;
    Bytes payload;
    // Returns void so that it may use ASSERT. A failed ASSERT leaves only this function, and the
    // loop goes on to check what was sent.
    std::function<void()> callAndCheck;
  };
  const OpenRequest open{.NodeID = 42, .AccessMode = 2, .ShareMode = 3};
  const ReadRequest read{.Handle = 7, .Offset = 65536, .Length = 3};
  const Bytes data = ToBytes("donnees");
  WriteRequest write;
  write.Handle = 7;
  write.Offset = 10;
  write.Data = data;
  const UnlinkRequest unlink{.Parent = 3, .Name = "vieux", .Handle = 0, .ExpectedNodeID = 42};
  XattrRequest getx;
  getx.NodeID = 42;
  getx.Name = "user.x";
  ReaddirResponse listing;
  listing.Entries.push_back(DirEntry{.Name = "a", .Attrs = attrs, .Cookie = 0});
  listing.Eof = true;
  const ReaddirRequest readdir{.NodeID = 3, .Cookie = 0, .MaxLen = 4096};

  const Case cases[] = {
      {"open", OpOpen, must(open.Marshal()), must(OpenResponse{7, attrs}.Marshal()),
       [&] {
         auto r = c.Open(ctx, open);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->Handle, 7u);
         EXPECT_EQ(r->Attrs, attrs);
       }},
      {"read", OpRead, must(read.Marshal()), must(ReadResponse{ToBytes("abc")}.Marshal()),
       [&] {
         auto r = c.Read(ctx, read);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, ToBytes("abc"));
       }},
      {"write", OpWrite, must(write.Marshal()), must(CountResponse{7}.Marshal()),
       [&] {
         auto r = c.Write(ctx, write);
         ASSERT_TRUE(r) << r.error().Text();
         // The count is the one in the server's CountResponse, here equal to the 7 bytes of
         // "donnees".
         EXPECT_EQ(*r, 7u);
       }},
      {"lookup", OpLookup, must(LookupRequest{.Parent = 3, .Name = "nom"}.Marshal()), attrsPayload,
       [&] {
         auto r = c.Lookup(ctx, 3, "nom");
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, attrs);
       }},
      {"getattr", OpGetattr, must(NodeRequest{42}.Marshal()), attrsPayload,
       [&] {
         auto r = c.Getattr(ctx, 42);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, attrs);
       }},
      {"unlink",
       OpUnlink,
       must(unlink.Marshal()),
       {},
       [&] { EXPECT_FALSE(c.Unlink(ctx, unlink)); }},
      {"fsync",
       OpFsync,
       must(HandleRequest{7}.Marshal()),
       {},
       [&] { EXPECT_FALSE(c.Fsync(ctx, 7)); }},
      {"getxattr", OpGetxattr, must(getx.Marshal()),
       must(ReadResponse{ToBytes("valeur")}.Marshal()),
       [&] {
         auto r = c.Getxattr(ctx, 42, "user.x");
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, ToBytes("valeur"));
       }},
      {"listxattr", OpListxattr, must(NodeRequest{42}.Marshal()),
       must(XattrListResponse{{"user.a", "user.b"}}.Marshal()),
       [&] {
         auto r = c.Listxattr(ctx, 42);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, (std::vector<std::string>{"user.a", "user.b"}));
       }},
      {"readdir", OpReaddir, must(readdir.Marshal()), must(listing.Marshal()),
       [&] {
         auto r = c.Readdir(ctx, readdir);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, listing);
       }},
      {"statfs",
       OpStatfs,
       {},
       must(StatfsResponse{.TotalBytes = 1, .FreeBytes = 2, .BlockSize = 65536, .NameMax = 1020}
                .Marshal()),
       [&] {
         auto r = c.Statfs(ctx);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->FreeBytes, 2u);
         EXPECT_EQ(r->NameMax, 1020u);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    answer(Answer{ErrorCode::Success, tc.payload});
    tc.callAndCheck();
    expectSent(tc.op, tc.wantBody);
  }
}

TEST_F(ClientTest, NonZeroStatusIsAnErrorThatNamesIt) {
  answer(Answer{ErrorCode::InvalidHandle, {}});
  base::Error err = client_->Close(Background(), 9);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, StatusError(ErrorCode::InvalidHandle)));
  EXPECT_EQ(StatusOf(err), ErrorCode::InvalidHandle);
  EXPECT_EQ(err.Text(), "api: statut 4 (handle invalide): opcode 0x0024");
  // An error that did not come from a status carries none.
  EXPECT_EQ(StatusOf(base::ErrEOF), std::nullopt);

  // 1000 is outside the status table, so it maps to the shared error. That error still matches
  // with base::Is, but it cannot tell which code it stood for, hence the empty StatusOf below.
  answer(Answer{static_cast<ErrorCode>(1000), {}});
  err = client_->Fsync(Background(), 9);
  EXPECT_TRUE(base::Is(err, StatusError(static_cast<ErrorCode>(1000))));
  EXPECT_EQ(StatusOf(err), std::nullopt);
}

TEST_F(ClientTest, UnexpectedPayloadOrShortPayloadFails) {
  // Fsync expects an empty payload, so a single byte is already too much.
  answer(Answer{ErrorCode::Success, ToBytes("?")});
  EXPECT_TRUE(base::Is(client_->Fsync(Background(), 1), ErrMalformedReply));
  // Five bytes end before an Attrs record does, so decoding runs out of input.
  answer(Answer{ErrorCode::Success, ToBytes("court")});
  EXPECT_TRUE(base::Is(client_->Getattr(Background(), 1).error(), ErrShortBuffer));
}

TEST_F(ClientTest, WaitGivesUpAfterItsLimitAndTheClientGoesOn) {
  // The limit is measured on the clock of the waiting context, so this clock alone decides when
  // the call gives up.
  base::ManualClock clock;
  const base::Context ctx = Background(clock);
  auto called =
      std::async(std::launch::async, [&] { return client_->Call(ctx, OpRead, ToBytes("bloque")); });
  // Both waits must come before the clock moves. The first shows that the request is parked and
  // cannot be answered; the second that the limit's timer is set. Advancing earlier would have the
  // limit counted from the later time, and it would never be reached.
  ASSERT_TRUE(gate_.WaitCalls(1));
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(testutil::kWaitLimit);
  auto r = called.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoReply)) << r.error().Text();
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));

  // The late answer is dropped; later calls are matched as before.
  gate_.Open();
  answer(Answer{ErrorCode::Success, ToBytes("ensuite")});
  // This call has an identifier of its own, so a "tard" that reaches the connection first cannot
  // be taken for its answer.
  auto next = client_->Call(Background(), OpRead, ToBytes("x"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Payload, ToBytes("ensuite"));
}

// The waiter that reads gives up at its limit; one that waited beside it
// takes the reading over and gets its own answer.
TEST_F(ClientTest, AWaiterThatGivesUpHandsTheReadingOn) {
  // Only the first waiter uses this clock. The second waits on the default one, so advancing ends
  // the first wait alone.
  base::ManualClock clock;
  auto first = client_->Send(Background(), OpRead, ToBytes("bloque"));
  auto second = client_->Send(Background(), OpRead, ToBytes("bloque"));
  ASSERT_TRUE(first && second);
  // With both requests parked, no answer can arrive before the limit does.
  ASSERT_TRUE(gate_.WaitCalls(2));
  auto reader =
      std::async(std::launch::async, [&] { return client_->Wait(Background(clock), *first); });
  // The first waiter reads: its limit is a timer of its clock.
  ASSERT_TRUE(clock.WaitForPending(1));
  // Nothing ensures that this wait has begun when the clock moves. The result is the same whether
  // it stands beside the reader or starts reading after it.
  auto beside =
      std::async(std::launch::async, [&] { return client_->Wait(Background(), *second); });
  clock.Advance(testutil::kWaitLimit);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoReply)) << r.error().Text();
  // Opened only after the first waiter has failed, so the second must read the connection itself,
  // past an answer to the forgotten request if that one comes first.
  gate_.Open();
  auto b = beside.get();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Payload, ToBytes("tard"));
}

// Many callers at once, each with its own answer, whoever reads them.
TEST_F(ClientTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  constexpr int kCallers = 8;
  constexpr int kCalls = 50;
  std::vector<std::future<std::string>> callers;
  for (int t = 0; t < kCallers; ++t) {
    // t is captured by value because the loop changes it while the callers run.
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The body is unique to the caller and the call, such as "echo 3 17", so an answer given
        // to the wrong caller shows in the comparison.
        const std::string body = fmt::format("echo {} {}", t, i);
        auto id = client_->Send(Background(), OpGetattr, ToBytes(body));
        // Failures travel back as text, since a function that returns a string cannot use ASSERT.
        // An empty string means that all 50 calls matched.
        if (!id) return id.error().Text();
        auto a = client_->Wait(Background(), *id);
        if (!a) return a.error().Text();
        if (a->Payload != ToBytes(body)) return fmt::format("{} got another answer", body);
      }
      return std::string();
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), "");
}

// Long answers read into a buffer given back: each comes whole and exact,
// none shows what the buffer held before (the second is shorter than the
// first, the third longer than both, so its buffer grows).
TEST_F(ClientTest, AGivenBackBufferTakesTheNextLongAnswer) {
  struct Case {
    size_t size;
    uint8_t fill;
    bool sameBuffer;  // as the answer before it
  };
  // 60,000 bytes fit in the buffer left by the 100,000 byte answer, so the address must stay the
  // same; 150,000 do not fit.
  const Case cases[] = {{100'000, 0xAA, false}, {60'000, 0x55, true}, {150'000, 0x33, false}};
  // Kept only to compare addresses, never read through: the client owns the buffer once it is
  // given back.
  const uint8_t* before = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes body = ToBytes("echo ");
    // The size includes the five bytes of "echo ", which make the server return the whole body.
    body.resize(c.size, c.fill);
    auto a = client_->Call(Background(), OpRead, body);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Payload, body);
    if (c.sameBuffer) {
      EXPECT_EQ(a->Payload.data(), before);
    }
    // Taken before the move, which leaves the payload without its buffer.
    before = a->Payload.data();
    client_->GiveBack(std::move(a->Payload));
  }
}

// The answer that comes first, whichever request it answers; the others
// stay to be waited for.
TEST_F(ClientTest, WaitAnyGivesTheFirstAnswerToCome) {
  const base::Context ctx = Background();
  auto slow = client_->Send(ctx, OpRead, ToBytes("bloque"));
  ASSERT_TRUE(slow);
  // The slow request is known to be parked before the quick one is sent, so the later request is
  // certain to be answered first.
  ASSERT_TRUE(gate_.WaitCalls(1));
  auto quick = client_->Send(ctx, OpRead, ToBytes("echo vite"));
  ASSERT_TRUE(quick);
  // The slow request is listed first, so a WaitAny that went by the order of the list would not
  // pass.
  const uint64_t both[] = {*slow, *quick};
  auto first = client_->WaitAny(ctx, both);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->first, *quick);
  EXPECT_EQ(first->second.Payload, ToBytes("echo vite"));

  gate_.Open();
  // One of them already answered: refused, and the other not forgotten.
  EXPECT_TRUE(base::Is(client_->WaitAny(ctx, both).error(), ErrUnknownRequest));
  // Only the slow identifier is left to wait for; the quick one was used up by the first WaitAny.
  auto second = client_->WaitAny(ctx, std::span(both).first(1));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->first, *slow);
  EXPECT_EQ(second->second.Payload, ToBytes("tard"));
}

TEST_F(ClientTest, CancelEndsAWait) {
  auto [ctx, cancel] = base::WithCancel(Background());
  auto id = client_->Send(ctx, OpRead, ToBytes("bloque"));
  ASSERT_TRUE(id);
  // The parked request has no answer that could compete with the cancellation.
  ASSERT_TRUE(gate_.WaitCalls(1));
  // Comes after Send, which uses the same context, and before Wait, which therefore starts with a
  // context already ended.
  cancel();
  EXPECT_TRUE(base::Is(client_->Wait(ctx, *id).error(), base::ErrCanceled));
  // The canceled wait forgot the request, so even a live context finds nothing under this
  // identifier.
  EXPECT_TRUE(base::Is(client_->Wait(Background(), *id).error(), ErrUnknownRequest));
}

// An answer frame as the daemon writes it.
Bytes answerFrame(uint64_t id, ErrorCode status, const Bytes& payload) {
  auto head = MarshalAnswerHead(id, status, payload.size());
  EXPECT_TRUE(head.has_value());
  Bytes out = head ? Bytes(head->begin(), head->end()) : Bytes{};
  // A refusal carries its status alone, so its payload is left out.
  if (status == ErrorCode::Success) out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Answers that arrive together, one of them longer than what a read takes
// at once, each reach their own waiter whatever order they wait in.
TEST(ClientPair, AnswersSentTogetherReachTheirOwnWaiters) {
  // The client takes one end and the test keeps the other as the daemon. The requests are never
  // read there; only the answers matter.
  auto p = base::UnixConn::Pair();
  ASSERT_TRUE(p);
  Client c(std::move(p->first));
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = c.Send(Background(), OpRead, {});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  const Bytes small = ToBytes("petit");
  // Longer than the staging area, so the rest of it has to be read straight into the answer's own
  // buffer, with the next frame right behind it.
  const Bytes large(3 * kStagingSize + 5, 0x6C);
  Bytes stream = answerFrame(ids[0], ErrorCode::Success, small);
  for (const Bytes& f : {answerFrame(ids[1], ErrorCode::InvalidHandle, {}),
                         answerFrame(ids[2], ErrorCode::Success, large),
                         answerFrame(ids[3], ErrorCode::Success, {})}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Written before anyone waits, so that the answers lie together on the connection. The client
  // has no reading thread, so the stream must fit in what the socket buffers, or this write would
  // not return.
  ASSERT_FALSE(p->second->WriteAll(Background(), stream));
  // Two waiters compete for the reading, and the one that reads must keep the other's answer for
  // it.
  auto last = std::async(std::launch::async, [&] { return c.Wait(Background(), ids[3]); });
  auto l = c.Wait(Background(), ids[2]);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Payload, large);
  // The frames of ids[0] and ids[1] precede the large one, so both answers have already been read
  // and kept by now.
  auto s = c.Wait(Background(), ids[0]);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Payload, small);
  auto r = c.Wait(Background(), ids[1]);
  ASSERT_TRUE(r) << r.error().Text();
  // Wait hands a refusal over as an ordinary answer; the typed helpers are what turn a status into
  // an error.
  EXPECT_EQ(*r, (Answer{ErrorCode::InvalidHandle, {}}));
  auto e = last.get();
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, (Answer{ErrorCode::Success, {}}));
}

TEST(ClientPair, ALostOrFaultyConnectionFailsEveryWait) {
  struct Case {
    const char* name;
    Bytes fromServer;  // then the server's end closes
    base::Error cause;
  };
  // Identifiers start at 1, so this request frame bears the identifier of a pending request and
  // must still not pass for its answer.
  Bytes notAnAnswer = must(MarshalRequest(OpRead, 1, {}));
  // A refusal carries its status alone; here 10,000 bytes follow it.
  Bytes refusalWithBytes(kAnswerHeadSize + 10'000, 0);
  // The announced length covers the status and the 10,000 bytes after it, so the frame is
  // consistent and only its being a refusal makes it faulty.
  ASSERT_FALSE(MarshalHeaderLen(refusalWithBytes, OpResponse, 1, kStatusSize + 10'000));
  // The status follows the header directly; being non-zero, it makes the frame a refusal.
  base::BigEndian::PutU32(refusalWithBytes, kHeaderSize, 5);
  const Case cases[] = {
      {"fin de connexion", {}, base::ErrEOF},
      {"trame qui n est pas une reponse", notAnAnswer, ErrMalformedReply},
      {"en-tete invalide", Bytes(16, 0xFF), ErrFrameCap},
      {"refus suivi d octets", refusalWithBytes, ErrExcessBytes},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = base::UnixConn::Pair();
    ASSERT_TRUE(p);
    Client c(std::move(p->first));
    auto a = c.Send(Background(), OpRead, {});
    auto b = c.Send(Background(), OpWrite, {});
    ASSERT_TRUE(a && b);
    if (!tc.fromServer.empty()) {
      ASSERT_FALSE(p->second->WriteAll(Background(), tc.fromServer));
    }
    // Closing after the write lets the client receive the faulty bytes before the end of the
    // connection.
    p->second->Shutdown();
    // The first wait meets the fault itself. The second finds the connection already broken and
    // must report the same cause.
    for (uint64_t id : {*a, *b}) {
      auto r = c.Wait(Background(), id);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrBrokenClient)) << r.error().Text();
      EXPECT_TRUE(base::Is(r.error(), tc.cause)) << r.error().Text();
    }
    // A request sent afterwards is refused too, rather than left waiting for an answer that cannot
    // come.
    EXPECT_TRUE(base::Is(c.Send(Background(), OpRead, {}).error(), ErrBrokenClient));
  }
}

}  // namespace
}  // namespace velmorfs::api
