/*
 * Runs Unix-domain stream sockets through listening, dialling, reading, waking and closing, either
 * over a socket file in a temporary directory or over a connected pair. Tests of blocked calls
 * start the call on another thread, see that it is still waiting after a short real-time wait,
 * then cancel, signal, advance the clock or shut down and collect the result. An error object
 * converts to true when it holds a failure while a Result converts to true on success, so
 * ASSERT_FALSE around WriteAll, ReadFull or Close means that the call succeeded.
 */
#include "base/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/clock.h"

namespace velmorfs::base {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh directory, so fixed names such as "s.sock" cannot collide between tests
// or between runs in parallel.
class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; dir_ is set from the
    // changed text.
    char tmpl[] = "/tmp/velmorfs-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Takes along any socket file a test leaves behind, so tests need not close their listeners.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(UnixSocketTest, ListenGivesModeAndCloseRemovesFile) {
  const std::string p = path("s.sock");
  auto l = UnixListener::Listen(p, 0600);
  ASSERT_TRUE(l) << l.error().Text();
  // The keyword struct is needed here, since stat is also the name of a function.
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file-type bits that st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second listener on the same path is refused: the file exists.
  EXPECT_FALSE(UnixListener::Listen(p, 0600));

  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(std::filesystem::exists(p));
  // Close leaves the listener object usable: a later Accept reports the closed socket instead of
  // blocking.
  EXPECT_TRUE(Is((*l)->Accept(Background()).error(), ErrClosedSocket));
}

TEST_F(UnixSocketTest, CloseLeavesAFileThatReplacedOurs) {
  const std::string p = path("s.sock");
  auto l = UnixListener::Listen(p, 0600);
  ASSERT_TRUE(l);
  // Removes only the name. The first listener keeps its socket, and the path becomes free for the
  // second Listen, which would otherwise be refused.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  auto other = UnixListener::Listen(p, 0600);
  ASSERT_TRUE(other);
  // The first listener must see that the file now at its path is not the one it made; removing by
  // name alone would cut off the second listener.
  EXPECT_FALSE((*l)->Close());
  EXPECT_TRUE(std::filesystem::exists(p));
}

TEST_F(UnixSocketTest, DialAcceptExchangeAndPeer) {
  auto l = UnixListener::Listen(path("s.sock"), 0600);
  ASSERT_TRUE(l);
  // Dialling before accepting works on one thread, because the kernel completes the connection
  // into the listener's queue.
  auto c = DialUnix(Background(), path("s.sock"));
  ASSERT_TRUE(c) << c.error().Text();
  auto s = (*l)->Accept(Background());
  ASSERT_TRUE(s) << s.error().Text();

  auto peer = (*s)->Peer();
  ASSERT_TRUE(peer);
  // Both ends live in this process, so the peer's identity is our own.
  EXPECT_EQ(peer->UID, ::getuid());
  EXPECT_EQ(peer->PID, ::getpid());

  const Bytes msg = ToBytes("bonjour");
  ASSERT_FALSE((*c)->WriteAll(Background(), msg));
  // ReadFull waits until its buffer is full, so the size of the buffer sets how much is read: 7
  // bytes here.
  Bytes got(msg.size());
  ASSERT_FALSE((*s)->ReadFull(Background(), got));
  EXPECT_EQ(got, msg);
}

TEST_F(UnixSocketTest, DialMissingSocketFails) {
  auto c = DialUnix(Background(), path("absent.sock"));
  ASSERT_FALSE(c);
  // The error must name the path that could not be reached.
  EXPECT_NE(c.error().Text().find("absent.sock"), std::string::npos);
}

TEST(UnixConn, ReadFullTellsEndFromShortEnd) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  auto& [a, b] = *p;
  ASSERT_FALSE(a->WriteAll(Background(), ToBytes("abc")));
  // Bytes written before the close stay readable at the other end, followed by the end of the
  // stream.
  ASSERT_FALSE(a->Close());
  Bytes buf(5);
  // Three of the five bytes arrive before the end, which is an unexpected end. The next call gets
  // none at all, which is the plain end.
  EXPECT_TRUE(Is(b->ReadFull(Background(), buf), ErrUnexpectedEOF));
  EXPECT_TRUE(Is(b->ReadFull(Background(), buf), ErrEOF));
  // Read, unlike ReadFull, reports the end as a success with a count of 0.
  auto n = b->Read(Background(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(UnixConn, WriteToGonePeerFailsWithoutSignal) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->second->Close());
  // Writing to a closed peer raises SIGPIPE by default, which would kill the test process; the
  // call must return an error instead.
  EXPECT_TRUE(p->first->WriteAll(Background(), Bytes(10, 1)));
}

