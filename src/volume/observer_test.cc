/*
 * Exercises the notice board through a volume: notices raised with no suitable observer are held,
 * then delivered once to the first observer that offers the matching interface. One test obtains
 * its read-only notice from a real mount over a broken journal reference; the fixture's tests
 * raise notices directly through internals(). A manual clock lets them tell the moment a notice
 * was raised from the moment it was delivered. Log capture checks the traces written along the
 * way.
 */
#include "volume/observer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/fixed_random.h"
#include "testing/store/mem_store.h"
#include "testing/volume/test_keyring.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;

// File events only: no notice interface.
class simpleObserver : public Observateur {
 public:
  void Cree(uint64_t, std::string_view) override {}
  void Reecrit(uint64_t, base::TimePoint, base::ByteView) override {}
  void Renomme(uint64_t, std::string_view, std::string_view) override {}
  void Supprime(uint64_t, std::string_view) override {}
};

// Records what it receives, so the tests can count deliveries and compare their order. The two
// notice interfaces are separate bases, which the board finds by dynamic_cast from Observateur.
class completeObserver final : public simpleObserver,
                               public ObservateurLectureSeule,
                               public ObservateurConflit {
 public:
  void LectureSeule(const AvisLectureSeule& a) override { readOnly.push_back(a); }
  void Conflit(const AvisConflit& a) override { conflicts.push_back(a); }
  std::vector<AvisLectureSeule> readOnly;
  std::vector<AvisConflit> conflicts;
};

class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() {
    keys.Add(1);
    keys.SetCurrent(1);
    Config cfg;
    cfg.Suite = &crypto::DefaultSuite();
    cfg.Random = &random;
    cfg.Keys = &keys;
    cfg.Store = &blockStore;
    cfg.Salt = base::Bytes(32, 9);
    Options o;
    o.ClockSource = &clock;
    volume = Volume::build(std::move(cfg), o);
  }

  base::ManualClock clock;
  testing::FixedRandom random;
  testing::TestKeyring keys;
  testing::MemStore blockStore;
  // Declared last so that this reference is released before the clock, keys, random source and
  // store, to which the volume was given plain pointers.
  std::shared_ptr<Volume> volume;
};

// The notice of a journal that the mount could not read reaches the
// observer the daemon installs afterwards, once.
TEST(ObserverAtMount, ReadOnlyNoticeRaisedBeforeTheObserverReachesIt) {
  base::ManualClock clock;
  const base::Context ctx = base::Background(clock);
  testing::FixedRandom random;
  testing::TestKeyring keys;
  keys.Add(1);
  keys.SetCurrent(1);
  testing::MemStore blockStore;
  const base::Bytes container(32, 1);
  auto ref = NewRootRef(blockStore, container, ctx);
  auto wal = NewJournalRef(blockStore, container, base::Bytes(32, 2), ctx);
  Config cfg;
  cfg.Suite = &crypto::DefaultSuite();
  cfg.Random = &random;
  cfg.Keys = &keys;
  cfg.Store = &blockStore;
  cfg.Ref = ref.get();
  cfg.Salt = base::Bytes(32, 9);
  ASSERT_FALSE(Format(ctx, cfg));
  // The journal reference now names a block the store does not hold. The mount below must still
  // succeed, with the volume switched to read-only.
  ASSERT_TRUE(wal->CompareAndSwap(0, base::Bytes(48, 0xEE)));  // no such block
  cfg.JournalRef = wal.get();
  Options o;
  o.ClockSource = &clock;
  auto m = Mount(ctx, cfg, o);
  ASSERT_TRUE(m) << m.error().Text();
  // The manual clock has not moved since the mount, so this is the time of the switch. The 5
  // seconds added next make a notice stamped at delivery fail the comparison with toggle.
  const base::TimePoint toggle = clock.Now();
  clock.Advance(5s);

  auto first = std::make_shared<completeObserver>();
  (*m)->Observer(first);
  ASSERT_EQ(first->readOnly.size(), 1u);
  EXPECT_EQ(first->readOnly[0].Motif, "journal-illisible");
  EXPECT_EQ(first->readOnly[0].Le, toggle);
  EXPECT_EQ(first->readOnly[0].Ligne(),
            fmt::format("velmorfsd: avis lecture-seule motif=journal-illisible le={}",
                        base::UnixSeconds(toggle)));
  // The first observer emptied the held notice, so a second one gets nothing.
  auto second = std::make_shared<completeObserver>();
  (*m)->Observer(second);
  EXPECT_TRUE(second->readOnly.empty());
}

