/*
 * Exercises the listener over real loopback sockets, with calls from the NFS client and with
 * records built by hand. The fixture's start runs Servir in a task under a context that TearDown
 * cancels; the task leaves its outcome in result_, which may be read only after tasks_.Wait. The
 * tests cover record limits, the source port rule, the addresses accepted, both ways of stopping
 * and the trace.
 */
#include "nfs/listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "nfs/client.h"
#include "nfs/errors.h"
#include "nfs/operations.h"
#include "nfs/trace.h"
#include "nfs/xdr_words_test.h"
#include "testing/fixed_random.h"

namespace velmorfs::nfs {
namespace {

using namespace std::chrono_literals;

// Generous: only a failing test waits this long.
constexpr base::Duration kLimit = 10s;

base::Error allPort(const PeerEndpoint&) { return {}; }

// A listener on 127.0.0.1 served in a task, with the handle operations
// (which never reach the volume).
class NfsListenerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which address() and connect() then ask of the
  // listener.
  void start(VerificationPair verifier = allPort, std::string address = "127.0.0.1:0") {
    auto s = std::make_shared<Serveur>();
    service_.Enregistrer(*s);
    auto e = Ecouteur::Ecouter(address, s, std::move(verifier));
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    listener_ = std::move(*e);
    std::tie(ctx_, stop_) = base::WithCancel(base::Background());
    EXPECT_FALSE(tasks_.Go([this](std::stop_token) { result_ = listener_->Servir(ctx_); }));
  }
  // Cancelling comes first, or the wait for Servir would not end. stop_ is empty when a test was
  // skipped before start.
  void TearDown() override {
    if (stop_) stop_();
    tasks_.Wait();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", listener_->Port()); }

  std::unique_ptr<base::TcpConn> connect(uint16_t portLocal = 0) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
    auto c = base::DialTcp(ctx, base::TcpAddress{"127.0.0.1", listener_->Port()}, portLocal);
    cancel();
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // Sends bytes, then reads what comes back until the server closes.
  base::Bytes exchange(base::TcpConn& c, base::ByteView send) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
    EXPECT_FALSE(c.WriteAll(ctx, send));
    base::Bytes received;
    std::array<uint8_t, 4096> buffer{};
    for (;;) {
      auto n = c.Read(ctx, buffer);
      if (!n || *n == 0) break;
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
    }
    cancel();
    return received;
  }

  // The connection ends without a byte from the server (an end of stream,
  // or a reset when the server left bytes unread).
  static bool closedWithoutReply(base::TcpConn& c) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
    std::array<uint8_t, 64> buffer{};
    auto n = c.Read(ctx, buffer);
    // Reaching the deadline does not count as an end: it means the server kept the connection open
    // and silent.
    const bool end = !n ? !base::Is(n.error(), base::ErrDeadlineExceeded) : *n == 0;
    cancel();
    return end;
  }

  testing::FixedRandom random_{1};
  // There is no volume, so requests must keep to operations such as PUTROOTFH and GETFH that do
  // not use one.
  Service service_{nullptr, random_};
  std::unique_ptr<Ecouteur> listener_;
  base::Context ctx_ = base::Background();
  base::CancelFunc stop_;
  base::Error result_;
  base::TaskGroup tasks_;  // last: joined first
};

// The call of a NULL procedure: 40 bytes of header (xid 0x51), padded
// with zeros to `size` bytes, which NULL ignores.
base::Bytes nullCall(size_t size, uint32_t type = 0) {
  testWords m;
  // Ten words make the 40 bytes: xid, message type, RPC version 2, program 100003, version 4,
  // procedure 0, then an empty credential and an empty verifier. The size must be at least 40, as
  // the subtraction is unsigned.
  m.u32s({0x51, type, 2, 100003, 4, 0, 0, 0, 0, 0}).zeros(size - 40);
  return m.bytes();
}

