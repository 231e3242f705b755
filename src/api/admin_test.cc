/*
 * Exercises the admin socket from both ends: a live listener is sent raw frames and ordinary
 * client requests, and the client call is then run against a scripted peer. The fixture serves its
 * listener on a task whose handler records, under a mutex, what reached it, so a test can compare
 * the bytes that came back with what the handler saw. A fixture listener has to be stopped before
 * another is started, since both bind the same socket path. The deadline test runs the listener on
 * a manual clock, so its 300 seconds pass without a real wait.
 */
#include "api/admin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/errors.h"
#include "base/clock.h"
#include "base/endian.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "testing/api/test_server.h"

namespace velmorfs::api {
namespace {

using namespace std::chrono_literals;
using base::Background;
using testing::TempDir;

// A request as a client may write it, reserved bytes included.
base::Bytes request(uint32_t len, uint16_t op, uint64_t id, size_t bodyBytes,
                    uint16_t reserved = 0) {
  // The header fields cover bytes 0 to 15 in full, so the 0x5A filler stays only in the body.
  // `len` is written as given and not derived from `bodyBytes`: that lets a case announce 100
  // bytes and carry 99.
  base::Bytes b(kAdminHeaderSize + bodyBytes, 0x5A);
  base::BigEndian::PutU32(b, 0, len);
  base::BigEndian::PutU16(b, 4, op);
  base::BigEndian::PutU16(b, 6, reserved);
  base::BigEndian::PutU64(b, 8, id);
  return b;
}

// One call of the handler. The body's length is kept rather than its bytes, since the tests
// compare nothing else.
struct Received {
  AdminOp op;
  size_t bodyLen;
};

// A listener served on a task of its own, with a handler that records what
// reaches it and answers status 5 with a payload for operation 2.
class AdminTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(AdminListenerOptions options) {
    auto ln = ListenAdmin(
        dir_.Path() + "/admin-s.sock",
        [this](AdminOp op, base::ByteView body) -> std::pair<base::Bytes, ErrorCode> {
          // The handler runs on the listener's side while the test thread reads the same vector
          // through received().
          std::scoped_lock lock(mu_);
          received_.push_back({op, body.size()});
          // A payload is returned together with the error on purpose: the tests then check that 1,
          // 2, 3 never reaches the client.
          if (op == AdminOp::CompactPlan) return {base::Bytes{1, 2, 3}, ErrorCode::InvalidArgument};
          return {base::Bytes{0xAB, 0xCD}, ErrorCode::Success};
        },
        options);
    // A fatal failure here leaves start() with ln_ still null, a state stop() accepts.
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    ln_ = std::move(*ln);
    // Go gives an error, so false means the task was started. The fixture does not cancel
    // serveCtx_ itself; stop() counts on Close() to make Serve return.
    EXPECT_FALSE(tasks_.Go([this](std::stop_token) { (void)ln_->Serve(serveCtx_); }));
  }
  void stop() {
    // Tests may stop the listener themselves, and TearDown then finds nothing left to do.
    if (!ln_) return;
    // The serving task uses ln_, so it has to be over before the pointer is reset. Resetting
    // earlier would destroy the listener under a running Serve.
    EXPECT_FALSE(ln_->Close());
    ln_->Wait();
    tasks_.Wait();
    ln_.reset();
  }

