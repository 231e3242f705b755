/*
 * Runs the address parser and the TCP sockets against the real loopback interface, with ports
 * chosen by the system. The link helper builds a listener, a client and a server end for the tests
 * that need a connection. Tests of interruption start the blocking call on another thread, check
 * that it is still waiting after 50 ms, then wake it and look at the error it returns.
 */
#include "base/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

namespace velmorfs::base {
namespace {

using namespace std::chrono_literals;

// Accepted rows cover an empty host, a name left unresolved and the port limits 0 and 65535.
// Refused rows each break one rule: missing or empty port, overflow, sign, trailing text, bare
// IPv6 host, unclosed bracket, stray bracket.
TEST(SplitHostPort, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:445", true, "127.0.0.1", 445},
      {"[::1]:0", true, "::1", 0},
      {"localhost:65535", true, "localhost", 65535},
      {":2049", true, "", 2049},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:44x", false, "", 0},
      {"::1:445", false, "", 0},
      {"[::1:445", false, "", 0},
      {"a[b]:1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = SplitHostPort(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Host, c.host);
      EXPECT_EQ(got->Port, c.port);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrUnreadableTcpAddress));
    }
  }
}

TEST(TcpAddress, StringBracketsIPv6) {
  EXPECT_EQ((TcpAddress{"127.0.0.1", 80}).String(), "127.0.0.1:80");
  EXPECT_EQ((TcpAddress{"::1", 80}).String(), "[::1]:80");
}

TEST(IsLoopbackLiteral, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.255.3.4", true}, {"::1", true},
      {"localhost", false},        {"", false},           {"0.0.0.0", false},
      {"192.168.1.2", false},      {"::", false},         {"128.0.0.1", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsLoopbackLiteral(host), want);
  }
}

TEST(TcpListener, RefusesAnythingButALoopbackLiteral) {
  // The empty host is in the list because SplitHostPort accepts it: Listen must not take ":2049"
  // to mean every interface.
  for (const char* host : {"0.0.0.0", "localhost", "192.168.1.2", "", "::"}) {
    SCOPED_TRACE(host);
    auto l = TcpListener::Listen({host, 0});
    ASSERT_FALSE(l);
    EXPECT_TRUE(Is(l.error(), ErrNotLoopback));
  }
}

// A connected pair over a fresh listener on `host`.
struct Linked {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> server;
};

// On a failure the remaining members stay null. The server end is filled last, so a test that
// asserts k.server knows that the other two are set as well.
Linked link(const std::string& host, uint16_t localPort = 0) {
  Linked out;
  auto l = TcpListener::Listen({host, 0});
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) return out;
  out.listener = std::move(*l);
  EXPECT_NE(out.listener->Port(), 0);
  // Dialling before Accept works on one thread because the kernel completes the connection in the
  // listener's backlog.
  auto c = DialTcp(Background(), {host, out.listener->Port()}, localPort);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return out;
  out.client = std::move(*c);
  auto s = out.listener->Accept(Background());
  EXPECT_TRUE(s) << s.error().Text();
  if (s) out.server = std::move(*s);
  return out;
}

int noDelay(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  return v;
}

class TcpLinkTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TcpLinkTest, ExchangeAddressesAndGatheredWrite) {
  Linked k = link(GetParam());
  ASSERT_TRUE(k.server);
  auto peer = k.server->PeerAddress();
  auto local = k.client->LocalAddress();
  ASSERT_TRUE(peer && local);
  // The server's view of its peer and the client's view of itself describe the same end, so host
  // and port must both match.
  EXPECT_EQ(*peer, *local);
  EXPECT_EQ(peer->Host, GetParam());
  auto serverSide = k.client->PeerAddress();
  ASSERT_TRUE(serverSide);
  EXPECT_EQ(serverSide->Port, k.listener->Port());

  // Empty parts are skipped and the rest arrives in order.
  const Bytes a = ToBytes("prefixe"), b = ToBytes(""), c = Bytes(300000, 0x5A);
  const ByteView parts[] = {a, b, c};
  // The writer needs its own thread: the 300007 bytes (7 of prefix, none from the empty part,
  // 300000 of filler) may exceed the socket buffers, and the write would then wait for the read
  // below.
  auto writer =
      std::async(std::launch::async, [&] { return k.client->WriteAllv(Background(), parts); });
  Bytes got(a.size() + c.size());
  ASSERT_FALSE(k.server->ReadFull(Background(), got));
  // Waits for the writer too, so the client is no longer in use when it is closed further down.
  ASSERT_FALSE(writer.get());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), got.begin() + static_cast<long>(a.size())));

  // The peer's close reads as the end of the stream.
  ASSERT_FALSE(k.client->Close());
  Bytes one(1);
  EXPECT_TRUE(Is(k.server->ReadFull(Background(), one), ErrEOF));
}