TEST_F(NfsListenerTest, NullAndCompoundThroughTheClient) {
  start();
  auto c = client::Client::Dial(base::Background(), address(), false, kLimit);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_FALSE((*c)->Null(base::Background()));
  auto r = (*c)->Execute(base::Background(), client::Compound("t").PutRootFH().GetFH());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 0u);
  EXPECT_EQ(r->tag, "t");
  // The root is node 3, written as 8 big-endian bytes.
  EXPECT_EQ(r->results.at(1).handle, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
}

TEST_F(NfsListenerTest, RecordsAndRefusals) {
  start();
  const base::Bytes shortOne = nullCall(40);
  // Only a view, so shortOne has to outlive the cases cut from it.
  const base::ByteView v(shortOne);
  struct Case {
    const char* name;
    base::Bytes send;
    bool reply;  // else the connection is closed without a word
  };
  // The cap is tested at its last accepted size and one byte above. A record is whole only at the
  // fragment marked last, even an empty one, so the 20 + 20 split and the empty ending are both
  // answered. A record of the wrong type or too short for a header closes the connection.
  const Case cases[] = {
      {"1,048,576 bytes", fragment(nullCall(kCap), true), true},
      {"1,048,577 bytes", fragment(nullCall(kCap + 1), true), false},
      {"two fragments",
       testWords().raw(fragment(v.first(20), false)).raw(fragment(v.subspan(20), true)), true},
      {"an empty last fragment", testWords().raw(fragment(v, false)).raw(fragment({}, true)), true},
      {"message type 1", fragment(nullCall(40, 1), true), false},
      {"an 11-byte record", fragment(v.first(11), true), false},
  };
  // The first word is the record mark: the high bit for the last fragment, and 0x18 for the 24
  // bytes of the six words after it. The reply is thus 28 bytes, the length other tests here read.
  const base::Bytes expected = testWords().u32(0x80000018).u32s({0x51, 1, 0, 0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
    // A refusal may come before every byte is written.
    const base::Error written = conn->WriteAll(ctx, c.send);
    base::Bytes received(expected.size());
    if (c.reply) {
      // Here the whole record must go out, unlike in the refused cases, where the server may close
      // first.
      ASSERT_FALSE(written) << written.Text();
      ASSERT_FALSE(conn->ReadFull(ctx, received));
      EXPECT_EQ(received, expected);
      // The connection stays open for the next call.
      ASSERT_FALSE(conn->WriteAll(ctx, fragment(v, true)));
      ASSERT_FALSE(conn->ReadFull(ctx, received));
      EXPECT_EQ(received, expected);
    } else {
      EXPECT_TRUE(closedWithoutReply(*conn));
    }
    cancel();
  }
}

TEST_F(NfsListenerTest, ReservedSourcePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a port below 1024 needs root";
  start(VerifierPortSource);
  struct Case {
    uint16_t port;
    bool served;
  };
  // The two sides of the limit: 1023 is the last privileged port and 1024 the first refused.
  for (const Case c : {Case{1023, true}, Case{1024, false}}) {
    SCOPED_TRACE(c.port);
    // Connecting succeeds even for the refused port, since the peer is checked only after the
    // connection is accepted.
    auto conn = connect(c.port);
    ASSERT_TRUE(conn);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
    (void)conn->WriteAll(ctx, fragment(nullCall(40), true));
    if (c.served) {
      base::Bytes received(28);
      const base::Error err = conn->ReadFull(ctx, received);
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(closedWithoutReply(*conn));
    }
    cancel();
  }
}

TEST_F(NfsListenerTest, ClientOnAReservedPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a port below 1024 needs root";
  start(VerifierPortSource);
  auto c = client::Client::Dial(base::Background(), address(), true, kLimit);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The server checks source ports, so an answer proves that the client bound one below 1024.
  EXPECT_FALSE((*c)->Null(base::Background()));
}

TEST(Ecouter, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool accepted;
  };
  // Only a loopback IP literal passes: localhost is refused although it usually resolves to one,
  // and so is an empty host, which would mean every interface.
  const Case cases[] = {
      {"127.0.0.1:0", true},    {"[::1]:0", true},      {"0.0.0.0:0", false},
      {"192.168.1.2:0", false}, {"localhost:0", false}, {":0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto e = Ecouteur::Ecouter(c.address, std::make_shared<Serveur>(), allPort);
    if (c.accepted) {
      if (!e && std::string_view(c.address).starts_with("[")) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.error().Text();
      }
      ASSERT_TRUE(e.has_value()) << e.error().Text();
      EXPECT_NE((*e)->Port(), 0);
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_TRUE(base::Is(e.error(), ErrListenRefused)) << e.error().Text();
    }
  }
}