  std::unique_ptr<base::UnixConn> dial() {
    // A failed dial is recorded as a test failure and gives null, so the caller can assert on the
    // pointer before using it.
    auto c = DialAdmin(Background(), dir_.Path() + "/admin-s.sock");
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Sends `bytes` on a connection of its own, ends the writing side when
  // told, and gives everything the listener writes before it closes.
  base::Bytes exchange(base::ByteView bytes, bool endWriting) {
    // A plain socket is used instead of DialAdmin so that a case can send frames no proper client
    // would write and can end just one direction.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = ln_->Path();
    // The path is copied without its terminator; the zeroed address supplies it, provided the path
    // is shorter than sun_path.
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    for (size_t done = 0; done < bytes.size();) {
      // One send may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a listener
      // that has already closed into an error return, where SIGPIPE would end the test program.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      // Stopping early is not a failure in itself: what the listener wrote is still read below and
      // judged by the caller.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The listener now sees the end of the stream in the middle of a header or body, while this
    // side can still read an answer.
    if (endWriting) ::shutdown(fd, SHUT_WR);
    base::Bytes out;
    for (;;) {
      // The loop ends on the listener's close, not on a complete answer, so a connection kept open
      // after its answer would also be reported here. The 30 seconds turn a hang into a failure.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) {
        ADD_FAILURE() << "the listener neither answered nor closed";
        break;
      }
      uint8_t buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }

  // Gives a copy taken under the lock, so callers can look at it while the handler goes on
  // recording.
  std::vector<Received> received() {
    std::scoped_lock lock(mu_);
    return received_;
  }

  // Declared first and so destroyed last, after the listener whose socket file lives in it.
  TempDir dir_;
  std::mutex mu_;  // guards received_
  std::vector<Received> received_ VELMORFS_GUARDED_BY(mu_);
  std::pair<base::Context, base::CancelFunc> serve_ = base::WithCancel(Background());
  // Refers into serve_, which therefore has to be declared before it.
  const base::Context& serveCtx_ = serve_.first;
  std::unique_ptr<AdminListener> ln_;
  base::TaskGroup tasks_;
};

TEST_F(AdminTransportTest, RequestsAsTheListenerTakesThem) {
  struct Case {
    const char* name;
    base::Bytes sent;
    bool endWriting;         // the client then ends its side of the stream
    bool answered;           // an answer frame comes back, else a silent close
    size_t handledBody;      // the body the handler saw, when answered
    base::Bytes answerBody;  // status and payload
  };
  // Eight different bytes, so a swapped or truncated identifier cannot compare equal.
  constexpr uint64_t kID = 0x0102030405060708;
  // A silent close with the client's side left open shows the listener did
  // not wait for a body.
  const Case cases[] = {
      {"empty body", request(0, 1, kID, 0), false, true, 0, {0, 0, 0xAB, 0xCD}},
      {"reserved bytes not examined",
       request(3, 13, kID, 3, 0xFFFF),
       false,
       true,
       3,
       {0, 0, 0xAB, 0xCD}},
      {"status 5 drops the payload", request(0, 2, kID, 0), false, true, 0, {0, 5}},
      {"operation 0", request(5, 0, kID, 0), false, false, 0, {}},
      {"operation 14", request(5, 14, kID, 0), false, false, 0, {}},
      {"operation 0xFFFF", request(5, 0xFFFF, kID, 0), false, false, 0, {}},
      {"a body past the ceiling", request(kAdminMaxBody + 1, 1, kID, 0), false, false, 0, {}},
      {"a body at the ceiling",
       request(kAdminMaxBody, 1, kID, kAdminMaxBody),
       false,
       true,
       kAdminMaxBody,
       {0, 0, 0xAB, 0xCD}},
      {"a short header", base::Bytes(10, 0), true, false, 0, {}},
      {"a short body", request(100, 1, kID, 99), true, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One listener serves all the cases and its record keeps growing, so each case is judged by
    // the difference from this count.
    const size_t before = received().size();
    const base::Bytes got = exchange(c.sent, c.endWriting);
    if (!c.answered) {
      EXPECT_TRUE(got.empty()) << got.size() << " bytes";
      EXPECT_EQ(received().size(), before) << "the handler ran";
      continue;
    }
    // Checked fatally because the reads below index into the header. A success here is 16 + 4 = 20
    // bytes, two of status and two of payload; status 5 is 16 + 2 = 18.
    ASSERT_EQ(got.size(), kAdminHeaderSize + c.answerBody.size());
    EXPECT_EQ(base::BigEndian::U32(got, 0), c.answerBody.size());
    // Answers carry this value in the operation field, the same one that is refused as a request
    // in the table above.
    EXPECT_EQ(base::BigEndian::U16(got, 4), 0xFFFF);
    EXPECT_EQ(base::BigEndian::U16(got, 6), 0);
    EXPECT_EQ(base::BigEndian::U64(got, 8), kID) << "the identifier comes back";
    EXPECT_EQ(base::Bytes(got.begin() + kAdminHeaderSize, got.end()), c.answerBody);
    // The handler records before it returns its answer, so the count is settled once exchange()
    // has the reply.
    ASSERT_EQ(received().size(), before + 1);
    EXPECT_EQ(received().back().bodyLen, c.handledBody);
  }
}

TEST_F(AdminTransportTest, ClientCallAgainstTheListener) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto a = AdminRequest(Background(), *conn, AdminOp::Stats, {});
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Status, 0);
  EXPECT_EQ(a->Payload, (base::Bytes{0xAB, 0xCD}));

  // The second request gets a connection of its own, as the listener closes each one after its
  // answer, which exchange() relies on.
  auto refused = dial();
  auto r = AdminRequest(Background(), *refused, AdminOp::CompactPlan, {});
  // A refusal is still a completed exchange: the call succeeds and the status carries the 5.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status, 5);
  EXPECT_TRUE(r->Payload.empty());
}

TEST_F(AdminTransportTest, AnotherUserIsDroppedAndTheNextPeerServed) {
  // SetUp's listener holds the same path and must go first.
  stop();
  // With an owner one above this process's own user, the test's connection counts as another
  // user's without needing a second account.
  start({.OwnerID = ::getuid() + 1});
  EXPECT_TRUE(exchange(request(0, 1, 1, 0), false).empty());
  EXPECT_TRUE(received().empty());
  stop();

  // The same process is admitted under the default options, which shows that the refusal above
  // came from OwnerID alone.
  start({});
  auto next = dial();
  ASSERT_TRUE(next);
  auto a = AdminRequest(Background(), *next, AdminOp::Quota, {});
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Status, 0);
}

TEST_F(AdminTransportTest, SocketFileModeAndRemoval) {
  // Copied, since the path is still needed after stop() has destroyed the listener.
  const std::string path = ln_->Path();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket file left behind";
  auto none = ListenAdmin(dir_.Path() + "/x.sock", nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrHandlerAdminAbsent));
}