TEST_F(ObserverTest, OnlyTheLastReadOnlyNoticeWaits) {
  base::LogCapture capture;
  // Raised with no observer installed, so it is held, then overwritten by the switch made 3
  // seconds later.
  internals(*volume).notices().passerEnLectureSeule("journal-illisible", store::ErrBlockNotFound);
  clock.Advance(3s);
  internals(*volume).notices().passerEnLectureSeule("quota-journal", store::ErrQuotaExceeded);
  // The motive is replaced as well: the volume reports the latest switch, not the first.
  EXPECT_EQ(volume->LectureSeule(), (std::pair<bool, std::string>{true, "quota-journal"}));
  EXPECT_TRUE(base::Is(internals(*volume).notices().verifierEcriture(), ErrReadOnly));
  EXPECT_NE(capture.Text().find("[velmorfs] VOLUME EN LECTURE SEULE (quota-journal) : store: "
                                "quota depasse — la reference du journal d intention est "
                                "conservee intacte"),
            std::string::npos)
      << capture.Text();

  // An observer without the read-only interface leaves the notice held.
  volume->Observer(std::make_shared<simpleObserver>());
  auto o = std::make_shared<completeObserver>();
  volume->Observer(o);
  ASSERT_EQ(o->readOnly.size(), 1u);
  EXPECT_EQ(o->readOnly[0].Motif, "quota-journal");
  // The clock has not moved since the second switch; the first notice would be 3 seconds older.
  EXPECT_EQ(o->readOnly[0].Le, clock.Now());

  // Installed: delivered at once. Removed: held again.
  internals(*volume).notices().passerEnLectureSeule("journal-illisible", store::ErrBlockNotFound);
  // One notice came from the hand-over at installation and one straight from this switch.
  EXPECT_EQ(o->readOnly.size(), 2u);
  volume->Observer(nullptr);
  internals(*volume).notices().passerEnLectureSeule("quota-journal", store::ErrQuotaExceeded);
  // Still 2: the removed observer is no longer called, although the test keeps it alive.
  EXPECT_EQ(o->readOnly.size(), 2u);
  auto next = std::make_shared<completeObserver>();
  volume->Observer(next);
  EXPECT_EQ(next->readOnly.size(), 1u);
}

TEST_F(ObserverTest, AtMost64ConflictNoticesWait) {
  const base::TimePoint le = clock.Now();
  // The loop index doubles as the count, so each notice can be recognised later. Of the 70 raised,
  // those numbered 0 to 63 fill the 64 places and 64 to 69 are dropped.
  for (int64_t i = 0; i < 70; ++i) internals(*volume).notices().emettreAvis({{"contenu", i}}, le);
  volume->Observer(std::make_shared<simpleObserver>());  // takes none
  auto o = std::make_shared<completeObserver>();
  volume->Observer(o);
  ASSERT_EQ(o->conflicts.size(), kMaxKeptNotices);
  for (size_t i = 0; i < o->conflicts.size(); ++i) {
    // Proves both that the oldest notices are the ones kept and that they are handed over in the
    // order they were raised.
    EXPECT_EQ(o->conflicts[i].Nombre, static_cast<int64_t>(i));
  }
  EXPECT_EQ(
      o->conflicts[0].Ligne(),
      fmt::format("velmorfsd: avis conflit cas=contenu nombre=0 le={}", base::UnixSeconds(le)));
  auto next = std::make_shared<completeObserver>();
  volume->Observer(next);
  EXPECT_TRUE(next->conflicts.empty());
}

TEST_F(ObserverTest, ConflictNoticesInTheirFixedOrder) {
  auto o = std::make_shared<completeObserver>();
  volume->Observer(o);
  base::LogCapture capture;
  // The map sorts its keys as contenu, inconnu, meme-nom, repli, so following the map's own order
  // would deliver contenu first and fail the checks below.
  internals(*volume).notices().emettreAvis(
      {{"repli", 0}, {"contenu", 2}, {"inconnu", 9}, {"meme-nom", 1}}, clock.Now());
  // Three of the four entries: inconnu is not among the known cases, whereas repli counts despite
  // its 0.
  ASSERT_EQ(o->conflicts.size(), 3u);
  EXPECT_EQ(o->conflicts[0].Cas, "meme-nom");
  EXPECT_EQ(o->conflicts[1].Cas, "contenu");
  EXPECT_EQ(o->conflicts[1].Nombre, 2);
  EXPECT_EQ(o->conflicts[2].Cas, "repli");
  EXPECT_EQ(o->conflicts[2].Nombre, 0);
  EXPECT_NE(capture.Text().find("[velmorfs] conflit resolu par copie : cas meme-nom, 1\n"),
            std::string::npos);
  // The unknown case is passed over before the trace, so it must not appear in the log either.
  EXPECT_EQ(capture.Text().find("inconnu"), std::string::npos);
}

TEST_F(ObserverTest, RestoresAreNotReported) {
  const base::Context ctx = base::Background();
  auto o = std::make_shared<completeObserver>();
  volume->Observer(o);
  EXPECT_EQ(internals(*volume).notices().obs(ctx), o);
  auto [marked, end] = internals(*volume).notices().debutRestauration(ctx);
  EXPECT_TRUE(internals(*volume).notices().restoreInProgress());
  EXPECT_EQ(internals(*volume).notices().obs(marked), nullptr);
  // Only the marked context silences file events; a change made under the ordinary context during
  // the restore still reaches the observer.
  EXPECT_EQ(internals(*volume).notices().obs(ctx), o);
  end();
  EXPECT_FALSE(internals(*volume).notices().restoreInProgress());
}

TEST(NoticeLines, QuotaLine) {
  // The time is a fixed number of seconds since the Unix epoch, so the whole line can be compared
  // as literal text.
  const AvisQuota a{"ecritures-abandonnees", "magasin", 3,
                    base::TimePoint(std::chrono::seconds(1'700'000'123))};
  EXPECT_EQ(
      a.Ligne(),
      "velmorfsd: avis quota motif=ecritures-abandonnees cause=magasin nombre=3 le=1700000123");
}

}  // namespace
}  // namespace velmorfs::volume