TEST(UnixConn, CancelWakesBlockedRead) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithCancel(Background());
  auto result = std::async(std::launch::async, [&, c = ctx] {
    Bytes buf(4);
    return p->second->ReadFull(c, buf);
  });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(Is(result.get(), ErrCanceled));
  // Shut down for good: the other end sees the end of the stream.
  Bytes one(1);
  // Cancelling a read that is already blocked ends the connection for both sides, unlike a wake-up
  // in ReadOrWake, after which it still works.
  EXPECT_TRUE(Is(p->first->ReadFull(Background(), one), ErrEOF));
}

TEST(UnixConn, DeadlineOnManualClockWakesBlockedRead) {
  ManualClock clock;
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  // The deadline follows the manual clock, so five seconds pass without real waiting.
  auto [ctx, cancel] = WithTimeout(Background(clock), 5s);
  auto result = std::async(std::launch::async, [&, c = ctx] {
    Bytes buf(4);
    return p->second->ReadFull(c, buf);
  });
  // One nanosecond short of the deadline the read must still be blocked; the 50 ms below are real
  // time.
  clock.Advance(5s - 1ns);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  // Brings the clock to exactly 5 s, which already counts as past the deadline.
  clock.Advance(1ns);
  EXPECT_TRUE(Is(result.get(), ErrDeadlineExceeded));
}

// A wake-up or a limit ends the wait without touching the connection: the
// bytes that come later are read whole, and the end of the stream still
// reads as 0.
TEST(UnixConn, ReadOrWakeGivesWayWithoutSpoilingTheConnection) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  auto wake = WakePipe::New();
  ASSERT_TRUE(wake) << wake.error().Text();
  Bytes buf(8);

  auto woken =
      std::async(std::launch::async, [&] { return p->second->ReadOrWake(buf, (*wake)->Fd()); });
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  (*wake)->Signal();
  auto w = woken.get();
  ASSERT_TRUE(w) << w.error().Text();
  // A success holding an empty optional means woken or out of time; a held 0 would mean the end of
  // the stream.
  EXPECT_FALSE(w->has_value());

  (*wake)->Drain();
  // The pipe was drained first, or the earlier signal would end this wait at once and the 20 ms
  // limit would go untested.
  auto timedOut = p->second->ReadOrWake(buf, (*wake)->Fd(), 20ms);
  ASSERT_TRUE(timedOut) << timedOut.error().Text();
  EXPECT_FALSE(timedOut->has_value());

  // Bytes already there win over a pending wake-up.
  ASSERT_FALSE(p->first->WriteAll(Background(), ToBytes("abc")));
  (*wake)->Signal();
  auto got = p->second->ReadOrWake(buf, (*wake)->Fd());
  ASSERT_TRUE(got && got->has_value());
  // The first star unwraps the Result, the second the optional, giving the count 3.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got)), ToBytes("abc"));

  (*wake)->Drain();
  p->first->Shutdown();
  // The limit makes a missed end show up as an empty optional rather than a hang.
  auto end = p->second->ReadOrWake(buf, (*wake)->Fd(), 1s);
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 0u);
}

// A read that polls before it sleeps still takes bytes that come at once,
// bytes that come only after its budget, and the end of the stream, alone
// or beside a wake-up pipe.
TEST(UnixConn, ReadsThatPollFirstMissNothing) {
  struct Case {
    const char* name;
    bool withWake;
  };
  for (const Case& c : {Case{"Read", false}, Case{"ReadOrWake", true}}) {
    SCOPED_TRACE(c.name);
    auto p = UnixConn::Pair();
    ASSERT_TRUE(p);
    auto wake = WakePipe::New();
    ASSERT_TRUE(wake);
    auto& [a, b] = *p;
    // Shared by the three reads of a case, so what one read learns about polling carries over to
    // the next.
    ReadSpin spin;
    Bytes buf(8);
    // Brings both kinds of read to one shape: a count, with 0 for the end. Being woken or running
    // out of time becomes an error, as neither is expected here.
    const auto read = [&]() -> Result<size_t> {
      if (!c.withWake) return b->Read(Background(), buf, &spin);
      auto n = b->ReadOrWake(buf, (*wake)->Fd(), 5s, &spin);
      if (!n) return Fail(n.error());
      if (!*n) return Fail(NewError("woken or out of time"));
      return **n;
    };

    ASSERT_FALSE(a->WriteAll(Background(), ToBytes("ab")));
    auto now = read();
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), ToBytes("ab"));

    // Until get() returns, the other thread owns buf and spin, so this thread only writes to the
    // far end meanwhile.
    auto late = std::async(std::launch::async, [&] { return read(); });
    EXPECT_EQ(late.wait_for(20ms), std::future_status::timeout);
    ASSERT_FALSE(a->WriteAll(Background(), ToBytes("cde")));
    auto got = late.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, 3u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), ToBytes("cde"));

    a->Shutdown();
    auto end = read();
    ASSERT_TRUE(end) << end.error().Text();
    EXPECT_EQ(*end, 0u);
  }
}

