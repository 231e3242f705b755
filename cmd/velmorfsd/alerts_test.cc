/*
 * Checks that the observer sorts what the volume tells it: local changes and other devices'
 * signals open episodes in the detector, notices go to the sink. The tests call the observer
 * directly under a manual clock and compare the event lines. The last test wires everything with
 * brancherDetecteur and reads the result from a pipe.
 */
#include "velmorfsd/alerts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;

class ObservateurLocalTest : public ::testing::Test {
 protected:
  ObservateurLocalTest()
      : detector_(alerte::kDaemonThresholds, &clock_,
                  [this](const alerte::Evenement& e) { events_.push_back(e.Ligne()); }),
        obs_(detector_, [this](std::string l) { notice_.push_back(std::move(l)); }) {}

  int64_t now() const { return base::UnixSeconds(clock_.Now()); }

  // The declaration order matters: detector_ is built with the address of clock_, and obs_ with a
  // reference to detector_.
  base::ManualClock clock_;
  std::vector<std::string> events_;
  std::vector<std::string> notice_;
  alerte::Detecteur detector_;
  ObservateurLocal obs_;
};

// 50 distinct nodes touched the same way open an episode of this device.
TEST_F(ObservateurLocalTest, ThisDevicesChangesReachTheDetector) {
  struct Case {
    const char* name;
    std::function<void(ObservateurLocal&, uint64_t)> change;
    const char* counts;
  };
  const base::TimePoint old = clock_.Now() - 24h;
  // Each case feeds a single counter. The rewrites carry plain text and the renames keep the
  // ".txt" ending, so the extension and unreadable counters stay at 0 in the expected line.
  const Case cases[] = {
      {"rewrites",
       [old](ObservateurLocal& o, uint64_t id) {
         o.Reecrit(id, old, base::ToBytes("du texte ordinaire"));
       },
       "reecrits=50 supprimes=0 renommes=0"},
      {"deletions",
       [](ObservateurLocal& o, uint64_t id) { o.Supprime(id, "f" + std::to_string(id) + ".txt"); },
       "reecrits=0 supprimes=50 renommes=0"},
      {"renames",
       [](ObservateurLocal& o, uint64_t id) {
         o.Renomme(id, "a" + std::to_string(id) + ".txt", "b" + std::to_string(id) + ".txt");
       },
       "reecrits=0 supprimes=0 renommes=50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    clock_.Advance(1h);  // the previous case's window is long gone
    // A new detector for each case, so changes counted in one cannot help open an episode in the
    // next. The observer needs no sink, as no notice is sent.
    alerte::Detecteur d(alerte::kDaemonThresholds, &clock_,
                        [this](const alerte::Evenement& e) { events_.push_back(e.Ligne()); });
    ObservateurLocal o(d, nullptr);
    // Nodes 100 to 148 make 49, one short of the threshold. Node 149 is the fiftieth and must open
    // exactly one episode.
    for (uint64_t id = 100; id < 149; ++id) c.change(o, id);
    EXPECT_TRUE(events_.empty());
    c.change(o, 149);
    ASSERT_EQ(events_.size(), 1u);
    // The manual clock stands still during the changes, so the episode starts at now().
    EXPECT_EQ(events_[0], "velmorfsd: alerte ouverte niveau=simple origine=poste depuis=" +
                              std::to_string(now()) + " " + c.counts +
                              " extensions=0 illisibles=0");
  }
}

// The 50 deletions, nodes 10 to 59, are dated 10 s back. The episode must start at that time and
// not at the clock's, and name another device as origin.
TEST_F(ObservateurLocalTest, OtherDevicesSignalsAtTheirOwnTime) {
  const base::TimePoint le = clock_.Now() - 10s;
  std::vector<volume::SignalDistant> signals;
  for (uint64_t id = 10; id < 60; ++id) {
    volume::SignalDistant s;
    s.Genre = volume::GenreSupprime;
    s.Le = le;
    s.NodeID = id;
    s.Ancien = "x";
    signals.push_back(s);
  }
  obs_.Distants(signals);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "velmorfsd: alerte ouverte niveau=simple origine=autre-poste depuis=" +
                            std::to_string(base::UnixSeconds(le)) +
                            " reecrits=0 supprimes=50 renommes=0 extensions=0 illisibles=0");
}

