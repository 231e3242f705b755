#include "alerte/detector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "alerte/random_bytes_test.h"
#include "base/bytes.h"
#include "base/clock.h"

namespace velmorfs::alerte {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class DetecteurTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  const base::TimePoint t0 = clock.Now();
  std::vector<Evenement> events;
  Detecteur d{kDaemonThresholds, &clock, [this](const Evenement& e) { events.push_back(e); }};

  // This device rewrote a node that has existed for long.
  void rewrite(uint64_t id, base::ByteView content = {}) {
    d.ReecritLe(Origine::ThisDevice, kWithoutInstant, id, kWithoutInstant, content);
  }
  void advance(base::Duration step) { clock.Advance(step); }
  // The maintenance loop's ticks, every 500 ms, until `jusqua`.
  void tickerJusqua(base::TimePoint jusqua) {
    while (clock.Now() < jusqua) {
      advance(milliseconds(500));
      d.Tick();
    }
  }
  // n existing nodes from `first` on, rewritten one a second; the clock
  // ends one second after the last.
  void burst(uint64_t first, int n) {
    for (int i = 0; i < n; ++i) {
      rewrite(first + static_cast<uint64_t>(i));
      advance(seconds(1));
    }
  }
  int64_t unixSeconds(base::TimePoint t) { return base::UnixSeconds(t); }
};

TEST_F(DetecteurTest, FiftiethRewriteOpensASimpleAlert) {
  burst(100, 49);
  d.Tick();
  EXPECT_TRUE(events.empty());
  rewrite(149);
  ASSERT_EQ(events.size(), 1u);
  const Evenement& e = events[0];
  EXPECT_EQ(e.Nature, kOpen);
  EXPECT_EQ(e.Niveau, Niveau::Simple);
  EXPECT_EQ(e.Origine, Origine::ThisDevice);
  EXPECT_EQ(e.Depuis, t0);
  EXPECT_EQ(
      e.Ligne(),
      fmt::format("velmorfsd: alerte ouverte niveau=simple origine=poste depuis={} reecrits=50 "
                  "supprimes=0 renommes=0 extensions=0 illisibles=0",
                  unixSeconds(t0)));
}

TEST_F(DetecteurTest, OneNodeRewrittenOftenCountsOnce) {
  for (int i = 0; i < 100; ++i) {
    rewrite(1);
    advance(seconds(1));
  }
  // Node 1 and 48 others: 49 distinct nodes.
  for (uint64_t id = 2; id <= 49; ++id) rewrite(id);
  d.Tick();
  EXPECT_TRUE(events.empty());
  rewrite(50);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Reecrits, 50);
  // The episode begins at node 1's latest occurrence still in the window.
  EXPECT_EQ(events[0].Depuis, t0 + seconds(99));
}

TEST_F(DetecteurTest, TenSuspiciousRenamesAreStrong) {
  for (uint64_t id = 1; id <= 9; ++id) {
    d.RenommeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("rapport{}.docx", id),
                fmt::format("rapport{}.docx.k8x", id));
  }
  EXPECT_TRUE(events.empty());
  d.RenommeLe(Origine::ThisDevice, kWithoutInstant, 10, "photo.jpg", "photo.qwe7");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Niveau, Niveau::Fort);
  EXPECT_EQ(events[0].Renommes, 10);
  EXPECT_EQ(events[0].Extensions, 10);
  EXPECT_EQ(events[0].Ligne(),
            fmt::format("velmorfsd: alerte ouverte niveau=fort origine=poste depuis={} "
                        "reecrits=0 supprimes=0 renommes=10 extensions=10 illisibles=0",
                        unixSeconds(t0)));
}

TEST_F(DetecteurTest, UnreadableRewritesAreStrong) {
  const base::Bytes digit = randomBytes(4096, 42);
  for (uint64_t id = 1; id <= 9; ++id) rewrite(id, digit);
  EXPECT_TRUE(events.empty());
  rewrite(10, digit);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Niveau, Niveau::Fort);
  EXPECT_EQ(events[0].Reecrits, 10);
  EXPECT_EQ(events[0].Illisibles, 10);
}

