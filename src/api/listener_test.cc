/*
 * Runs the listener on Unix sockets in a temporary folder and checks file modes, listen failures,
 * the check of the peer's user and the ways an accept ends. Clients dial from the same process, so
 * the peer's credentials are the test's own, and a foreign user is imitated by changing the
 * expected owner id. Shortages are imitated by a test peer that replaces the accept function, and
 * a manual clock steps through the pauses. Accepts that must block run in std::async while the
 * test thread moves the clock, cancels or closes.
 */
#include "api/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "api/errors.h"
#include "base/clock.h"
#include "base/unix_socket.h"
#include "testing/api/test_server.h"

namespace velmorfs::api {
namespace {

using namespace std::chrono_literals;
using base::Background;
using testing::TempDir;

HandlerFactory nullFactory() {
  return testutil::FactoryOf([](const base::Context&, const Frame&) { return Answer{}; });
}

// lstat looks at the path itself, so a symbolic link there would not pass for the socket or folder
// it names.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class ListenerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Listener> listen(const std::string& path, ListenerOptions options = {}) {
    auto ln = Listener::Listen(path, nullFactory(), options);
    EXPECT_TRUE(ln.has_value()) << ln.error().Text();
    return ln ? std::move(*ln) : nullptr;
  }

  TempDir dir_;
};

TEST_F(ListenerTest, CreatesPrivateFoldersAndSocket) {
  const std::string path = dir_.Path() + "/a/b/s.sock";
  auto ln = listen(path);
  ASSERT_TRUE(ln);
  EXPECT_EQ(ln->Path(), path);
  EXPECT_EQ(modeOf(dir_.Path() + "/a") & 07777, 0700u);
  EXPECT_EQ(modeOf(dir_.Path() + "/a/b") & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  EXPECT_FALSE(ln->Close());
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket file left behind";
}

TEST_F(ListenerTest, ExistingFolderKeepsItsModeAndStaleFileIsReplaced) {
  const std::string folder = dir_.Path() + "/run";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The umask can cut down the mode given to mkdir, so chmod sets 0755 exactly whatever the
  // environment.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const std::string path = folder + "/s.sock";
  std::ofstream(path) << "reste d une execution precedente";
  auto ln = listen(path);
  ASSERT_TRUE(ln);
  EXPECT_EQ(modeOf(folder) & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  // The dial can complete before Accept is called, because the connection waits in the listen
  // backlog; one thread is enough.
  auto c = base::DialUnix(Background(), path);
  ASSERT_TRUE(c) << c.error().Text();
  auto s = ln->Accept(Background());
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_F(ListenerTest, ListenFailures) {
  const std::string file = dir_.Path() + "/fichier";
  std::ofstream(file) << "x";
  const std::string full = dir_.Path() + "/plein";
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  std::ofstream(full + "/dedans") << "x";
  struct Case {
    const char* name;
    std::string path;
    base::Error want;
  };
  // One case for each step of listening: making the folders meets a regular file, unlink cannot
  // remove a directory, and a name of 120 characters goes beyond what a Unix socket address holds
  // (108 bytes on Linux).
  const Case cases[] = {
      {"dossier parent qui est un fichier", file + "/s.sock", ErrSocketDirectory},
      {"repertoire non vide a la place du socket", full, ErrSocketExists},
      {"chemin trop long", dir_.Path() + "/" + std::string(120, 'x'), ErrListen},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ln = Listener::Listen(tc.path, nullFactory());
    ASSERT_FALSE(ln);
    EXPECT_TRUE(base::Is(ln.error(), tc.want)) << ln.error().Text();
  }
}

TEST_F(ListenerTest, OwnerGetsASessionWithItsCredentials) {
  auto ln = listen(dir_.Path() + "/s.sock");
  ASSERT_TRUE(ln);
  EXPECT_EQ(ln->OwnerID(), ::getuid());
  auto c = base::DialUnix(Background(), ln->Path());
  ASSERT_TRUE(c);
  auto s = ln->Accept(Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Peer().UID, ::getuid());
  EXPECT_EQ((*s)->Peer().GID, ::getgid());
  EXPECT_EQ((*s)->Peer().PID, ::getpid());
}

TEST_F(ListenerTest, PeerOfAnotherUserIsRefusedAndListeningGoesOn) {
  // The client connects as the real user, so expecting any other id makes the listener refuse it.
  const uint32_t other = ::getuid() + 1;
  auto ln = listen(dir_.Path() + "/s.sock", {.OwnerID = other});
  ASSERT_TRUE(ln);
  // The second round shows that a refusal does not close the listener.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto c = base::DialUnix(Background(), ln->Path());
    ASSERT_TRUE(c) << c.error().Text();
    auto s = ln->Accept(Background());
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrRefusedConnection));
    EXPECT_EQ(s.error().Text(),
              fmt::format("api: connexion refusee, uid {} au lieu de {}", ::getuid(), other));
    // Closed on our side at once.
    std::array<uint8_t, 1> one{};
    EXPECT_TRUE(base::Is((*c)->ReadFull(Background(), one), base::ErrEOF));
  }
}

// Wraps ErrAcceptTransient, which acceptOne looks for with base::Is when it decides between
// pausing and returning.
base::Error passenger() {
  return base::Errorf("{}: {}", base::ErrAcceptTransient, "Too many open files");
}

}  // namespace

