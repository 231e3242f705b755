/*
 * Exercises a volume built directly by Volume::build over an in-memory store: the state behind its
 * generation, the joining of its background tasks, its answers with no lease coordination, its
 * mailbox subscription, and its caches and their trace. The fixture builds a new volume for each
 * test, and the tests reach its inner parts through internals(). A base::Error converts to true
 * when it carries an error, so EXPECT_FALSE around a call that returns one asserts success.
 */
#include "volume/volume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "crypto/suite.h"
#include "keyring/provider.h"
#include "testing/store/mem_store.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/log_lines_test.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;

class VolumeTest : public ::testing::Test {
 protected:
  VolumeTest() {
    const crypto::Suite& suite = crypto::DefaultSuite();
    // Key and salt lengths come from the suite, so the fixture follows a change of default suite.
    // The salt bytes given here and to cfg.Salt below are the same and must stay so.
    auto p = keyring::NewProvider(suite, base::Bytes(static_cast<size_t>(suite.KeyLen), 7),
                                  base::Bytes(static_cast<size_t>(suite.SaltLen), 9), 3);
    EXPECT_TRUE(p.has_value());
    keys = std::move(*p);
    Config cfg;
    cfg.Suite = &suite;
    cfg.Keys = keys.get();
    cfg.Store = &blockStore;
    cfg.Salt = base::Bytes(static_cast<size_t>(suite.SaltLen), 9);
    Options options;
    options.ClockSource = &clock;
    options.StructureCapacity = 2;
    options.SuperblockCapacity = 2;
    options.File.recents = 2;
    volume = Volume::build(std::move(cfg), options);
  }

  base::Context ctx = base::Background();
  base::ManualClock clock;
  testing::MemStore blockStore;
  std::unique_ptr<keyring::Provider> keys;
  // Declared last so that this reference drops first: the volume was given plain pointers to the
  // clock, store and keys above, and its tasks may use them until they are joined.
  std::shared_ptr<Volume> volume;
};

TEST_F(VolumeTest, GenerationFollowsTheCurrentState) {
  EXPECT_EQ(volume->Generation(), 0u);
  EXPECT_EQ(internals(*volume).etat().first, nullptr);
  auto sb = std::make_shared<commit::Superblock>();
  sb->TreeGeneration = 3;
  const base::Bytes a(48, 0x5A);
  internals(*volume).poserEtat(sb, a);
  EXPECT_EQ(volume->Generation(), 3u);
  auto [current, address] = internals(*volume).etat();
  // Compares shared pointers, so the state must hand back the very superblock that was set; an
  // equal copy would fail.
  EXPECT_EQ(current, sb);
  EXPECT_EQ(address, a);
}

// Each task sets its flag only after its wait ends, and each wait ends only through the stop token
// or the context. Flags that read true right after Close therefore show that Close both asked the
// tasks to stop and waited for them.
TEST_F(VolumeTest, CloseJoinsEveryTask) {
  std::atomic<bool> finishedTask = false;
  std::atomic<bool> orphanDone = false;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto hasStarted = [&] {
    std::scoped_lock lock(mu);
    ++started;
    cv.notify_all();
  };
  ASSERT_TRUE(internals(*volume).background().launchTask([&](std::stop_token stop) {
    hasStarted();
    std::mutex m;
    std::condition_variable_any waiter;
    std::unique_lock lock(m);
    // The predicate never holds, so only a stop request ends this wait. The _any variant is needed
    // because std::condition_variable has no wait that takes a stop token.
    waiter.wait(lock, stop, [] { return false; });
    finishedTask = true;
  }));
  ASSERT_TRUE(internals(*volume).background().launchOrphan([&](const base::Context& c) {
    hasStarted();
    std::mutex m;
    std::condition_variable waiter;
    std::unique_lock lock(m);
    base::WaitFor(c, lock, waiter, base::Duration(-1), [] { return false; });
    orphanDone = c.Done();
  }));
  {
    // Both bodies must be running before Close is called; otherwise the test might close the
    // volume with nothing yet to join.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 2; });
  }

  EXPECT_FALSE(volume->Close(ctx));
  EXPECT_TRUE(finishedTask);
  EXPECT_TRUE(orphanDone);
  // Nothing starts once closed, and closing again is harmless.
  EXPECT_FALSE(internals(*volume).background().launchTask([](std::stop_token) {}));
  EXPECT_FALSE(internals(*volume).background().launchOrphan([](const base::Context&) {}));
  EXPECT_FALSE(volume->Close(ctx));
}

TEST_F(VolumeTest, DroppingTheVolumeJoinsItsTasks) {
  std::atomic<bool> done = false;
  ASSERT_TRUE(internals(*volume).background().launchTask([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any waiter;
    std::unique_lock lock(m);
    waiter.wait(lock, stop, [] { return false; });
    done = true;
  }));
  // The task writes to locals of this test by reference, so the join must happen inside reset(),
  // before they go out of scope.
  volume.reset();
  EXPECT_TRUE(done);
}

