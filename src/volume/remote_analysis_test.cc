// The analysis of other devices' publications: device B changes files made
// old on the clock and publishes, device A is woken, reloads and hands the
// signals to its observer; then the analysis alone, over B's versions and
// over crafted ones.

#include "volume/remote_analysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "block/block.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "testing/fixed_random.h"
#include "testing/store/superblocks.h"
#include "testing/volume/recording_observer.h"
#include "volume/devices_test.h"
#include "volume/internal.h"
#include "volume/published_trees.h"
#include "volume/samples_test.h"
#include "volume/table_diff.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using base::Bytes;
using std::chrono::minutes;

// Records the remote signals; this device's file events are ignored. The
// first delivery can be held until the test lets it go.
class signalRecorder final : public Observateur, public ObservateurDistant {
 public:
  void Cree(uint64_t, std::string_view) override {}
  void Reecrit(uint64_t, base::TimePoint, base::ByteView) override {}
  void Renomme(uint64_t, std::string_view, std::string_view) override {}
  void Supprime(uint64_t, std::string_view) override {}
  // The mutex is released before the wait, so the test can call got() while a delivery is held.
  void Distants(const std::vector<SignalDistant>& signals) override {
    {
      std::scoped_lock lock(mu_);
      for (const SignalDistant& s : signals) got_.push_back(s);
      ++calls_;
      // Letting later calls through also protects entered_: a promise accepts one value, and a
      // second set_value would throw.
      if (calls_ > 1 || !hold_) return;
    }
    entered_.set_value();
    resume_.wait();
  }

  // Call it before the first request, since hold_ is written without the mutex.
  void holdFirst() { hold_ = true; }
  // Usable once per recorder, because a promise hands out its future a single time. The wait is
  // bounded, so a delivery that never comes fails the test instead of hanging it.
  bool waitHeld() { return entered_.get_future().wait_for(kPatience) == std::future_status::ready; }
  // Must come before waiting for the analysis to end: until then the worker is parked inside
  // Distants.
  void resume() { go_.set_value(); }

  std::vector<SignalDistant> got() {
    std::scoped_lock lock(mu_);
    return got_;
  }
  std::vector<uint64_t> nodes() {
    std::vector<uint64_t> r;
    for (const SignalDistant& s : got()) r.push_back(s.NodeID);
    return r;
  }
  bool has(uint64_t node) { return std::ranges::count(nodes(), node) > 0; }

 private:
  std::mutex mu_;
  std::vector<SignalDistant> got_;
  int calls_ = 0;
  bool hold_ = false;
  std::promise<void> entered_;
  std::promise<void> go_;
  // Built from go_, so it has to be declared after it.
  std::shared_future<void> resume_ = go_.get_future().share();
};

// Public: the cases of the table test call the helpers.
class RemoteAnalysisTest : public ::testing::Test {
 public:
  // The recorder is installed on A alone, while the helpers below change files through B. Whatever
  // it receives has therefore passed through A's analysis.
  RemoteAnalysisTest() {
    a_ = &bench_.mount(0);
    b_ = &bench_.mount(1);
    a_->Observer(recorder_);
  }
  uint64_t create(std::string_view name, size_t size, uint64_t dir = kRoot) {
    auto f = b_->Create(bench_.ctx, dir, name);
    EXPECT_TRUE(f) << f.error().Text();
    if (size > 0) {
      EXPECT_FALSE(b_->WriteAt(bench_.ctx, *f, Bytes(size, 0x61), 0).Err);
    }
    return *f;
  }
  // Overwrites the start with bytes that differ from the 0x61 fill, so the first block changes
  // while a 100-byte file keeps its size.
  void rewrite(uint64_t f) { EXPECT_FALSE(b_->WriteAt(bench_.ctx, f, Bytes(5, 1), 0).Err); }
  // Publishes B's changes, and gives B's new head.
  Bytes publish() {
    EXPECT_FALSE(b_->Flush(bench_.ctx));
    return internals(*b_).etat().second;
  }
  // Publishes B's changes and waits until A's analysis of them is over: a
  // rewrite of the sentinel file, published next, is the last signal.
  void publishAndWait() {
    // The order is what makes the wait valid: publications are analysed oldest first, so once the
    // sentinel's signal is in, those of the change before it have been delivered, whether A
    // handled both in one run or two. The sentinel must be old by then and must not have given a
    // signal earlier.
    publish();
    rewrite(sentinel_);
    publish();
    ASSERT_TRUE(eventually([&] { return recorder_->has(sentinel_); }));
  }
  std::vector<SignalDistant> signalsBut(uint64_t node) {
    std::vector<SignalDistant> r;
    for (const SignalDistant& s : recorder_->got()) {
      if (s.NodeID != node) r.push_back(s);
    }
    return r;
  }
  // An analysis of its own over A's view of the store.
  std::unique_ptr<remoteAnalysis> analysis(std::shared_ptr<Observateur> o) {
    // Independent of the analysis A runs itself: it has its own observer and starts with no own
    // publications remembered. The lambda holds a copy of the pointer, which keeps the observer
    // alive as long as the analysis.
    return std::make_unique<remoteAnalysis>(PublishedTrees(*a_), [o] { return o; });
  }