// The deadline bounds the reading of a request, on the serving context's
// clock.
TEST(AdminDeadlineTest, ASilentPeerIsClosedAfter300Seconds) {
  TempDir dir;
  base::ManualClock clock;
  // Only the serving side runs on the manual clock. The client's contexts below use the real one,
  // so their limits are true waiting times.
  auto [ctx, cancel] = base::WithCancel(Background(clock));
  auto ln = ListenAdmin(dir.Path() + "/a.sock", [](AdminOp, base::ByteView) {
    return std::pair<base::Bytes, ErrorCode>{{}, ErrorCode::Success};
  });
  ASSERT_TRUE(ln.has_value());
  base::TaskGroup tasks;
  EXPECT_FALSE(tasks.Go([&, c = ctx](std::stop_token) { (void)(*ln)->Serve(c); }));
  auto conn = DialAdmin(Background(), dir.Path() + "/a.sock");
  ASSERT_TRUE(conn.has_value());
  // Eight of the sixteen header bytes: the request has begun but cannot complete, which leaves the
  // listener reading until its deadline.
  ASSERT_FALSE((*conn)->WriteAll(Background(), base::Bytes(8, 0)));
  // The clock may move only once the deadline is registered on it. Advanced earlier, the deadline
  // would count from the later time and the last step would not reach it.
  ASSERT_TRUE(clock.WaitForPending(1, 30s)) << "the connection's deadline";
  // Stops one second short, at 299 of the 300 seconds; the short real wait below must then find
  // the connection still open.
  clock.Advance(kAdminDeadline - 1s);
  std::array<uint8_t, 1> one{};
  auto [quick, stopQuick] = base::WithTimeout(Background(), 200ms);
  EXPECT_TRUE(base::Is((*conn)->ReadFull(quick, one), base::ErrDeadlineExceeded))
      << "closed too soon";
  stopQuick();
  clock.Advance(1s);
  auto [slow, stopSlow] = base::WithTimeout(Background(), 30s);
  EXPECT_TRUE(base::Is((*conn)->ReadFull(slow, one), base::ErrEOF));
  stopSlow();
  cancel();
  EXPECT_FALSE((*ln)->Close());
  (*ln)->Wait();
}