// Makes the listener's first accepts fail as the system would.
struct ListenerTestPeer {
  // Replaces acceptConn_ without a lock, so it must run before the Accept it is meant to affect.
  // The struct stands outside the unnamed namespace because Listener's friend declaration names
  // velmorfs::api::ListenerTestPeer. The queue is shared because std::function can copy the
  // lambda, and all copies must drain the same failures.
  static void FailFirst(Listener& ln, std::vector<base::Error> failures) {
    auto left = std::make_shared<std::deque<base::Error>>(failures.begin(), failures.end());
    ln.acceptConn_ =
        [real = ln.acceptConn_,
         left](const base::Context& ctx) -> base::Result<std::unique_ptr<base::UnixConn>> {
      if (!left->empty()) {
        base::Error err = left->front();
        left->pop_front();
        return base::Fail(err);
      }
      return real(ctx);
    };
  }
};

namespace {

TEST_F(ListenerTest, AcceptWaitsOutTransientFailuresWithGrowingPauses) {
  auto ln = listen(dir_.Path() + "/s.sock");
  ASSERT_TRUE(ln);
  ListenerTestPeer::FailFirst(*ln, {passenger(), passenger(), passenger()});
  // The client is already in the backlog, so the fourth accept can succeed as soon as the three
  // failures are used up.
  auto c = base::DialUnix(Background(), ln->Path());
  ASSERT_TRUE(c);
  base::ManualClock clock;
  const base::Context ctx = Background(clock);
  auto accepted = std::async(std::launch::async, [&] { return ln->Accept(ctx); });
  for (auto pause : {5ms, 10ms, 20ms}) {
    SCOPED_TRACE(pause.count());
    // The clock may move only once the accept thread is waiting on it; an earlier advance would
    // not count towards a pause that has not begun.
    ASSERT_TRUE(clock.WaitForPending(1));
    // One millisecond short of the pause, the wait must still be pending; the last millisecond
    // ends it. The three pauses add up to 35 ms of manual time.
    clock.Advance(pause - 1ms);
    EXPECT_EQ(clock.Pending(), 1u);
    EXPECT_EQ(accepted.wait_for(0ms), std::future_status::timeout);
    clock.Advance(1ms);
  }
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Peer().UID, ::getuid());
}

TEST_F(ListenerTest, OtherAcceptFailuresAreReturnedUnchanged) {
  auto ln = listen(dir_.Path() + "/s.sock");
  ASSERT_TRUE(ln);
  const base::Error other = base::NewError("socket: accept: Invalid argument");
  ListenerTestPeer::FailFirst(*ln, {other});
  auto s = ln->Accept(Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), other));
}

TEST_F(ListenerTest, PauseEndsWithShutdownOrCancel) {
  struct Case {
    const char* name;
    bool cancel;  // else Shutdown
    base::Error want;
  };
  const Case cases[] = {
      {"shutdown", false, base::ErrClosedSocket},
      {"annulation", true, base::ErrCanceled},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ln = listen(fmt::format("{}/{}.sock", dir_.Path(), n++));
    ASSERT_TRUE(ln);
    ListenerTestPeer::FailFirst(*ln, {passenger()});
    base::ManualClock clock;
    auto [ctx, cancel] = base::WithCancel(Background(clock));
    auto accepted = std::async(std::launch::async, [&, ctx = ctx] { return ln->Accept(ctx); });
    // Makes sure the accept is inside its pause when the cancel or the shutdown arrives.
    ASSERT_TRUE(clock.WaitForPending(1));
    if (tc.cancel) {
      cancel();
    } else {
      ln->Shutdown();
    }
    auto s = accepted.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), tc.want)) << s.error().Text();
    // Either way the listener accepts no more.
    EXPECT_TRUE(base::Is(ln->Accept(Background()).error(), base::ErrClosedSocket));
  }
}

TEST_F(ListenerTest, CancelOrCloseWakesAWaitingAccept) {
  {
    auto ln = listen(dir_.Path() + "/a.sock");
    ASSERT_TRUE(ln);
    auto [ctx, cancel] = base::WithCancel(Background());
    auto accepted = std::async(std::launch::async, [&, ctx = ctx] { return ln->Accept(ctx); });
    // Nobody has connected, so the accept should still be blocked; the timeout confirms it.
    EXPECT_EQ(accepted.wait_for(20ms), std::future_status::timeout);
    cancel();
    auto s = accepted.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().Text();
  }
  {
    auto ln = listen(dir_.Path() + "/b.sock");
    ASSERT_TRUE(ln);
    auto accepted = std::async(std::launch::async, [&] { return ln->Accept(Background()); });
    EXPECT_EQ(accepted.wait_for(20ms), std::future_status::timeout);
    // Close returns only after the running accept has been counted out, so the result fetched next
    // is not long in coming.
    EXPECT_FALSE(ln->Close());
    auto s = accepted.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::ErrClosedSocket)) << s.error().Text();
    EXPECT_TRUE(base::Is(ln->Accept(Background()).error(), base::ErrClosedSocket));
  }
}

}  // namespace
}  // namespace velmorfs::api