// 70 signals are more than the 50 that open an episode, so silence shows that the unknown kind is
// skipped and not merely counted too low. A single GenreMassif signal then suffices alone.
TEST_F(ObservateurLocalTest, UnknownKindsAreSkippedAndAMassChangeCounts) {
  std::vector<volume::SignalDistant> signals;
  for (uint64_t id = 10; id < 80; ++id) {
    volume::SignalDistant s;
    s.Genre = static_cast<volume::GenreDistant>(7);
    s.Le = clock_.Now();
    s.NodeID = id;
    signals.push_back(s);
  }
  obs_.Distants(signals);
  EXPECT_TRUE(events_.empty());

  volume::SignalDistant bulk;
  bulk.Genre = volume::GenreMassif;
  bulk.Le = clock_.Now();
  obs_.Distants({bulk});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(
      events_[0].starts_with("velmorfsd: alerte ouverte niveau=simple "
                             "origine=autre-poste"))
      << events_[0];
}

TEST_F(ObservateurLocalTest, NoticesGoToTheSinkAsTheirLines) {
  const base::TimePoint le = clock_.Now();
  const volume::AvisConflit conflict{.Cas = "contenu", .Nombre = 2, .Le = le};
  const volume::AvisQuota quota{.Motif = "plein", .Cause = "ecriture", .Nombre = 3, .Le = le};
  const volume::AvisLectureSeule ls{.Motif = std::string(volume::kReasonUnreadableJournal),
                                    .Le = le};
  obs_.Conflit(conflict);
  obs_.Quota(quota);
  obs_.LectureSeule(ls);
  // The sink receives each notice's own line unchanged and in call order. The detector sees none
  // of them, so no event follows.
  EXPECT_EQ(notice_, (std::vector<std::string>{conflict.Ligne(), quota.Ligne(), ls.Ligne()}));
  EXPECT_TRUE(events_.empty());

  // Without a sink, notices are dropped.
  ObservateurLocal silent(detector_, nullptr);
  silent.Conflit(conflict);
  EXPECT_EQ(notice_.size(), 3u);
}

// Reads from fd until `n` newlines have come or a second has passed.
std::string readLines(int fd, size_t n) {
  std::string out;
  const auto limit = std::chrono::steady_clock::now() + 2s;
  // Newlines are counted over everything received so far, since one read may bring half a line or
  // several.
  while (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) < n &&
         std::chrono::steady_clock::now() < limit) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Waits in slices of at most 100 ms, so the time limit is looked at again even when nothing
    // arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  // After the limit or the end of the stream, what has come so far is returned, and the caller's
  // comparison shows it.
  return out;
}

TEST(BrancherDetecteurTest, WiresTheSinksToTheOutputAndIgnoresSigpipe) {
  int tube[2];
  ASSERT_EQ(::pipe2(tube, O_CLOEXEC), 0);
  auto v = volume::Volume::build(volume::Config{});
  {
    // The inner scope ends the queue and its writer while the pipe is still open.
    auto plugged = brancherDetecteur(*v, tube[1]);
    ASSERT_TRUE(plugged.has_value()) << plugged.error().Text();
    // The callbacks must still work after this move: they point to the queue itself, which does
    // not change place.
    Alerts a = std::move(*plugged);
    ASSERT_NE(a.lines, nullptr);
    ASSERT_NE(a.detector, nullptr);
    a.avis("velmorfsd: avis quota motif=m cause=c nombre=1 le=2");
    // The detector's events reach the same output.
    a.detector->Massif(alerte::Origine::ThisDevice, alerte::kWithoutInstant);
    const std::string readBack = readLines(tube[0], 2);
    EXPECT_TRUE(
        readBack.starts_with("velmorfsd: avis quota motif=m cause=c nombre=1 le=2\n"
                             "velmorfsd: alerte ouverte niveau=simple origine=poste "))
        << readBack;
    // The observer refers to the detector that goes with `a` at the end of this scope, so it is
    // taken off the volume, which lives on, first.
    v->Observer(nullptr);
  }
  struct sigaction sa {};
  // With no new action given, sigaction only reads the current one. SIGPIPE stays ignored for the
  // whole process even after Alerts is gone.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  ::close(tube[0]);
  ::close(tube[1]);
}

}  // namespace
}  // namespace velmorfs::velmorfsd