TEST(Ecouter, PortInUse) {
  auto a = Ecouteur::Ecouter("127.0.0.1:0", std::make_shared<Serveur>(), allPort);
  ASSERT_TRUE(a.has_value());
  // The first listener stays alive to the end of the test and so keeps the port taken.
  const std::string address = fmt::format("127.0.0.1:{}", (*a)->Port());
  auto b = Ecouteur::Ecouter(address, std::make_shared<Serveur>(), allPort);
  ASSERT_FALSE(b.has_value());
  // Checks only the prefix, as the rest is the system's own text.
  EXPECT_TRUE(b.error().Text().starts_with("nfs: ecoute sur " + address + ": "))
      << b.error().Text();
}

TEST_F(NfsListenerTest, ClosingTwiceClosesTheConnections) {
  start();
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
  // Served once, so the connection is live when Fermer runs.
  ASSERT_FALSE(conn->WriteAll(ctx, fragment(nullCall(40), true)));
  base::Bytes received(28);
  ASSERT_FALSE(conn->ReadFull(ctx, received));
  listener_->Fermer();
  listener_->Fermer();
  // A clean end of stream, not a reset, since the server had read everything sent to it.
  EXPECT_TRUE(base::Is(conn->ReadFull(ctx, received), base::ErrEOF));
  cancel();
  // Servir's task writes result_, so it must be over before the value is read.
  tasks_.Wait();
  EXPECT_FALSE(result_) << result_.Text();
}

TEST_F(NfsListenerTest, TheContextsEndStopsWithoutError) {
  start();
  auto conn = connect();
  ASSERT_TRUE(conn);
  // Only the context ends here; Servir has to call Fermer itself, closing a connection that never
  // sent a byte.
  stop_();
  tasks_.Wait();
  EXPECT_FALSE(result_) << result_.Text();
  EXPECT_TRUE(closedWithoutReply(*conn));
}

TEST_F(NfsListenerTest, Trace) {
  // Capture starts before tracing is switched on, so that no line is missed.
  base::LogCapture capture;
  SetTrace(true);
  start();
  auto c = client::Client::Dial(base::Background(), address(), false, kLimit);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(
      (*c)->Execute(base::Background(), client::Compound("étiquette").PutRootFH()).has_value());
  ASSERT_TRUE(
      (*c)->Execute(base::Background(), client::Compound().PutRootFH().GetFH()).has_value());
  // Drops the client while the server still runs, so that its connection ends between two records,
  // the case that must leave no trace.
  c->reset();
  stop_();
  // Once the tasks are over no more lines can come, and the text can be examined.
  tasks_.Wait();
  SetTrace(false);
  const std::string t = capture.Text();
  EXPECT_NE(t.find("[nfs] connexion depuis le port "), std::string::npos) << t;
  // A tag appears quoted before the comma; an empty one is left out altogether, as the next check
  // shows.
  EXPECT_NE(t.find("[nfs] COMPOUND \"étiquette\", 1 operations\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[nfs] COMPOUND, 2 operations\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[nfs]   GETFH\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("lecture:"), std::string::npos) << "a clean end is not traced: " << t;
}

}  // namespace
}  // namespace velmorfs::nfs