TEST_F(DetecteurTest, NewNodesAreNoSignalWithinTheWindow) {
  for (uint64_t id = 1; id <= 60; ++id) d.Cree(id, fmt::format("f{}.txt", id));
  advance(seconds(120));
  // 120 s after their creation they are still new.
  for (uint64_t id = 1; id <= 60; ++id) {
    rewrite(id);
    d.SupprimeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("f{}.txt", id));
    d.RenommeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("f{}.txt", id),
                fmt::format("g{}.txt", id));
  }
  d.Tick();
  EXPECT_TRUE(events.empty());

  for (uint64_t id = 101; id <= 150; ++id) d.Cree(id, "");
  advance(seconds(121));
  for (uint64_t id = 101; id <= 150; ++id)
    d.SupprimeLe(Origine::ThisDevice, kWithoutInstant, id, "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Supprimes, 50);
}

TEST_F(DetecteurTest, RemoteCreationTimeWithinTheWindowIsNoSignal) {
  const base::TimePoint now = clock.Now();
  for (uint64_t id = 1; id <= 60; ++id) {
    d.ReecritLe(Origine::OtherDevice, now, id, now - seconds(120), {});
  }
  EXPECT_TRUE(events.empty());
  for (uint64_t id = 1; id <= 50; ++id) {
    d.ReecritLe(Origine::OtherDevice, now, id, now - seconds(121), {});
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Origine, Origine::OtherDevice);
  EXPECT_EQ(events[0].Reecrits, 50);
}

TEST_F(DetecteurTest, EpisodeEndsAfterTheQuietPeriod) {
  burst(1, 50);  // rewrites at t0 .. t0+49 s
  ASSERT_EQ(events.size(), 1u);
  // The first rewrite leaves the window after t0+120 s, the last evaluation
  // at level 1; the end comes 300 s after it.
  tickerJusqua(t0 + seconds(419) + milliseconds(500));
  EXPECT_EQ(events.size(), 1u);
  tickerJusqua(t0 + seconds(420));
  ASSERT_EQ(events.size(), 2u);
  const Evenement& end = events[1];
  EXPECT_EQ(end.Nature, kEnd);
  EXPECT_EQ(end.Niveau, Niveau::Simple);
  EXPECT_EQ(end.Depuis, t0);
  // The episode's counts are never pruned by the window.
  EXPECT_EQ(end.Reecrits, 50);
  EXPECT_EQ(end.Ligne(),
            fmt::format("velmorfsd: alerte fin origine=poste depuis={}", unixSeconds(t0)));

  // A new burst opens a new episode.
  const base::TimePoint reprise = clock.Now();
  burst(1, 50);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Nature, kOpen);
  EXPECT_EQ(events[2].Depuis, reprise);
  EXPECT_EQ(events[2].Reecrits, 50);
}

TEST_F(DetecteurTest, UpdatesAreSpacedAndARiseIsImmediate) {
  burst(1, 50);  // opened at t0+49 s
  ASSERT_EQ(events.size(), 1u);
  rewrite(51);  // t0+50 s: a count grew
  tickerJusqua(t0 + seconds(78) + milliseconds(500));
  EXPECT_EQ(events.size(), 1u);
  tickerJusqua(t0 + seconds(79));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Nature, kMaj);
  EXPECT_EQ(events[1].Reecrits, 51);
  EXPECT_EQ(events[1].Depuis, t0);

  // No growth, no update.
  tickerJusqua(t0 + seconds(115));
  EXPECT_EQ(events.size(), 2u);
  // Growth more than 30 s after the last update is sent at once.
  rewrite(52);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Nature, kMaj);
  EXPECT_EQ(events[2].Reecrits, 52);

  for (uint64_t id = 300; id < 309; ++id) {
    d.RenommeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("n{}.pdf", id),
                fmt::format("n{}.pdf.zz9", id));
  }
  EXPECT_EQ(events.size(), 3u);
  // The rise to "fort" does not wait for the interval.
  d.RenommeLe(Origine::ThisDevice, kWithoutInstant, 309, "n309.pdf", "n309.pdf.zz9");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].Nature, kMaj);
  EXPECT_EQ(events[3].Niveau, Niveau::Fort);
  EXPECT_EQ(events[3].Reecrits, 52);
  EXPECT_EQ(events[3].Renommes, 10);
  EXPECT_EQ(events[3].Extensions, 10);

  // The level never falls: the end carries "fort".
  tickerJusqua(t0 + seconds(1000));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].Nature, kEnd);
  EXPECT_EQ(events[4].Niveau, Niveau::Fort);
}

