// The quota tracker: what a reading says, what is still available after
// uploads, when a new reading is due, and the volume's one-at-a-time reads.

#include "volume/quota.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/suite.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/samples_test.h"
#include "volume/volume.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;
using testing::MemStore;

// AvecLibre and Libre keep their defaults, so a reading built here gives no free figure and the
// tracker has to work it out from Limit and Used.
store::Quota quota(std::string state, uint64_t used, uint64_t limit) {
  store::Quota q;
  q.Etat = std::move(state);
  q.Used = used;
  q.Limit = limit;
  return q;
}

// Takes the quota by value and sets the flag together with the figure: Libre counts as given only
// through AvecLibre.
store::Quota withFree(store::Quota q, uint64_t free) {
  q.AvecLibre = true;
  q.Libre = free;
  return q;
}

// Drives the tracker directly, with no volume around it. gtest builds a new fixture for each test,
// so the store's call numbers start again at 1, which the FailCall and BeforeCall ordinals below
// rely on.
class QuotaTest : public ::testing::Test {
 protected:
  // One successful reading of q.
  void readQuota(const store::Quota& q) {
    // The store must hold q before lire asks for it. An empty error means success, hence
    // ASSERT_FALSE.
    blockStore.SetQuota(q);
    ASSERT_FALSE(space.lire(ctx, blockStore, kContainer));
  }

  base::ManualClock clock;
  base::Context ctx = base::Background(clock);
  MemStore blockStore;
  // The tracker reads the time through this lambda, so a reading is stamped with whatever the
  // manual clock shows at that moment.
  espaceQuota space{[this] { return clock.Now(); }};
};

