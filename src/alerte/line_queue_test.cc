/*
 * Exercises the queue over a real pipe, reading at one end what the writer task puts in at the
 * other. Several tests load the queue before Demarrer, which makes the split between queue, slot
 * and overflow list exact. Most use a manual clock, so the periodic look at held lines comes only
 * when a test advances the time.
 */
#include "alerte/line_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testing/threads_asleep.h"

namespace velmorfs::alerte {
namespace {

using std::chrono::seconds;

// Owns both pipe ends. As a fixture member it outlives the LineQueue local to each test, so the
// descriptor stays open until the writer has been joined.
struct Tube {
  int r = -1;
  int w = -1;
  Tube() {
    int fds[2];
    if (::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Tube() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Reads whole lines until n have come or nothing came for 5 s.
std::vector<std::string> readLines(int fd, size_t n) {
  std::vector<std::string> lines;
  std::string buffer;
  // One read can bring several lines, so the result may exceed n; a surplus line then fails the
  // caller's comparison instead of vanishing. A block that ends inside a line leaves its tail in
  // buffer for the next read.
  while (lines.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char block[4096];
    const ssize_t k = ::read(fd, block, sizeof block);
    if (k <= 0) break;
    buffer.append(block, static_cast<size_t>(k));
    for (size_t pos; (pos = buffer.find('\n')) != std::string::npos;) {
      lines.push_back(buffer.substr(0, pos));
      buffer.erase(0, pos + 1);
    }
  }
  EXPECT_EQ(buffer, "") << "a line came in pieces";
  return lines;
}

// What is left in the pipe, without waiting.
std::string rest(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Non-blocking mode makes read return -1 on an empty pipe; otherwise it would wait, since the
  // Tube still holds the write end open.
  std::string s;
  char block[4096];
  for (ssize_t k; (k = ::read(fd, block, sizeof block)) > 0;)
    s.append(block, static_cast<size_t>(k));
  return s;
}

std::string notice(int i) {
  return fmt::format("velmorfsd: avis quota motif=test cause=n nombre={} le=0", i);
}

Evenement event(std::string_view nature, int64_t since) {
  Evenement e;
  e.Nature = std::string(nature);
  e.Niveau = Niveau::Simple;
  e.Origine = Origine::ThisDevice;
  e.Depuis = base::TimePoint(seconds(since));
  return e;
}

class LineQueueTest : public ::testing::Test {
 protected:
  Tube tube;
  base::ManualClock clock;
};

TEST_F(LineQueueTest, FullQueueSendsNoticesToTheOverflowList) {
  LineQueue f(tube.w, clock);
  // The writer is not running yet: 64 fill the queue, 64 wait, one is lost.
  for (int i = 1; i <= 129; ++i) f.Notice(notice(i));
  // The returned error tests true on failure, so false means that the writer started.
  ASSERT_FALSE(f.Demarrer());
  const auto lines = readLines(tube.r, 128);
  // Joining the writer first ensures that nothing more can arrive while the rest of the pipe is
  // checked.
  f.Fermer();

  // The overflow list goes out right after the first queued line.
  std::vector<std::string> expected{notice(1)};
  // The first pass pops notice 1 and then swaps out 65 to 128; only later passes reach 2 to 64.
  // Notice 129 found both places full.
  for (int i = 65; i <= 128; ++i) expected.push_back(notice(i));
  for (int i = 2; i <= 64; ++i) expected.push_back(notice(i));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(rest(tube.r), "");
}

TEST_F(LineQueueTest, FullQueueKeepsOnlyTheLatestEndOfAlert) {
  LineQueue f(tube.w, clock);
  for (int i = 1; i <= 64; ++i) f.Notice(notice(i));
  // The queue is already full, so 100 enters the slot and 200 replaces it; the opening and the
  // update are dropped. That leaves 64 + 1 = 65 lines.
  f.Alert(event(kEnd, 100));
  f.Alert(event(kOpen, 150));
  f.Alert(event(kEnd, 200));
  f.Alert(event(kMaj, 250));
  ASSERT_FALSE(f.Demarrer());
  const auto lines = readLines(tube.r, 65);
  f.Fermer();

  std::vector<std::string> expected{notice(1), "velmorfsd: alerte fin origine=poste depuis=200"};
  for (int i = 2; i <= 64; ++i) expected.push_back(notice(i));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(rest(tube.r), "");
}

TEST_F(LineQueueTest, QueuedLinesComeOutInOrder) {
  LineQueue f(tube.w, clock);
  ASSERT_FALSE(f.Demarrer());
  f.Notice(notice(1));
  f.Alert(event(kOpen, 10));
  f.Notice(notice(2));
  f.Alert(event(kEnd, 10));
  EXPECT_EQ(readLines(tube.r, 4),
            (std::vector<std::string>{
                notice(1),
                "velmorfsd: alerte ouverte niveau=simple origine=poste depuis=10 reecrits=0 "
                "supprimes=0 renommes=0 extensions=0 illisibles=0",
                notice(2), "velmorfsd: alerte fin origine=poste depuis=10"}));
}

TEST_F(LineQueueTest, HeldLinesGoOutOnTheTick) {
  // With no room in the queue, only the writer's tick takes what is held.
  LineQueue f(tube.w, clock, 0, 4);
  ASSERT_FALSE(f.Demarrer());
  // The writer must already be waiting on the clock: if time advanced first, its period would
  // start afterwards and the tick would never come.
  ASSERT_TRUE(clock.WaitForPending(1));
  f.Notice(notice(1));
  f.Alert(event(kEnd, 7));
  f.Alert(event(kOpen, 8));
  clock.Advance(kWriterPeriod);
  EXPECT_EQ(readLines(tube.r, 2),
            (std::vector<std::string>{"velmorfsd: alerte fin origine=poste depuis=7", notice(1)}));
}

TEST_F(LineQueueTest, ConcurrentProducersLoseNothingWithinTheQueue) {
  // The 4 × 16 = 64 lines equal the default capacity, so none reaches the overflow list even if
  // the writer has taken nothing yet.
  LineQueue f(tube.w);
  ASSERT_FALSE(f.Demarrer());
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&f, p] {
      for (int i = 0; i < 16; ++i) f.Notice(notice(p * 100 + i));
    });
  }
  // Destroying the jthreads joins them, so all the lines are submitted before reading starts.
  producers.clear();
  const auto lines = readLines(tube.r, 64);
  ASSERT_EQ(lines.size(), 64u);
  // Each producer's lines in its own order.
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    std::vector<std::string> own, expected;
    for (const auto& l : lines) {
      for (int i = 0; i < 16; ++i) {
        if (l == notice(p * 100 + i)) own.push_back(l);
      }
    }
    // Steps of 100 keep the producers' numbers apart: 0 to 15, 100 to 115, and so on.
    for (int i = 0; i < 16; ++i) expected.push_back(notice(p * 100 + i));
    EXPECT_EQ(own, expected);
  }
}

TEST_F(LineQueueTest, CloseDoesNotWaitForAnOutputNobodyReads) {
  // Fill the pipe so that the next write would block.
  ::fcntl(tube.w, F_SETFL, ::fcntl(tube.w, F_GETFL) | O_NONBLOCK);
  const std::string full(4096, 'x');
  while (::write(tube.w, full.data(), full.size()) > 0) {
  }
  // Single bytes take up the room too small for a whole block.
  while (::write(tube.w, "x", 1) > 0) {
  }
  ::fcntl(tube.w, F_SETFL, ::fcntl(tube.w, F_GETFL) & ~O_NONBLOCK);

  LineQueue f(tube.w, clock);
  ASSERT_FALSE(f.Demarrer());
  for (int i = 1; i <= 3; ++i) f.Notice(notice(i));
  // The writer has reached the full pipe.
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  // The output is still full, so only the wake pipe can end the writer's poll; without it this
  // call would hang.
  f.Fermer();
  // Nothing but the filler: no piece of a line went out.
  EXPECT_EQ(rest(tube.r).find_first_not_of('x'), std::string::npos);
}

}  // namespace
}  // namespace velmorfs::alerte
