/*
 * Tests the orphan sweep through full compaction runs. SweepRun builds a container in which every
 * check passes and one old block outside the versions is due to be set aside; each test then
 * changes one condition and looks at the motif, the counters and whether the block is still in the
 * store. Hooks and failures on numbered store calls place an event between two steps of the sweep,
 * such as a write during the listing or a new upload just before a deletion. Store and volume
 * follow one simulated clock, so the dates can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "compaction/fixture_test.h"
#include "store/errors.h"

namespace velmorfs::compaction {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Op = testing::MemStore::Op;

constexpr base::Duration kSevenDays = hours(24 * 7);

// A container whose sweep would set aside one orphan: a block outside
// every version that arrived in the store 8 days ago; the history is this
// device's publications; the quota shows a gap.
// The store's history as one that reads only its latest roots.
class LastRoots final : public volume::Historique {
 public:
  // Derives from volume::Historique alone, so the sweep's cast to HistoriqueDepuis fails and it
  // reads the roots through Racines. The wrapped history is held by reference and must outlive
  // this object.
  explicit LastRoots(testing::ScriptedHistory& h) : h_(h) {}
  base::Bytes Moi() override { return h_.Moi(); }
  base::Result<std::vector<store::RacineConsignee>> Racines(const base::Context& ctx,
                                                            int limit) override {
    return h_.Racines(ctx, limit);
  }
  base::Result<int64_t> Ramener(const base::Context& ctx, base::TimePoint since) override {
    return h_.Ramener(ctx, since);
  }

 private:
  testing::ScriptedHistory& h_;
};

struct SweepRun {
  // History, journal and container name are all set, since the sweep gives up without a history or
  // a name and the journal has tests of its own.
  MountedVolume m{versions::VolumeSetup{.history = true, .journal = true, .namesContainer = true}};
  store::Block orphan = testing::MakeBlock(7);
  // Declared after `m`, whose history it refers to: members are built in the order of their
  // declaration.
  LastRoots last{*m.history};

  SweepRun() {
    m.publish("a");
    // The history gets the head itself, a root the plan knows, so the history check passes.
    m.history->Publish(m.headRecord());
    addOrphan(orphan, m.clock.Now() - hours(24 * 8));
    store::Quota q;
    // Far above what the few live blocks take, so the quota check sees a gap.
    q.ConteneurVive = 1'000'000'000;
    m.mem.SetQuota(q);
  }
  void addOrphan(const store::Block& b, base::TimePoint arrive) {
    if (m.mem.Put(m.ctx, b)) base::Fatal("put");
    // After the Put, because storing a block sets its arrival to the present.
    m.mem.SetArrival(b.Addr, arrive);
  }
  // Mounts again with a changed configuration.
  void remountWith(const std::function<void(volume::Config&)>& change) {
    m.unmount();
    volume::Config c = m.config();
    change(c);
    volume::Options o;
    // The new mount gets the fixture's clock, as the tests compare its dates with that clock.
    o.ClockSource = &m.clock;
    auto v = volume::Mount(m.ctx, c, o);
    if (!v) base::Fatal(v.error().Text());
    m.v = std::move(*v);
  }
  CompactionOutcome compacter(OptionsCompactage o = {}, const base::Context* ctx = nullptr) {
    // The retention must be above zero, or the sweep would stop with "retention-nulle".
    return Compaction(*m.v).CompacterAvec(ctx ? *ctx : m.ctx, kThirtyDays, std::move(o));
  }
};

bool lineWith(const base::LogCapture& c, std::string_view text) {
  return c.Text().find(text) != std::string::npos;
}

TEST(Sweep, SetsAsideAnOldOrphan) {
  SweepRun b;
  base::LogCapture journal;
  const CompactionOutcome r = b.compacter();
  ASSERT_TRUE(r.Outcome) << r.Err.Text();
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "");
  EXPECT_TRUE(r.Outcome->ListeLue);
  EXPECT_EQ(r.Outcome->Orphelins, 1);
  // The listing came before the removal: with 9 blocks left, 10 were listed.
  EXPECT_EQ(r.Outcome->OrphelinsListes, static_cast<int64_t>(b.m.mem.BlockCount()) + 1);
  EXPECT_FALSE(b.m.mem.Has(b.orphan.Addr));
  // Store and volume share one clock here, so there is no shift between them.
  EXPECT_EQ(r.Outcome->DecalageMagasin, base::Duration::zero());
  EXPECT_TRUE(lineWith(
      journal, "[velmorfsd] orphelins mis de cote : 1 (0 epargnes, arrives depuis la liste)"));
}

// One fixture per motif, in the order of the checks that set them.
TEST(Sweep, EveryMotif) {
  struct Case {
    const char* reason;
    std::function<void(SweepRun&, OptionsCompactage&)> prepare;
    // Whether the motif comes with an error, which is the case in which the sweep writes a log
    // line.
    bool logged;
  };
  const base::Error failure = base::NewError("panne");
  const Case cases[] = {
      {"liste-non-servie",
       [](SweepRun& b, OptionsCompactage&) {
         // The store does offer the listing call but answers that it is not served, which gives
         // the same motif as a store without the call.
         b.m.mem.FailCall(Op::kListLiveBlocks, 0, store::ErrLiveBlocksNotServed);
       },
       false},
      {"chaine-incomplete",
       [](SweepRun& b, OptionsCompactage& o) {
         // A publication while the plan runs (its reports carry the
         // superblocks walked).
         bool done = false;
         // `done` is captured by value and changed inside the lambda, hence `mutable`; it limits
         // the publication to the first report that has walked a superblock.
         o.Progression = [&b, done](std::string_view phase, ResultatCompactage r) mutable {
           if (phase != "calcul" || r.RacinesParcourues == 0 || done) return;
           done = true;
           b.m.create(kRoot, "pendant");
           b.m.flush();
         };
       },
       false},
      {"marquage-incomplet",
       [](SweepRun& b, OptionsCompactage&) {
         inode::Inode ino =
             inode::New(kGeneration, 100, inode::Type::Directory, {1'700'000'000, 0});
         // The directory index points to an address that was not stored, so the marking cannot
         // follow it to the end.
         ino.DirIndex = inode::DirIndexRoot{base::Bytes(48, 0xAB), 2};
         versionWith(b.m, ino);
       },
       false},
      {"conteneur-inconnu",
       [](SweepRun& b, OptionsCompactage&) {
         b.remountWith([](volume::Config& c) { c.Conteneur.clear(); });
       },
       false},
      {"quota-illisible",
       [failure](SweepRun& b, OptionsCompactage&) { b.m.mem.FailCall(Op::kReadQuota, 0, failure); },
       true},
      {"sans-ecart",
       [](SweepRun& b, OptionsCompactage&) {
         store::Quota q;
         // Too small to exceed the size of the live blocks with the 1% margin added.
         q.ConteneurVive = 10 * 65'577;
         b.m.mem.SetQuota(q);
       },
       false},
      {"ecritures-en-attente", [](SweepRun& b, OptionsCompactage&) { b.m.create(kRoot, "x"); },
       false},
      {"tete-changee",
       [](SweepRun& b, OptionsCompactage&) { b.m.mem.ForceRef(b.m.container, b.orphan.Addr); },
       false},
      {"tete-changee",
       [failure](SweepRun& b, OptionsCompactage&) { b.m.mem.FailCall(Op::kRead, 0, failure); },
       true},
      {"suppression-interrompue",
       [failure](SweepRun& b, OptionsCompactage&) {
         b.m.mem.FailCall(Op::kRemoveIfBefore, 0, failure);
       },
       true},
      {"reserve-au-gestionnaire",
       [](SweepRun& b, OptionsCompactage&) {
         b.m.mem.FailCall(Op::kListLiveBlocks, 0, store::ErrRefusedForDevice);
       },
       false},
      {"liste-en-echec",
       [failure](SweepRun& b, OptionsCompactage&) {
         b.m.mem.FailCall(Op::kListLiveBlocks, 0, failure);
       },
       true},
      {"historique-illisible",
       [failure](SweepRun& b, OptionsCompactage&) { b.m.history->Fail(failure); }, true},
      {"racine-hors-chaine",
       [](SweepRun& b, OptionsCompactage&) {
         // An unknown root dated now lies inside the retention window.
         b.m.history->Publish(
             store::RacineConsignee{base::Bytes(48, 0x99), 42, b.m.clock.Now(), versions::kOther});
       },
       false},
      {"racine-hors-chaine",
       [](SweepRun& b, OptionsCompactage&) {
         // Without a publication date, the root may be recent; a history
         // that only gives its latest roots.
         b.m.history->Publish(
             store::RacineConsignee{base::Bytes(48, 0x99), 42, {}, versions::kOther});
         b.remountWith([&](volume::Config& c) { c.Historique = &b.last; });
       },
       false},
      {"journal-illisible",
       [failure](SweepRun& b, OptionsCompactage&) { b.m.mem.FailCall(Op::kReadWAL, 0, failure); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SweepRun b;
    OptionsCompactage o;
    c.prepare(b, o);
    // Capturing starts after the preparation, so lines logged by a remount are left out.
    base::LogCapture journal;
    const CompactionOutcome r = b.compacter(o);
    ASSERT_TRUE(r.Outcome) << r.Err.Text();
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Outcome->OrphelinsMotif, c.reason);
    EXPECT_EQ(r.Outcome->Orphelins, 0);
    // Whatever the motif, the orphan must still be in the store.
    EXPECT_TRUE(b.m.mem.Has(b.orphan.Addr));
    // The motif followed by " : " appears only in the line written for an error.
    EXPECT_EQ(
        lineWith(journal, "[velmorfsd] balayage des orphelins : " + std::string(c.reason) + " : "),
        c.logged);
  }
}

TEST(Sweep, AbstentionsWithoutAStoreCall) {
  struct Case {
    const char* reason;
    versions::VolumeSetup setup;
    base::Duration retention;
  };
  const Case cases[] = {
      {"sans-historique", {.journal = true, .namesContainer = true}, kThirtyDays},
      {"retention-nulle", {.history = true, .journal = true, .namesContainer = true}, seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    MountedVolume m(c.setup);
    m.publish("a");
    const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, c.retention, {});
    ASSERT_TRUE(r.Outcome);
    EXPECT_EQ(r.Outcome->OrphelinsMotif, c.reason);
    // Both conditions are checked before the quota is read and the blocks are listed, so neither
    // call is made.
    EXPECT_EQ(m.mem.Calls(Op::kListLiveBlocks), 0u);
    EXPECT_EQ(m.mem.Calls(Op::kReadQuota), 0u);
  }
}

TEST(Sweep, ForcedSkipsTheQuota) {
  SweepRun b;
  // Each quota read would fail and end the sweep; the run succeeds because forcing skips that
  // read.
  b.m.mem.FailCall(Op::kReadQuota, 0, base::NewError("panne"));
  OptionsCompactage o;
  o.ForcerOrphelins = true;
  const CompactionOutcome r = b.compacter(o);
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "");
  EXPECT_EQ(r.Outcome->Orphelins, 1);
}

TEST(Sweep, BlockExactlySevenDaysOldWaits) {
  SweepRun b;
  const store::Block just = testing::MakeBlock(8);
  const store::Block recent = testing::MakeBlock(9);
  // Its arrival equals the limit, and only blocks strictly before the limit are candidates.
  b.addOrphan(just, b.m.clock.Now() - kSevenDays);
  b.addOrphan(recent, b.m.clock.Now() - hours(1));
  const CompactionOutcome r = b.compacter();
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->Orphelins, 1);
  EXPECT_EQ(r.Outcome->EnAttente, 2);
  EXPECT_TRUE(b.m.mem.Has(just.Addr));
  EXPECT_TRUE(b.m.mem.Has(recent.Addr));
  // The seven-day-old block can go from now on; the other arrived an hour ago and can go in 6 days
  // and 23 hours.
  EXPECT_EQ(r.Outcome->LiberableDes, b.m.clock.Now());
  EXPECT_EQ(r.Outcome->LiberableTout, b.m.clock.Now() + kSevenDays - hours(1));
}

TEST(Sweep, BlockArrivedAgainIsSpared) {
  SweepRun b;
  // Uploaded again by a writer between the listing and its deletion.
  b.m.mem.BeforeCall(Op::kRemoveIfBefore, 1, [&] {
    b.m.clock.Advance(seconds(5));
    if (b.m.mem.Put(b.m.ctx, b.orphan)) base::Fatal("put");
  });
  const base::TimePoint h0 = b.m.clock.Now();
  const CompactionOutcome r = b.compacter();
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "");
  EXPECT_EQ(r.Outcome->Orphelins, 0);
  EXPECT_EQ(r.Outcome->OrphelinsEpargnes, 1);
  EXPECT_EQ(r.Outcome->EnAttente, 1);
  // Five seconds passed on the local clock since the listing, and they are added to the store's
  // first clock. No other block waits, so the earliest and the latest date are equal.
  EXPECT_EQ(r.Outcome->LiberableDes, h0 + seconds(5) + kSevenDays);
  EXPECT_EQ(r.Outcome->LiberableTout, h0 + seconds(5) + kSevenDays);
  EXPECT_TRUE(b.m.mem.Has(b.orphan.Addr));
}

TEST(Sweep, ThisDevicesJournalBlockIsKept) {
  SweepRun b;
  const store::Block journal = testing::MakeBlock(10);
  // Thirty days old and outside every version: only the journal reference set below keeps it from
  // being set aside.
  b.addOrphan(journal, b.m.clock.Now() - hours(24 * 30));
  ASSERT_TRUE(b.m.mem.CompareAndSwapWAL(b.m.ctx, b.m.container, versions::kMe, 0, journal.Addr));
  const CompactionOutcome r = b.compacter();
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "");
  EXPECT_EQ(r.Outcome->Orphelins, 1);
  EXPECT_TRUE(b.m.mem.Has(journal.Addr));
  EXPECT_FALSE(b.m.mem.Has(b.orphan.Addr));
}

TEST(Sweep, WriteBetweenListingAndDeletionsStopsItFirst) {
  SweepRun b;
  // The first check of the head and the waiting writes has passed by then; the second one, after
  // the listing, has to notice this file.
  b.m.mem.BeforeCall(Op::kListLiveBlocks, 1, [&] { b.m.create(kRoot, "pendant"); });
  const CompactionOutcome r = b.compacter();
  ASSERT_TRUE(r.Outcome);
  EXPECT_TRUE(r.Outcome->ListeLue);
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "ecritures-en-attente");
  EXPECT_EQ(b.m.mem.Calls(Op::kRemoveIfBefore), 0u);
}

// A cancellation that interrupts a deletion stops the sweep without the
// summary line.
TEST(Sweep, CancelInterruptingADeletion) {
  SweepRun b;
  // With the fixture's own orphan that makes 121 candidates, enough to reach the report given at
  // 99.
  for (uint64_t i = 0; i < 120; ++i) {
    b.addOrphan(testing::MakeBlock(100 + i), b.m.clock.Now() - hours(24 * 9));
  }
  auto [ctx, cancel] = base::WithCancel(b.m.ctx);
  OptionsCompactage o;
  o.Progression = [cancel](std::string_view phase, ResultatCompactage r) {
    // That report comes after the loop has looked at the context and before the 100th deletion, so
    // the cancellation hits the deletion itself and the sweep ends without its summary.
    if (phase == "orphelins" && r.Orphelins == 99) cancel();
  };
  base::LogCapture journal;
  const CompactionOutcome r = b.compacter(o, &ctx);
  ASSERT_TRUE(r.Outcome);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled));
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "suppression-interrompue");
  EXPECT_EQ(r.Outcome->Orphelins, 99);
  EXPECT_FALSE(lineWith(journal, "[velmorfsd] orphelins mis de cote"));
  EXPECT_TRUE(lineWith(journal, "[velmorfsd] balayage des orphelins : suppression-interrompue : "));
}

TEST(Sweep, RateCapWaitThenHeadCheckedAgain) {
  SweepRun b;
  b.m.mem.FailCall(Op::kRemoveIfBefore, 1, store::ErrRateCapped);
  CompactionOutcome r;
  outsideTicks(b.m);
  std::thread run([&] { r = b.compacter(); });
  // Waits until the capped call has been made; only then does the run set its timer of 60 s.
  for (int i = 0; i < 10'000 && b.m.mem.Calls(Op::kRemoveIfBefore) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(b.m.clock.WaitForTimerAt(b.m.clock.Now() + seconds(60)));
  // Another device publishes during the wait.
  b.m.mem.ForceRef(b.m.container, base::Bytes(48, 0x55));
  b.m.clock.Advance(seconds(60));
  run.join();
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->Suspensions, 1);
  EXPECT_EQ(r.Outcome->OrphelinsMotif, "tete-changee");
  // Still one call: the check after the wait finds the new head before the deletion is tried
  // again.
  EXPECT_EQ(b.m.mem.Calls(Op::kRemoveIfBefore), 1u);
  EXPECT_TRUE(b.m.mem.Has(b.orphan.Addr));
}

}  // namespace
}  // namespace velmorfs::compaction