  devicesBench bench_{2};
  Volume* a_ = nullptr;
  Volume* b_ = nullptr;
  std::shared_ptr<signalRecorder> recorder_ = std::make_shared<signalRecorder>();
  uint64_t sentinel_ = 0;
};

TEST_F(RemoteAnalysisTest, ChangesOfOldFilesOnAnotherDeviceBecomeSignals) {
  // make prepares and gives the file, age decides whether it gets past the two-minute youth limit,
  // and change is what B then publishes. The last three fields are compared only when a signal is
  // wanted.
  struct Case {
    const char* name;
    std::function<uint64_t(RemoteAnalysisTest&)> make;  // gives the file
    bool age;
    std::function<void(RemoteAnalysisTest&, uint64_t)> change;
    bool wantSignal;
    GenreDistant genre;
    const char* old;
    const char* fresh;
  };
  const Case cases[] = {
      {"rewrite", [](auto& t) { return t.create("r.txt", 100); }, true,
       [](auto& t, uint64_t f) { t.rewrite(f); }, true, GenreReecrit, "", ""},
      {"shrink", [](auto& t) { return t.create("s.txt", 70'000); }, true,
       [](auto& t, uint64_t f) { EXPECT_FALSE(t.b_->Truncate(t.bench_.ctx, f, 65'536)); }, true,
       GenreReecrit, "", ""},
      {"append after the first block", [](auto& t) { return t.create("a.txt", 65'536); }, true,
       [](auto& t, uint64_t f) {
         // Starting at offset 65,536 leaves the first block alone and grows the file to 65,541
         // bytes, so it passes as an append.
         EXPECT_FALSE(t.b_->WriteAt(t.bench_.ctx, f, Bytes(5, 1), 65'536).Err);
       },
       false, GenreReecrit, "", ""},
      {"deletion", [](auto& t) { return t.create("d.txt", 100); }, true,
       [](auto& t, uint64_t) { EXPECT_FALSE(t.b_->Unlink(t.bench_.ctx, kRoot, "d.txt")); }, true,
       GenreSupprime, "d.txt", ""},
      {"rename in a changed directory", [](auto& t) { return t.create("n.txt", 100); }, true,
       [](auto& t, uint64_t) {
         // Both names belong to the root, which is listed in the two versions: n.txt in the older,
         // m.txt in the newer, under one NodeID.
         EXPECT_FALSE(t.b_->Rename(t.bench_.ctx, kRoot, "n.txt", kRoot, "m.txt"));
       },
       true, GenreRenomme, "n.txt", "m.txt"},
      {"move between directories",
       [](auto& t) {
         // The target directory is made here rather than in the change, so it is already published
         // when the move happens.
         EXPECT_TRUE(t.b_->Mkdir(t.bench_.ctx, kRoot, "dossier"));
         return t.create("v.txt", 100);
       },
       true,
       [](auto& t, uint64_t) {
         auto d = t.b_->Lookup(t.bench_.ctx, kRoot, "dossier");
         ASSERT_TRUE(d);
         // The NodeID appears as v.txt in the older and the newer listings, and equal names give
         // no rename signal.
         EXPECT_FALSE(t.b_->Rename(t.bench_.ctx, kRoot, "v.txt", *d, "v.txt"));
       },
       false, GenreRenomme, "", ""},
      {"a young file rewritten", [](auto& t) { return t.create("y.txt", 100); }, false,
       [](auto& t, uint64_t f) { t.rewrite(f); }, false, GenreReecrit, "", ""},
      {"a young file deleted", [](auto& t) { return t.create("z.txt", 100); }, false,
       [](auto& t, uint64_t) { EXPECT_FALSE(t.b_->Unlink(t.bench_.ctx, kRoot, "z.txt")); }, false,
       GenreSupprime, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteAnalysisTest& t = *this;
    // The sentinel is always old; the file only when the case says so.
    sentinel_ = create(std::string("sentinel-") + c.name, 100);
    publish();
    // Three minutes exceed the two-minute youth limit, so the sentinel's rewrite will give a
    // signal. The case's file is created only afterwards and starts at age zero.
    bench_.clock.Advance(minutes(3));
    const uint64_t f = c.make(t);
    // The file has to be in a published version before it changes; otherwise the comparison would
    // see a creation, which gives no signal.
    publish();
    if (c.age) bench_.clock.Advance(minutes(3));
    // The recorder is shared by all the cases, so signals of earlier ones, their sentinels
    // included, are still in it. This count lets them be cut off the front below.
    const size_t before = recorder_->got().size();
    c.change(t, f);
    publishAndWait();
    std::vector<SignalDistant> got = signalsBut(sentinel_);
    // The current sentinel gives no signal before the count is taken, so removing it does not
    // shift the older entries. The min keeps the erase within the list if fewer came back.
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(before, got.size())));
    if (!c.wantSignal) {
      // The message, and with it got[0], is evaluated only on failure, when the list has at least
      // one element.
      EXPECT_TRUE(got.empty()) << got.size() << " signal(s), the first of kind " << got[0].Genre;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Genre, c.genre);
    EXPECT_EQ(got[0].NodeID, f);
    EXPECT_EQ(got[0].Ancien, c.old);
    EXPECT_EQ(got[0].Nouveau, c.fresh);
    // A signal carries its publication's time, and the manual clock has not moved since the change
    // was published.
    EXPECT_EQ(base::UnixSeconds(got[0].Le), base::UnixSeconds(bench_.clock.Now()));
  }
}

TEST_F(RemoteAnalysisTest, RequestsArrivingDuringARunCoalesce) {
  const uint64_t f1 = create("un.txt", 100);
  const uint64_t f2 = create("deux.txt", 100);
  const uint64_t f3 = create("trois.txt", 100);
  const Bytes p0 = publish();
  // Makes the three files old enough for their rewrites to count. The publications after it share
  // one clock time, so none falls outside the ten-minute window.
  bench_.clock.Advance(minutes(3));
  rewrite(f1);
  const Bytes p1 = publish();
  rewrite(f2);
  const Bytes p2 = publish();
  rewrite(f3);
  const Bytes p3 = publish();

  auto recorder = std::make_shared<signalRecorder>();
  recorder->holdFirst();
  auto analyzer = analysis(recorder);
  // Covers f1's rewrite alone; its delivery is held, which keeps the run open while the next two
  // requests arrive.
  analyzer->planifierAnalyse(p0, p1);
  ASSERT_TRUE(recorder->waitHeld());
  // Both wait as one: from the first one's start to the last one's end. A
  // second run of its own would give f1 again.
  analyzer->planifierAnalyse(p1, p2);
  analyzer->planifierAnalyse(p0, p3);
  // Needed before waitIdle, which would otherwise wait on a worker that is itself waiting for
  // this.
  recorder->resume();
  analyzer->waitIdle();
  // f1 comes from the held run, then the merged run from p1 to p3 gives f2 and f3 in publication
  // order.
  EXPECT_EQ(recorder->nodes(), (std::vector<uint64_t>{f1, f2, f3}));
}

TEST_F(RemoteAnalysisTest, OnlyTheLastTenMinutesOfTheChainAreAnalysed) {
  const uint64_t f1 = create("un.txt", 100);
  const uint64_t f2 = create("deux.txt", 100);
  const Bytes p0 = publish();
  bench_.clock.Advance(minutes(3));
  rewrite(f1);
  const Bytes p1 = publish();
  // Puts p0 at minute 0, p1 at 3 and p2 at 14. From p2 the window reaches back to minute 4, so p1
  // lies just outside it.
  bench_.clock.Advance(minutes(11));
  rewrite(f2);
  const Bytes p2 = publish();

  struct Case {
    const char* name;
    Bytes since, until;
    std::vector<uint64_t> want;
  };
  // In the first case p1 is the newest and p0 only three minutes older, so f1 is reported. In the
  // second the walk stops at p1, which serves as the base for p2, and f2 alone comes out.
  const Case cases[] = {
      {"recent", p0, p1, {f1}},
      {"the older publication only precedes", p0, p2, {f2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<signalRecorder>();
    auto analyzer = analysis(recorder);
    analyzer->planifierAnalyse(c.since, c.until);
    analyzer->waitIdle();
    EXPECT_EQ(recorder->nodes(), c.want);
  }
}

// --- Crafted versions -----------------------------------------------------------------

class CraftedVersionsTest : public RemoteAnalysisTest {
 protected:
  // A table of `count` NodeIDs from 4, each mapped to an address made of
  // `mark`, sealed into the store; gives its root.
  Bytes writeTable(size_t count, uint8_t mark) {
    // Builds two levels: leaves at level 0 filled to capacity, and one root at level 1 that maps
    // each leaf's first NodeID to the leaf's address.
    const crypto::Suite& suite = crypto::DefaultSuite();
    const size_t capacity = inode::PageCapacity(suite);
    inode::Page root = inode::NewPage(devicesBench::kGen, 1);
    for (size_t first = 0; first < count; first += capacity) {
      inode::Page leaf = inode::NewPage(devicesBench::kGen, 0);
      for (size_t i = first; i < std::min(count, first + capacity); ++i) {
        Bytes addr(48, mark);
        // The index fills the first two bytes, so addresses within a table are distinct up to
        // 65,536 entries. The other 46 keep the mark: tables with the same mark agree on their
        // common NodeIDs, and tables with different marks differ at every one.
        addr[0] = static_cast<uint8_t>(i >> 8);
        addr[1] = static_cast<uint8_t>(i);
        EXPECT_FALSE(leaf.Insert(suite, 4 + i, addr));
      }
      // The leaf is sealed first because its address is known only from the sealed bytes.
      EXPECT_FALSE(root.Insert(suite, 4 + first, seal(*leaf.Marshal(suite))));
    }
    return seal(*root.Marshal(suite));
  }
  Bytes seal(const Bytes& plaintext) {
    auto key = bench_.keys.TreeKey(devicesBench::kGen);
    auto sealed = block::Seal(crypto::DefaultSuite(), random_, key->View(), plaintext);
    auto addr = block::Address(*sealed);
    EXPECT_FALSE(bench_.shared.Put(bench_.ctx, store::Block{*addr, std::move(*sealed)}));
    return *addr;
  }
  // A copy of `base` as `edit` changes it, sealed into the store.
  Bytes writeSuperblock(const commit::Superblock& base,
                        const std::function<void(commit::Superblock&)>& edit) {
    // Fields the edit leaves alone come from base, PrevBlock and the timestamp included, so a copy
    // stays linked to the same predecessor unless the edit replaces it.
    commit::Superblock sb = base;
    edit(sb);
    auto key = bench_.keys.TreeKey(devicesBench::kGen);
    auto addr = testing::SealSuperblock(bench_.ctx, bench_.shared, crypto::DefaultSuite(), random_,
                                        key->View(), sb);
    EXPECT_TRUE(addr) << addr.error().Text();
    return *addr;
  }
  commit::Superblock head() { return *internals(*a_).etat().first; }

  testing::FixedRandom random_{7};
};

TEST_F(CraftedVersionsTest, TablesCompareByNodeIDFromTheNewerSide) {
  // The 1,500 entries are also the first 1,500 of the large table, so those two differ only by the
  // 500 nodes at its end.
  const Bytes small = writeTable(1'500, 0x11);
  const Bytes large = writeTable(2'000, 0x11);
  const Bytes other = writeTable(2'000, 0x22);
  struct Case {
    const char* name;
    Bytes before, after;
    size_t limit;
    size_t changes;
    bool allNew;  // every change is a node absent before
    bool truncated;
  };
  // The comparison follows the newer table: a node found there alone is a change with an empty
  // Avant, while one found only in the older table is no change at all.
  const Case cases[] = {
      {"the same table", large, large, 100, 0, false, false},
      {"nodes added", small, large, 1'000, 500, true, false},
      {"nodes only in the older table", large, small, 1'000, 0, false, false},
      {"every address changed", large, other, 5'000, 2'000, false, false},
      {"more changes than the limit", large, other, 100, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DifferencierTable(PublishedTrees(*a_), bench_.ctx, c.before, c.after,
                               devicesBench::kGen, c.limit);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->Tronque, c.truncated);
    // How many changes a cut comparison lists is not checked, so the count in that case's row
    // plays no part.
    if (c.truncated) continue;
    ASSERT_EQ(d->Changements.size(), c.changes);
    for (const ChangementTable& ch : d->Changements) {
      EXPECT_EQ(ch.Avant.empty(), c.allNew);
      // A node absent before has no earlier generation either, which shows as 0.
      EXPECT_EQ(ch.GenAvant, c.allNew ? 0u : devicesBench::kGen);
      EXPECT_EQ(ch.GenApres, devicesBench::kGen);
      EXPECT_NE(ch.Avant, ch.Apres);
    }
    if (c.allNew) {
      // NodeIDs start at 4 and the small table holds 1,500 of them, so the first one added is
      // 1,504.
      EXPECT_EQ(d->Changements.front().NodeID, 4u + 1'500);
    }
  }
}

TEST_F(CraftedVersionsTest, TooManyChangedNodesGiveOneMassChange) {
  // One node over the limit of 20,000, all present on both sides with different addresses; exactly
  // 20,000 would not be a mass change.
  const Bytes before = writeTable(remoteAnalysis::kChangesMax + 1, 0x11);
  const Bytes after = writeTable(remoteAnalysis::kChangesMax + 1, 0x22);
  // Both versions copy the same head, so their times and tree generations match and neither rule
  // for skipping a publication applies. PrevBlock on the second is what links them into a chain.
  const Bytes s1 = writeSuperblock(head(), [&](commit::Superblock& sb) { sb.InodeRoot = before; });
  const Bytes s2 = writeSuperblock(head(), [&](commit::Superblock& sb) {
    sb.InodeRoot = after;
    sb.PrevBlock = s1;
  });
  auto analyzer = analysis(recorder_);
  analyzer->planifierAnalyse(s1, s2);
  analyzer->waitIdle();
  ASSERT_EQ(recorder_->got().size(), 1u);
  EXPECT_EQ(recorder_->got()[0].Genre, GenreMassif);
  EXPECT_EQ(recorder_->got()[0].NodeID, 0u);
}

TEST_F(CraftedVersionsTest, OwnRestoringAndKeyChangingPublicationsGiveNothing) {
  // A rewrite published by B, then copies of its superblock, marked.
  const uint64_t f = create("r.txt", 100);
  const Bytes before = publish();
  bench_.clock.Advance(minutes(3));
  rewrite(f);
  publish();
  // Its PrevBlock leads to the version before the rewrite, and the copies below keep that link, so
  // each is compared with the same predecessor.
  const commit::Superblock published = *internals(*b_).etat().first;

  struct Case {
    const char* name;
    std::function<void(commit::Superblock&)> edit;
    bool own;
    bool wantSignal;
  };
  // The unmarked copy is the control: it gives the signal, so silence in the other cases comes
  // from the mark and not from the data.
  const Case cases[] = {
      {"as published", [](commit::Superblock&) {}, false, true},
      {"restoring", [](commit::Superblock& sb) { sb.Features.Compat |= commit::kRestoreCompat; },
       false, false},
      {"key change", [](commit::Superblock& sb) { sb.TreeGeneration += 1; }, false, false},
      {"this device's own", [](commit::Superblock&) {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new analysis for each case starts with no remembered publications, so the address noted in
    // the last case cannot influence another.
    auto recorder = std::make_shared<signalRecorder>();
    auto analyzer = analysis(recorder);
    const Bytes s = writeSuperblock(published, c.edit);
    // Noted before the request, because the worker may look the address up as soon as it starts.
    if (c.own) analyzer->noterMaPublication(s);
    analyzer->planifierAnalyse(before, s);
    analyzer->waitIdle();
    EXPECT_EQ(recorder->has(f), c.wantSignal);
  }
}

TEST_F(CraftedVersionsTest, WithoutAnObserverOfRemoteSignalsNothingIsRead) {
  const Bytes before = writeTable(10, 0x11);
  const Bytes after = writeTable(10, 0x22);
  const Bytes s1 = writeSuperblock(head(), [&](commit::Superblock& sb) { sb.InodeRoot = before; });
  const Bytes s2 = writeSuperblock(head(), [&](commit::Superblock& sb) {
    sb.InodeRoot = after;
    sb.PrevBlock = s1;
  });
  // Taken after the crafted versions are written, so the count compared at the end covers the
  // requests alone.
  const uint64_t gets = bench_[0].store->Calls(testing::MemStore::Op::kGet);
  // Covers both ways of having no remote side: no observer at all, and one that handles file
  // events but not remote signals.
  for (std::shared_ptr<Observateur> o :
       {std::shared_ptr<Observateur>(),
        std::shared_ptr<Observateur>(std::make_shared<testing::RecordingObserver>())}) {
    auto analyzer = analysis(o);
    analyzer->planifierAnalyse(s1, s2);
    // Returns only after the worker has ended, so no read can be added once the count is compared.
    analyzer->arreter();
  }
  EXPECT_EQ(bench_[0].store->Calls(testing::MemStore::Op::kGet), gets);
}

}  // namespace
}  // namespace velmorfs::volume