TEST_F(DetecteurTest, RemotePublicationTimesNeverRunAheadOrBack) {
  const base::TimePoint now = clock.Now();
  // In the future: taken as now.
  d.ReecritLe(Origine::OtherDevice, now + minutes(60), 1, kWithoutInstant, {});
  // Older than the previous publication: taken as that one.
  for (uint64_t id = 2; id <= 50; ++id) {
    d.ReecritLe(Origine::OtherDevice, now - seconds(50), id, kWithoutInstant, {});
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Origine, Origine::OtherDevice);
  EXPECT_EQ(events[0].Depuis, now);
}

TEST_F(DetecteurTest, RemoteTicksRunOnPublicationTime) {
  // Another device's clock is 1,000 s behind; its burst opens an episode
  // whose end is timed from its publications plus the time since.
  const base::TimePoint pub = clock.Now() - seconds(1000);
  for (uint64_t id = 1; id <= 50; ++id)
    d.ReecritLe(Origine::OtherDevice, pub, id, kWithoutInstant, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Depuis, pub);
  // Level 1 until pub+120 s, then 300 s of quiet.
  tickerJusqua(t0 + seconds(419) + milliseconds(500));
  EXPECT_EQ(events.size(), 1u);
  tickerJusqua(t0 + seconds(420));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Nature, kEnd);
  EXPECT_EQ(events[1].Origine, Origine::OtherDevice);
}

TEST_F(DetecteurTest, MovesAndHousekeepingNamesAreNoSignal) {
  for (uint64_t id = 1; id <= 60; ++id) {
    d.RenommeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("a/x{}.txt", id),
                fmt::format("b/x{}.txt", id));
    d.RenommeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("x{}.docx", id),
                fmt::format("~$x{}.docx", id));
    d.RenommeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("._x{}", id),
                fmt::format("y{}", id));
    d.SupprimeLe(Origine::ThisDevice, kWithoutInstant, id, "dossier/.DS_Store");
  }
  d.Tick();
  EXPECT_TRUE(events.empty());
  for (uint64_t id = 1; id <= 50; ++id) {
    d.RenommeLe(Origine::ThisDevice, kWithoutInstant, id, fmt::format("x{}.txt", id),
                fmt::format("y{}.txt", id));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Renommes, 50);
  EXPECT_EQ(events[0].Extensions, 0);
  EXPECT_EQ(events[0].Supprimes, 0);
}

// An encrypted copy written under a new name, then the original deleted.
TEST_F(DetecteurTest, DeletionReplacedByAnUnreadableCopyIsStrong) {
  struct Case {
    const char* name;
    base::Bytes content;
    bool fort;
  } testCase[] = {
      {"illisible", randomBytes(4096, 42), true},
      {"texte", base::Bytes(4096, 'a'), false},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    base::ManualClock h;
    std::vector<Evenement> evs;
    Detecteur det(kDaemonThresholds, &h, [&](const Evenement& e) { evs.push_back(e); });
    for (uint64_t i = 0; i < 10; ++i) {
      // Half append an extension, half replace it.
      const std::string copy =
          i % 2 ? fmt::format("Budget{}.xlsx.k8x", i) : fmt::format("budget{}.k8x", i);
      det.Cree(100 + i, copy);
      det.ReecritLe(Origine::ThisDevice, kWithoutInstant, 100 + i, kWithoutInstant, c.content);
      det.SupprimeLe(Origine::ThisDevice, kWithoutInstant, 1 + i, fmt::format("budget{}.xlsx", i));
    }
    if (!c.fort) {
      EXPECT_TRUE(evs.empty());
      continue;
    }
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Niveau, Niveau::Fort);
    EXPECT_EQ(evs[0].Supprimes, 10);
    EXPECT_EQ(evs[0].Extensions, 10);
    // The copies are new: their content is no signal of its own.
    EXPECT_EQ(evs[0].Reecrits, 0);
    EXPECT_EQ(evs[0].Illisibles, 0);
  }
}

