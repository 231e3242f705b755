/*
 * Checks the adapters against an in-memory store and a scripted history. The reference tests
 * cancel the context before the first use, then compare what the adapter returns with what the
 * store itself holds. The history tests use a fake that records its requests, so that cursors and
 * page sizes are checked along with the roots. In that fake, position, sequence and publication
 * time follow from one another, and the expected counts are worked out from them.
 */
#include "volume/references.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "volume/samples_test.h"

namespace velmorfs::volume {
namespace {

using testing::MemStore;

const base::Bytes kPseudonym(32, 0xD1);

TEST(References, RootReferenceIsTheStoresAndOutlivesItsContext) {
  MemStore blockStore;
  auto [ctx, stop] = base::WithCancel(base::Background());
  auto ref = NewRootRef(blockStore, kContainer, ctx);
  stop();  // the daemon's stop: the last publication must still get through

  auto missing = ref->Read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), store::ErrReferenceNotFound));
  const base::Bytes a(48, 1);
  EXPECT_EQ(ref->CompareAndSwap(0, a), 1u);
  EXPECT_EQ(ref->Read(), (commit::RootValue{a, 1}));
  EXPECT_EQ(blockStore.PeekRef(kContainer), (store::RefValue{a, 1}));
  // The write above moved the sequence to 1, so expecting 0 again must be refused.
  auto stale = ref->CompareAndSwap(0, base::Bytes(48, 2));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), store::ErrSequenceExceeded));
}

TEST(References, JournalReferenceOfThisDevice) {
  MemStore blockStore;
  auto [ctx, stop] = base::WithCancel(base::Background());
  auto wal = NewJournalRef(blockStore, kContainer, kPseudonym, ctx);
  stop();
  EXPECT_TRUE(base::Is(wal->Read().error(), store::ErrReferenceNotFound));
  const base::Bytes a(48, 3);
  EXPECT_EQ(wal->CompareAndSwap(0, a), 1u);
  EXPECT_EQ(blockStore.PeekWAL(kContainer, kPseudonym), (store::RefValue{a, 1}));
  EXPECT_EQ(wal->Read(), (store::RefValue{a, 1}));
  // An Error converts to true when it holds a failure, so false here means the deletion succeeded.
  EXPECT_FALSE(wal->Delete());
  EXPECT_FALSE(blockStore.PeekWAL(kContainer, kPseudonym).has_value());
}

// A history of roots with sequences n..1, newest first; a page's cursor is
// the sequence below which it starts.
class storeHistory final : public store::HistoryStore {
 public:
  explicit storeHistory(uint64_t n) {
    // Counts down to 1 and stops when `s` reaches 0, so the unsigned counter never wraps. The
    // address byte repeats every 256 sequences; the sequence is what tells the roots apart.
    for (uint64_t s = n; s >= 1; --s) {
      roots.push_back(store::RacineConsignee{
          base::Bytes(48, static_cast<uint8_t>(s)),
          s,
          base::TimePoint(std::chrono::seconds(1'000'000 + 10 * static_cast<int64_t>(s))),
          {}});
    }
  }

  base::Result<store::HistoryPage> History(const base::Context&, base::ByteView container,
                                           uint64_t before, int limit) override {
    requests.emplace_back(before, limit);
    EXPECT_EQ(base::Bytes(container.begin(), container.end()), kContainer);
    store::HistoryPage page;
    for (const store::RacineConsignee& r : roots) {
      // A cursor of 0 skips nothing and starts at the newest root. Otherwise the cursor itself is
      // excluded, so the last sequence of one page can serve as the cursor of the next without a
      // duplicate.
      if (before != 0 && r.Sequence >= before) continue;
      if (static_cast<int>(page.Entries.size()) == limit) break;
      page.Entries.push_back(r);
    }
    // Next stays 0 once sequence 1 has been given, which ends the walk.
    if (!page.Entries.empty() && page.Entries.back().Sequence > 1) {
      page.Next = page.Entries.back().Sequence;
    }
    // The first page keeps its real cursor, since a frozen 0 would read as the end of the history.
    if (frozenCursor && before != 0) page.Next = before;
    return page;
  }
  base::Result<int64_t> BringBack(const base::Context&, base::ByteView container,
                                  base::TimePoint since) override {
    broughtBack = {base::Bytes(container.begin(), container.end()), since};
    return 12;
  }