// The client's reading of answers, against a peer the test scripts.
TEST(AdminClientTest, Answers) {
  struct Case {
    const char* name;
    AdminOp op;
    base::Bytes answer;  // what the peer writes before closing
    std::string error;   // empty: success
    uint16_t status;
    base::Bytes payload;
  };
  // Sized once and filled in place: growing a 16-byte header by insert()
  // makes GCC 12 at -O2 see a copy past its end (-Warray-bounds) on the path
  // that inlines the reallocation.
  const auto frame = [](uint32_t len, const base::Bytes& body) {
    // The operation and identifier stay zero, and the success cases still pass: the client goes by
    // the length, not by those fields. `len` is independent of the body, so a frame can promise 10
    // bytes and hold 2.
    base::Bytes b(kAdminHeaderSize + body.size(), 0);
    base::BigEndian::PutU32(b, 0, len);
    std::copy(body.begin(), body.end(), b.begin() + kAdminHeaderSize);
    return b;
  };
  // A length covers the status and the payload: 4 with {0, 0, 7, 8} is status 0 and payload {7,
  // 8}. The 1048593 in the text puts the ceiling at 1048592, which is 1 MiB plus 16. A close
  // before any answer byte reads as an unknown operation for quota and compact-demarrer but as a
  // plain EOF for versions, and five bytes of header are a cut answer even for quota.
  const Case cases[] = {
      {"length 0", AdminOp::Stats, frame(0, {}), "api: reponse de 0 octets", 0, {}},
      {"length 1", AdminOp::Stats, frame(1, {0}), "api: reponse de 1 octets", 0, {}},
      {"length 2", AdminOp::Stats, frame(2, {0, 6}), "", 6, {}},
      {"a payload", AdminOp::Versions, frame(4, {0, 0, 7, 8}), "", 0, {7, 8}},
      {"past the ceiling",
       AdminOp::Stats,
       frame(kAdminMaxBody + 1, {}),
       "api: reponse de 1048593 octets",
       0,
       {}},
      {"a short body",
       AdminOp::Stats,
       frame(10, {0, 0}),
       "api: lecture du corps: unexpected EOF",
       0,
       {}},
      {"an older daemon, quota",
       AdminOp::Quota,
       {},
       "api: quota: operation inconnue de ce demon (version anterieure)",
       0,
       {}},
      {"an older daemon, compact-demarrer",
       AdminOp::CompactDemarrer,
       {},
       "api: compact-demarrer: operation inconnue de ce demon (version anterieure)",
       0,
       {}},
      {"closed without an answer, versions",
       AdminOp::Versions,
       {},
       "api: lecture de l en-tete: EOF",
       0,
       {}},
      {"a header cut short",
       AdminOp::Quota,
       base::Bytes(5, 0),
       "api: lecture de l en-tete: unexpected EOF",
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = base::UnixConn::Pair();
    ASSERT_TRUE(pair.has_value());
    auto& [client, daemon] = *pair;
    // The peer needs its own thread because AdminRequest blocks until it is answered. It reads all
    // 16 + 3 bytes of the request before it writes.
    std::jthread peer([&, d = daemon.get()] {
      std::array<uint8_t, kAdminHeaderSize + 3> req{};
      EXPECT_FALSE(d->ReadFull(Background(), req));
      EXPECT_EQ(base::BigEndian::U32(req, 0), 3u);
      EXPECT_EQ(base::BigEndian::U16(req, 4), static_cast<uint16_t>(c.op));
      EXPECT_EQ(base::BigEndian::U16(req, 6), 0);
      EXPECT_EQ(base::BigEndian::U64(req, 8), 1u);
      if (!c.answer.empty()) {
        EXPECT_FALSE(d->WriteAll(Background(), c.answer));
      }
      // Ends the stream, so a short or absent answer shows as EOF and does not leave the client
      // waiting.
      d->Shutdown();
    });
    auto a = AdminRequest(Background(), *client, c.op, base::Bytes{1, 2, 3});
    peer.join();
    if (!c.error.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->Status, c.status);
    EXPECT_EQ(a->Payload, c.payload);
  }
}

TEST(AdminOpTest, NamesAndValidity) {
  EXPECT_EQ(String(AdminOp::Stats), "stats");
  EXPECT_EQ(String(AdminOp::VersionReaddir), "version-readdir");
  EXPECT_EQ(String(AdminOp::LireVersion), "lire-version");
  EXPECT_EQ(String(AdminOp::Quota), "quota");
  // Has a name, yet the loop below expects it to be invalid as a request.
  EXPECT_EQ(String(AdminOp::Response), "response");
  EXPECT_EQ(String(static_cast<AdminOp>(14)), "inconnu");
  EXPECT_EQ(String(static_cast<AdminOp>(0)), "inconnu");
  // The counter is wider than the operation: a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    EXPECT_EQ(ValidAdminOp(static_cast<AdminOp>(v)), v >= 1 && v <= 13) << v;
  }
}

}  // namespace
}  // namespace velmorfs::api