// A poll in vain rests the polling for the next read, which sleeps at once;
// polling comes back after it.
TEST(UnixConn, APollInVainRestsThePolling) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  auto wake = WakePipe::New();
  ASSERT_TRUE(wake);
  ReadSpin spin;
  Bytes buf(8);
  auto none = p->second->ReadOrWake(buf, (*wake)->Fd(), 20ms, &spin);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  // The fruitless poll was recorded in spin, and a zero budget tells the next read to sleep at
  // once.
  EXPECT_EQ(spin.Budget(), Duration::zero());
  ASSERT_FALSE(p->first->WriteAll(Background(), ToBytes("f")));
  auto got = p->second->Read(Background(), buf, &spin);
  ASSERT_TRUE(got && *got == 1);
  // This read rested instead of polling. The rest after a first miss lasts one read, so the full
  // budget is back.
  EXPECT_EQ(spin.Budget(), ReadSpin::kLimit);
}

// After each poll in vain the reads rest longer before polling again, up to
// a limit; a poll that finds bytes brings the rests back to one read.
TEST(ReadSpin, RestsLongerAfterEachPollInVainUpToALimit) {
  ReadSpin spin;
  // The reads that sleep at once after a poll in vain, until one polls.
  const auto rest = [&] {
    EXPECT_EQ(spin.Budget(), ReadSpin::kLimit);
    spin.Missed();
    unsigned n = 0;
    // The bound on n stops the loop if the budget never returns; the count then exceeds
    // kLongestRest and the comparison fails.
    for (; spin.Budget() == Duration::zero() && n <= 2 * ReadSpin::kLongestRest; ++n) spin.Rested();
    return n;
  };
  // The rest doubles with each miss, and the repeated 64 shows that it stops growing there.
  for (unsigned want : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 64u}) EXPECT_EQ(rest(), want);
  // Without this reset the next rest would be 64 reads again, not 1.
  spin.Found();
  EXPECT_EQ(rest(), 1u);
}

TEST(UnixConn, DoneContextFailsBeforeAnyIO) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(p->first->WriteAll(ctx, ToBytes("x")), ErrCanceled));
  // Nothing was written and the connection still works.
  ASSERT_FALSE(p->first->WriteAll(Background(), ToBytes("y")));
  Bytes got(1);
  ASSERT_FALSE(p->second->ReadFull(Background(), got));
  // Had "x" gone out despite the cancelled context, this one-byte read would have returned it
  // instead of "y".
  EXPECT_EQ(got, ToBytes("y"));
}

TEST(UnixConn, ShutdownFromAnotherThreadWakesRead) {
  auto p = UnixConn::Pair();
  ASSERT_TRUE(p);
  auto result = std::async(std::launch::async, [&] {
    Bytes buf(4);
    return p->second->ReadFull(Background(), buf);
  });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  // Shuts down the same end that is blocked in the read, not its peer.
  p->second->Shutdown();
  EXPECT_TRUE(Is(result.get(), ErrEOF));
  ASSERT_FALSE(p->second->Close());
  Bytes buf(1);
  // After Shutdown a read sees the end of the stream; only after Close does it report a closed
  // socket.
  EXPECT_TRUE(Is(p->second->ReadFull(Background(), buf), ErrClosedSocket));
}

TEST_F(UnixSocketTest, CancelAndShutdownWakeAccept) {
  auto l = UnixListener::Listen(path("s.sock"), 0600);
  ASSERT_TRUE(l);
  {
    auto [ctx, cancel] = WithCancel(Background());
    auto result = std::async(std::launch::async, [&, c = ctx] { return (*l)->Accept(c); });
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    cancel();
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
  // A fresh listener, so this half does not depend on what cancelling did to the first one.
  auto l2 = UnixListener::Listen(path("t.sock"), 0600);
  ASSERT_TRUE(l2);
  auto result = std::async(std::launch::async, [&] { return (*l2)->Accept(Background()); });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  (*l2)->Shutdown();
  auto r = result.get();
  ASSERT_FALSE(r);
  // A listener that is shut down reports a closed socket, where a connection would report the end
  // of its stream.
  EXPECT_TRUE(Is(r.error(), ErrClosedSocket));
}

}  // namespace
}  // namespace velmorfs::base