  std::vector<store::RacineConsignee> roots;
  std::vector<std::pair<uint64_t, int>> requests;
  bool frozenCursor = false;
  std::pair<base::Bytes, base::TimePoint> broughtBack;
};

// Must stay the same formula as in storeHistory's constructor: the cases below use it to land
// exactly on a root's publication time.
base::TimePoint instantOf(uint64_t seq) {
  return base::TimePoint(std::chrono::seconds(1'000'000 + 10 * static_cast<int64_t>(seq)));
}

TEST(References, HistoryPagesBy500) {
  storeHistory st(1200);
  auto h = NewContainerHistory(st, kContainer, kPseudonym);
  const base::Context ctx = base::Background();
  auto all = h->Racines(ctx, 10'000);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, st.roots);
  // The first page holds 1200 down to 701 and the second 700 down to 201, hence the cursors 701
  // and 201; the third asks for 500 and gets the last 200.
  EXPECT_EQ(st.requests, (std::vector<std::pair<uint64_t, int>>{{0, 500}, {701, 500}, {201, 500}}));

  st.requests.clear();
  EXPECT_EQ(h->Racines(ctx, 700)->size(), 700u);
  EXPECT_EQ(st.requests, (std::vector<std::pair<uint64_t, int>>{{0, 500}, {701, 200}}));
  st.requests.clear();
  EXPECT_TRUE(h->Racines(ctx, 0)->empty());
  EXPECT_TRUE(st.requests.empty());

  EXPECT_EQ(h->Moi(), kPseudonym);
  EXPECT_EQ(h->Ramener(ctx, instantOf(5)), 12);
  EXPECT_EQ(st.broughtBack, (std::pair{kContainer, instantOf(5)}));
}

TEST(References, HistorySinceAnInstant) {
  storeHistory st(1200);
  // Roots run from 1200 downwards, so index 100 is sequence 1100. Its zero time is earlier than
  // every instant tested and would stop the walk there if it were compared like the others.
  st.roots[100].PublieLe = {};  // sequence 1100: no publication time
  auto h = NewContainerHistory(st, kContainer, kPseudonym);
  auto* since = dynamic_cast<HistoriqueDepuis*>(h.get());
  ASSERT_NE(since, nullptr);
  const base::Context ctx = base::Background();

  struct Case {
    const char* name;
    base::TimePoint instant;
    int limit;
    bool frozen;
    size_t count;
    bool complete;
  };
  // For instant 1050, the roots 1200 to 1051 are kept and 1050, equal to the instant, is not: 150
  // roots. With the frozen cursor, the second page is kept before its cursor 701 is seen to
  // repeat, which gives 1000 roots and an incomplete result.
  const Case testCase[] = {
      {"older than every root", instantOf(0), 10'000, false, 1200, true},
      {"stops before the first root not after the instant", instantOf(1050), 10'000, false, 150,
       true},
      {"the limit comes first", instantOf(0), 700, false, 700, false},
      {"a cursor that does not move back", instantOf(0), 10'000, true, 1000, false},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    st.frozenCursor = c.frozen;
    auto r = since->RacinesDepuis(ctx, c.instant, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->racines.size(), c.count);
    EXPECT_EQ(r->complete, c.complete);
    // The root without a time never ends the walk.
    if (c.count > 100) {
      // Finding sequence 1100 at its own index shows that the root without a time is kept in the
      // result, not just passed over.
      EXPECT_EQ(r->racines[100].Sequence, 1100u);
    }
  }
}

TEST(References, NoHistoryWithoutTheStoresHistory) {
  MemStore blockStore;
  // The cast names the overload that looks for a HistoryStore at run time; MemStore is not one, so
  // the result is null.
  EXPECT_EQ(NewContainerHistory(static_cast<store::Store&>(blockStore), kContainer, kPseudonym),
            nullptr);
}

}  // namespace
}  // namespace velmorfs::volume