// Each TEST_P above runs once per literal, so the machine needs ::1 on its loopback interface as
// well.
INSTANTIATE_TEST_SUITE_P(Families, TcpLinkTest, ::testing::Values("127.0.0.1", "::1"));

// Reads a connection's descriptor through a subclass, to check its options.
struct Inspect : TcpConn {
  static int Of(const TcpConn& c) { return static_cast<const Inspect&>(c).fd(); }
};

TEST(TcpConn, BothEndsRunWithoutDelay) {
  Linked k = link("127.0.0.1");
  ASSERT_TRUE(k.server);
  EXPECT_NE(noDelay(Inspect::Of(*k.client)), 0);
  EXPECT_NE(noDelay(Inspect::Of(*k.server)), 0);
}

TEST(DialTcp, FromAChosenLocalPort) {
  // A port free a moment ago: bound to 0, read back, released.
  auto probe = TcpListener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(probe);
  const uint16_t port = (*probe)->Port();
  ASSERT_FALSE((*probe)->Close());

  Linked k = link("127.0.0.1", port);
  ASSERT_TRUE(k.server);
  auto peer = k.server->PeerAddress();
  ASSERT_TRUE(peer);
  // The server sees the port that the client bound before connecting, not one picked by the
  // system.
  EXPECT_EQ(peer->Port, port);
}

// The two calls fail at different stages. The first reaches the kernel, with the port's listener
// already closed; the second stops at parsing, because "localhost" is a name, whatever the port.
TEST(DialTcp, RefusedAndNonLiteral) {
  auto probe = TcpListener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(probe);
  const uint16_t port = (*probe)->Port();
  ASSERT_FALSE((*probe)->Close());
  EXPECT_FALSE(DialTcp(Background(), {"127.0.0.1", port}));
  auto named = DialTcp(Background(), {"localhost", port});
  ASSERT_FALSE(named);
  EXPECT_TRUE(Is(named.error(), ErrUnreadableTcpAddress));
}

TEST(TcpListener, ShutdownWakesAcceptAndCloseRefusesMore) {
  auto l = TcpListener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(l);
  auto result = std::async(std::launch::async, [&] { return (*l)->Accept(Background()); });
  // A timeout is the wanted result: Accept has not returned by itself, so what ends it is the
  // Shutdown below.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  (*l)->Shutdown();
  // Accept has returned once this has, which Close requires.
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosedSocket));
  ASSERT_FALSE((*l)->Close());
  // A second Close must succeed, since the destructor calls it again after an explicit one.
  ASSERT_FALSE((*l)->Close());
  EXPECT_TRUE(Is((*l)->Accept(Background()).error(), ErrClosedSocket));
}

TEST(TcpListener, CancelWakesAccept) {
  auto l = TcpListener::Listen({"::1", 0});
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithCancel(Background());
  // The lambda holds its own copy of the context, which cancel still ends.
  auto result = std::async(std::launch::async, [&, c = ctx] { return (*l)->Accept(c); });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(TcpConn, ShutdownWakesABlockedRead) {
  Linked k = link("127.0.0.1");
  ASSERT_TRUE(k.server);
  auto result = std::async(std::launch::async, [&] {
    Bytes buf(4);
    return k.server->ReadFull(Background(), buf);
  });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  k.server->Shutdown();
  // Shutting down this end's own connection reads as the end of the stream, just as the peer's
  // close does.
  EXPECT_TRUE(Is(result.get(), ErrEOF));
}

// Zero stands for no pause yet and starts at 5 ms. Doubling 640 ms would give 1280 ms, which the
// cap brings to 1 s, where it stays.
TEST(NextAcceptPause, DoublesFromFiveMillisecondsToOneSecond) {
  EXPECT_EQ(NextAcceptPause(Duration::zero()), 5ms);
  EXPECT_EQ(NextAcceptPause(5ms), 10ms);
  EXPECT_EQ(NextAcceptPause(640ms), 1s);
  EXPECT_EQ(NextAcceptPause(1s), 1s);
}

}  // namespace
}  // namespace velmorfs::base