struct FakeSignal {
  int Genre;
  base::TimePoint Le;
  uint64_t NodeID;
  base::TimePoint CreeLe;
  std::string Ancien;
  std::string Nouveau;
};

TEST_F(DetecteurTest, RemoteSignalsByKindAndMassReport) {
  const base::TimePoint le = clock.Now();
  const std::vector<FakeSignal> signals = {
      {1, le, 11, kWithoutInstant, "", ""},
      {2, le, 12, kWithoutInstant, "a.txt", ""},
      {3, le, 13, kWithoutInstant, "b.txt", "c.txt"},
      {7, le, 14, kWithoutInstant, "d.txt", "e.txt"},
      {4, le, 0, kWithoutInstant, "", ""},
  };
  Distants(d, signals);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Ligne(),
            fmt::format("velmorfsd: alerte ouverte niveau=simple origine=autre-poste depuis={} "
                        "reecrits=1 supprimes=1 renommes=1 extensions=0 illisibles=0",
                        unixSeconds(le)));
  // The mass report keeps the level for one window, then 300 s of quiet.
  tickerJusqua(le + seconds(419) + milliseconds(500));
  EXPECT_EQ(events.size(), 1u);
  tickerJusqua(le + seconds(420));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Ligne(),
            fmt::format("velmorfsd: alerte fin origine=autre-poste depuis={}", unixSeconds(le)));
}

TEST_F(DetecteurTest, OriginsAreWatchedApart) {
  burst(1, 30);
  for (uint64_t id = 31; id <= 50; ++id)
    d.ReecritLe(Origine::OtherDevice, clock.Now(), id, kWithoutInstant, {});
  d.Tick();
  EXPECT_TRUE(events.empty());
  // An origin the detector does not know is ignored.
  for (uint64_t id = 100; id <= 200; ++id) {
    d.ReecritLe(static_cast<Origine>(2), kWithoutInstant, id, kWithoutInstant, {});
  }
  EXPECT_TRUE(events.empty());
}

TEST(Detecteur, WithoutCallbackEpisodesRunSilently) {
  base::ManualClock h;
  Detecteur d(kDaemonThresholds, &h, nullptr);
  EXPECT_NO_THROW({
    for (uint64_t id = 1; id <= 60; ++id)
      d.ReecritLe(Origine::ThisDevice, kWithoutInstant, id, kWithoutInstant, {});
    for (int i = 0; i < 1000; ++i) {
      h.Advance(seconds(1));
      d.Tick();
    }
  });
}

TEST(Detecteur, Texts) {
  EXPECT_EQ(String(Origine::ThisDevice), "poste");
  EXPECT_EQ(String(Origine::OtherDevice), "autre-poste");
  EXPECT_EQ(String(static_cast<Origine>(5)), "poste");
  EXPECT_EQ(String(Niveau::Fort), "fort");
  EXPECT_EQ(String(Niveau::Simple), "simple");
  EXPECT_EQ(String(Niveau::No), "simple");

  Evenement e{std::string(kMaj),
              Niveau::Fort,
              Origine::OtherDevice,
              base::TimePoint(seconds(1'234'567'890)),
              1,
              2,
              3,
              4,
              5};
  EXPECT_EQ(e.Ligne(),
            "velmorfsd: alerte maj niveau=fort origine=autre-poste depuis=1234567890 reecrits=1 "
            "supprimes=2 "
            "renommes=3 extensions=4 illisibles=5");
  e.Nature = kEnd;
  EXPECT_EQ(e.Ligne(), "velmorfsd: alerte fin origine=autre-poste depuis=1234567890");
}

}  // namespace
}  // namespace velmorfs::alerte