TEST_F(QuotaTest, ValueOfAReading) {
  struct Case {
    const char* name;
    store::Quota q;
    Capacity expected;
  };
  // Total is the larger of limit and use: 12 MiB used of 10 gives a total of 12 and nothing free.
  // A given free figure wins over limit minus use (7, not 96) but is cut to the total (500 becomes
  // 100). A state that says the space has run out, without figures, still counts as known, with a
  // total of kMio and nothing free.
  const Case cases[] = {
      {"local store: empty state", quota("", 5, 10), {}},
      {"unlimited", quota("illimite", 5, 10), {}},
      {"other word without a limit", quota("actif", 5, 0), {}},
      {"normal", quota("actif", 4 * kMio, 10 * kMio), {10 * kMio, 6 * kMio, true}},
      {"used beyond the limit", quota("actif", 12 * kMio, 10 * kMio), {12 * kMio, 0, true}},
      {"over the limit without figures", quota("depassement", 0, 0), {kMio, 0, true}},
      {"expired without figures", quota("expire", 0, 0), {kMio, 0, true}},
      {"expired keeps its figures", quota("expire", 3, 5), {5, 2, true}},
      {"free figure given", withFree(quota("actif", 4, 100), 7), {100, 7, true}},
      {"free figure above the total", withFree(quota("actif", 40, 100), 500), {100, 100, true}},
      {"free figure without limit or use",
       withFree(quota("depassement", 0, 0), 9),
       {kMio, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tracker, so a reading must replace the one before it entirely.
    readQuota(c.q);
    const Capacity v = space.valeur();
    EXPECT_EQ(v.Connu, c.expected.Connu);
    EXPECT_EQ(v.Total, c.expected.Total);
    EXPECT_EQ(v.Libre, c.expected.Libre);
  }
}

TEST_F(QuotaTest, NeverReadIsUnknown) {
  // Setting the store's quota does not reach the tracker; only lire does. The time of the reading
  // therefore stays the default TimePoint.
  blockStore.SetQuota(quota("actif", 1, 10));
  EXPECT_FALSE(space.valeur().Connu);
  EXPECT_FALSE(space.disponible().connu);
  EXPECT_EQ(space.quota().second, base::TimePoint{});
}

TEST_F(QuotaTest, AvailableAllowsForUploadsSinceTheReading) {
  readQuota(withFree(quota("actif", 8 * kMio, 10 * kMio), 2 * kMio));
  // An empty error marks a successful upload, whose bytes are taken off what the reading said was
  // free.
  space.noterEnvoi({}, 3 * kMio);
  // A failed upload stores nothing.
  space.noterEnvoi(store::ErrQuotaExceeded, 0);
  const availability d = space.disponible();
  EXPECT_TRUE(d.connu);
  EXPECT_EQ(d.etat, "actif");
  // 2 MiB free less 3 MiB uploaded gives -1 MiB: the result is signed and is not raised to zero.
  EXPECT_EQ(d.octets, -static_cast<int64_t>(kMio));
}

TEST_F(QuotaTest, AvailableIsCappedAt2Pow62) {
  // 2^63 free bytes would not fit in the int64_t result, whose largest value is 2^63 - 1.
  readQuota(quota("actif", 0, uint64_t{1} << 63));
  EXPECT_EQ(space.disponible().octets, int64_t{1} << 62);
}

TEST_F(QuotaTest, AReadingRestartsTheCountAndAFailedOneGivesItBack) {
  readQuota(withFree(quota("actif", 0, 10 * kMio), 10 * kMio));
  space.noterEnvoi({}, kMio);

  // Call 2, because readQuota above made call 1.
  blockStore.FailCall(MemStore::Op::kReadQuota, 2, store::ErrStoreClosed);
  base::Error err = space.lire(ctx, blockStore, kContainer);
  EXPECT_TRUE(base::Is(err, store::ErrStoreClosed));
  // 10 MiB less the 1 MiB uploaded before the failed reading: had that upload been lost from the
  // count, this would be 10 MiB.
  EXPECT_EQ(space.disponible().octets, static_cast<int64_t>(9 * kMio));

  // Uploads made while a reading runs count against that reading.
  blockStore.BeforeCall(MemStore::Op::kReadQuota, 3, [this] { space.noterEnvoi({}, 100); });
  readQuota(withFree(quota("actif", 0, 10 * kMio), 5 * kMio));
  // The earlier 1 MiB is covered by the new reading and no longer subtracted; only the 100 bytes
  // noted from inside the store call are.
  EXPECT_EQ(space.disponible().octets, static_cast<int64_t>(5 * kMio) - 100);
}

TEST_F(QuotaTest, WhenAReadingIsDue) {
  const base::TimePoint t0 = clock.Now();
  EXPECT_TRUE(space.aRafraichir(t0)) << "never tried";

  blockStore.FailCall(MemStore::Op::kReadQuota, 1, store::ErrStoreClosed);
  EXPECT_TRUE(space.lire(ctx, blockStore, kContainer));
  // aRafraichir is given the time to judge, so these checks probe later moments without moving the
  // clock.
  EXPECT_FALSE(space.aRafraichir(t0 + 29s)) << "failed first read: retried after 30 s";
  EXPECT_TRUE(space.aRafraichir(t0 + 30s));

  // Moves the clock so that the next reading is stamped t1, the origin of the delays checked
  // below.
  clock.Advance(30s);
  const base::TimePoint t1 = clock.Now();
  readQuota(quota("actif", 0, 10 * kMio));
  EXPECT_FALSE(space.aRafraichir(t1 + 24h)) << "an idle volume never re-reads";

  space.noterEnvoi({}, 10);
  EXPECT_FALSE(space.aRafraichir(t1 + 59s));
  EXPECT_TRUE(space.aRafraichir(t1 + 60s)) << "uploads: 60 s after the reading";

  // The 10 bytes uploaded are still pending; the refusal shortens the wait from 60 s to 5 s.
  space.noterEnvoi(store::ErrStoreFull, 0);
  EXPECT_FALSE(space.aRafraichir(t1 + 4s));
  EXPECT_TRUE(space.aRafraichir(t1 + 5s)) << "a refusal: 5 s after the attempt";

  clock.Advance(5s);
  readQuota(quota("actif", 0, 10 * kMio));
  // No upload has been noted since the last reading, so the local refusal alone makes one due.
  space.refusLocal();
  EXPECT_FALSE(space.aRafraichir(clock.Now() + 4s));
  EXPECT_TRUE(space.aRafraichir(clock.Now() + 5s));
}

TEST_F(QuotaTest, OneLimitNoticePer60Seconds) {
  const base::TimePoint t0 = clock.Now();
  EXPECT_TRUE(space.avisLimiteDu(t0));
  EXPECT_FALSE(space.avisLimiteDu(t0 + 30s));
  EXPECT_FALSE(space.avisLimiteDu(t0 + 59s));
  // A true answer starts the 60 s, a false one does not: otherwise the question at 59 s would have
  // silenced this one. The true answer here restarts the wait, so 100 s is only 39 s on.
  EXPECT_TRUE(space.avisLimiteDu(t0 + 61s));
  EXPECT_FALSE(space.avisLimiteDu(t0 + 100s));
}

TEST(EstRefusPlace, SpaceRefusalsThroughWrapping) {
  EXPECT_TRUE(EstRefusPlace(store::ErrQuotaExceeded));
  EXPECT_TRUE(EstRefusPlace(store::ErrStoreFull));
  // A refusal wrapped in another error's text must still be recognised.
  EXPECT_TRUE(EstRefusPlace(base::Errorf("lot: {}", store::ErrStoreFull)));
  EXPECT_TRUE(EstRefusPlace(ErrSoftLimit));
  EXPECT_FALSE(EstRefusPlace(store::ErrStoreClosed));
  EXPECT_FALSE(EstRefusPlace({}));
}

// --- The volume's reads ------------------------------------------------------------

class QuotaVolumeTest : public ::testing::Test {
 protected:
  QuotaVolumeTest() {
    blockStore.SetQuota(quota("actif", kMio, 10 * kMio));
    volume = build(kContainer);
  }

  std::shared_ptr<Volume> build(base::Bytes container) {
    Config cfg;
    cfg.Suite = &crypto::DefaultSuite();
    cfg.Store = &blockStore;
    cfg.Conteneur = std::move(container);
    Options o;
    o.ClockSource = &clock;
    return Volume::build(std::move(cfg), o);
  }
  uint64_t reads() const { return blockStore.Calls(MemStore::Op::kReadQuota); }
  // One upkeep, waited for.
  void maintain() {
    // The read may still be under way when EntretenirQuota returns, so a count taken before
    // enCours falls could miss it.
    volume->EntretenirQuota(ctx);
    ASSERT_TRUE(eventually([&] { return !internals(*volume).espace().enCours.load(); }));
  }

  base::ManualClock clock;
  base::Context ctx = base::Background(clock);
  MemStore blockStore;
  // Declared last, so this reference is released before the store and clock that the volume holds
  // pointers to.
  std::shared_ptr<Volume> volume;
};

TEST_F(QuotaVolumeTest, RefreshReadsAndRecords) {
  EXPECT_FALSE(volume->Espace().Connu);
  ASSERT_FALSE(volume->RafraichirQuota(ctx));
  auto [q, readBack] = volume->Quota();
  EXPECT_EQ(q, quota("actif", kMio, 10 * kMio));
  EXPECT_EQ(readBack, clock.Now());
  const Capacity c = volume->Espace();
  EXPECT_TRUE(c.Connu);
  EXPECT_EQ(c.Total, 10 * kMio);
  EXPECT_EQ(c.Libre, 9 * kMio);
}

TEST_F(QuotaVolumeTest, RefreshReturnsTheStoresErrorAndKeepsTheReading) {
  ASSERT_FALSE(volume->RafraichirQuota(ctx));
  const base::TimePoint readBack = volume->Quota().second;
  // Without this step, a failed read that wrongly moved the reading's time would go unnoticed.
  clock.Advance(10s);
  blockStore.FailCall(MemStore::Op::kReadQuota, 2, store::ErrStoreClosed);
  EXPECT_TRUE(base::Is(volume->RafraichirQuota(ctx), store::ErrStoreClosed));
  EXPECT_EQ(volume->Quota().second, readBack);
  EXPECT_TRUE(volume->Espace().Connu);
}

TEST_F(QuotaVolumeTest, NoContainerNoRead) {
  auto without = build({});
  EXPECT_FALSE(without->RafraichirQuota(ctx));
  without->EntretenirQuota(ctx);
  // Gives a read started by mistake time to show up in the count.
  ASSERT_TRUE(eventually([&] { return !internals(*without).espace().enCours.load(); }));
  EXPECT_EQ(reads(), 0u);
}

TEST_F(QuotaVolumeTest, OneReadAtATime) {
  // Starts as an error, so that the check below fails if the hook never ran.
  base::Error during = base::NewError("pas appele");
  blockStore.BeforeCall(MemStore::Op::kReadQuota, 1,
                        [&] { during = volume->RafraichirQuota(ctx); });
  ASSERT_FALSE(volume->RafraichirQuota(ctx));
  EXPECT_FALSE(during) << "a second read while one runs returns success at once";
  EXPECT_EQ(reads(), 1u);

  // Nor does the upkeep start one meanwhile, although one is due.
  blockStore.BeforeCall(MemStore::Op::kReadQuota, 2, [&] {
    // A refusal makes a reading due 5 s after the last attempt, and the clock then moves 6 s. Only
    // the read under way can hold the upkeep back.
    internals(*volume).espace().refusLocal();
    clock.Advance(6s);
    EXPECT_TRUE(internals(*volume).espace().aRafraichir(clock.Now()));
    volume->EntretenirQuota(ctx);
  });
  ASSERT_FALSE(volume->RafraichirQuota(ctx));
  ASSERT_TRUE(eventually([&] { return !internals(*volume).espace().enCours.load(); }));
  EXPECT_EQ(reads(), 2u);
}

// The upkeep reads at once after the mount, then only after a refusal seen
// by the write queue (5 s after the last attempt) or after uploads.
TEST_F(QuotaVolumeTest, UpkeepFollowsTheWriteQueue) {
  maintain();
  EXPECT_EQ(reads(), 1u);
  EXPECT_TRUE(volume->Espace().Connu);
  maintain();
  EXPECT_EQ(reads(), 1u);

  // Noted on the write queue, not on the tracker: this checks that the queue passes it on,
  // wrapping included.
  internals(*volume).fileBlocs().noterEnvoi(base::Errorf("bloc: {}", store::ErrQuotaExceeded), 0);
  clock.Advance(4s);
  maintain();
  EXPECT_EQ(reads(), 1u);
  // Now 5 s after the first read, so the refusal makes the second one due.
  clock.Advance(1s);
  maintain();
  EXPECT_EQ(reads(), 2u);

  // The second read settled the refusal, so even a day later nothing is due.
  clock.Advance(24h);
  maintain();
  EXPECT_EQ(reads(), 2u) << "idle";

  internals(*volume).fileBlocs().noterEnvoi({}, 500);
  // Checked before the upkeep, whose reading would restart the count and hide the 500 bytes.
  EXPECT_EQ(internals(*volume).espace().disponible().octets, static_cast<int64_t>(9 * kMio) - 500);
  // The day already passed covers the 60 s, so the upload makes a read due at once.
  maintain();
  EXPECT_EQ(reads(), 3u) << "uploads, 60 s after the reading";
}

}  // namespace
}  // namespace velmorfs::volume