// With no lease manager, asking for a lease outright is an error, while the calls made around
// writing succeed and report false: nothing was taken, so nothing is owed back.
TEST_F(VolumeTest, WithoutCrossDeviceCoordination) {
  const base::Error err = volume->AcquerirBail(ctx, 9);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "volume: gestionnaire de baux absent");
  EXPECT_FALSE(volume->BailDetenu(9));
  EXPECT_FALSE(volume->RelacherBail(ctx, 9));
  EXPECT_FALSE(volume->Prendre(ctx, 9));
  auto taken = volume->OuvrirEnEcriture(ctx, 9);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(*taken);
  EXPECT_FALSE(volume->VerifierLibre(ctx, 9));
  EXPECT_TRUE(volume->PriseValide(9));
  auto seized = volume->SaisirTemoinExistant(ctx, 3, "~$port.docx");
  ASSERT_TRUE(seized.has_value());
  EXPECT_FALSE(*seized);
  EXPECT_FALSE(internals(*volume).sync().reprendreJournal(base::Background()));
  // The zero counts show that the answers above were given without a lease, subscription or WAL
  // read reaching the store.
  EXPECT_EQ(blockStore.Calls(testing::MemStore::Op::kAcquireLease), 0u);
  EXPECT_EQ(blockStore.Calls(testing::MemStore::Op::kSubscribe), 0u);
  EXPECT_EQ(blockStore.Calls(testing::MemStore::Op::kReadWAL), 0u);
  EXPECT_FALSE(volume->Close(ctx));
}

TEST_F(VolumeTest, SubscribesToTheMailboxOrNotWithoutOne) {
  const base::Context c = base::Background(clock);
  // A second subscription in place of the mount's.
  internals(*volume).sync().fermerReveil();
  ASSERT_FALSE(internals(*volume).sync().initReveil(c));
  auto expected = keys->Mailbox();
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(internals(*volume).sync().boite(), *expected);
  EXPECT_TRUE(internals(*volume).publicationState().subscriber);
  // The in-memory store refuses wake-ups; the subscription keeps trying.
  EXPECT_TRUE(eventually([&] { return blockStore.Calls(testing::MemStore::Op::kSubscribe) == 1; }));

  // With the provider closed the mailbox address can't be derived, so initReveil fails with its
  // own prefix and leaves no subscriber behind.
  ASSERT_FALSE(keys->Close());
  internals(*volume).sync().fermerReveil();
  const base::Error err = internals(*volume).sync().initReveil(c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("volume: boite du conteneur: ")) << err.Text();
  EXPECT_FALSE(internals(*volume).publicationState().subscriber);
}

TEST_F(VolumeTest, ForgottenBlocksLeaveEveryCache) {
  const base::Bytes a(48, 0x11);
  auto text = std::make_shared<const base::Bytes>(base::ToBytes("page"));
  internals(*volume).structure().poser(a, text);
  internals(*volume).fileBlocs().recents().poser(a, text);
  internals(*volume).superblockReads().cache().poser(a, commit::Superblock{}, 3);
  // Each cache holds one entry against a capacity of 2, so the misses below come from this call
  // and not from eviction.
  internals(*volume).oublierCaches(a);
  EXPECT_EQ(internals(*volume).structure().lire(a), nullptr);
  EXPECT_EQ(internals(*volume).fileBlocs().recents().lire(a), nullptr);
  EXPECT_FALSE(internals(*volume).superblockReads().cache().connu(a));
}

TEST_F(VolumeTest, CacheTraceOnlyWhenSomethingHappened) {
  PerfForTests perf(true);
  base::LogCapture capture;
  volume->TracerCache();  // no read yet
  cacheStructure& c = internals(*volume).structure();
  const base::Bytes a(48, 0x11);
  c.poser(a, std::make_shared<const base::Bytes>(base::ToBytes("page")));
  ASSERT_NE(c.lire(a), nullptr);
  ASSERT_EQ(c.lire(base::Bytes(48, 0x22)), nullptr);
  ASSERT_NE(c.lire(a), nullptr);
  volume->TracerCache();
  volume->TracerCache();  // nothing since
  ASSERT_EQ(c.lire(base::Bytes(48, 0x22)), nullptr);
  volume->TracerCache();
  // Counts accumulate across traces. Two hits and one miss give 2/3, or 66.7 %; one more miss
  // gives 2/4, or 50.0 %. The first and third calls saw no new read and print nothing.
  EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                "[perf] cache structure — 2 succes, 1 manques (66.7 %), 1 entrees",
                                "[perf] cache structure — 2 succes, 2 manques (50.0 %), 1 entrees",
                            }));
}

TEST_F(VolumeTest, NoCacheTraceWithoutTracing) {
  PerfForTests perf(false);
  base::LogCapture capture;
  // A miss is a read worth tracing, so the empty log below is due to tracing being off.
  ASSERT_EQ(internals(*volume).structure().lire(base::Bytes(48, 1)), nullptr);
  volume->TracerCache();
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
}  // namespace velmorfs::volume
