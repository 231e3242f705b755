/*
 * Checks the handle table's numbering, its refusals and their exact texts, slot reuse, the slot
 * ceiling and behaviour under threads. The values are small tagged records, so a test can tell
 * which value a handle reached by comparing integers. The fixture gives its cases a fresh default
 * table, while the limit and concurrency cases build their own. A test peer sets a slot's
 * generation directly to reach the wrap-around.
 */
#include "api/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/errors.h"

namespace velmorfs::api {

// Reaches a slot's generation, which only billions of reuses would move.
struct HandleTableTestPeer {
  // The slot must already exist, because the index is not checked here. On a closed slot, the next
  // Open advances from the generation set.
  static void setGeneration(HandleTable& t, uint32_t index, uint32_t generation) {
    std::scoped_lock lock(t.mu_);
    t.slots_[index].generation = generation;
  }
};

namespace {

struct Tag : HandleValue {
  explicit Tag(int v) : value(v) {}
  int value;
};

std::shared_ptr<HandleValue> tag(int v) { return std::make_shared<Tag>(v); }

// Gives -1 for an empty pointer or a value that is not a Tag; the tags used in these tests are
// never negative, so -1 cannot be mistaken for one.
int tagOf(const std::shared_ptr<HandleValue>& v) {
  auto* t = dynamic_cast<Tag*>(v.get());
  return t ? t->value : -1;
}

class HandleTableTest : public ::testing::Test {
 protected:
  // On failure this records the error and returns 0, the handle that Resolve and Close refuse.
  Handle open(int v) {
    auto h = table.Open(tag(v));
    EXPECT_TRUE(h) << h.error().Text();
    return h.value_or(0);
  }
  int resolved(Handle h) {
    auto v = table.Resolve(h);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? tagOf(*v) : -1;
  }

  HandleTable table;
};

TEST_F(HandleTableTest, FirstHandlesOfANewTable) {
  EXPECT_EQ(open(10), 1u);
  EXPECT_EQ(open(11), (uint64_t{1} << 32) + 1);
  EXPECT_EQ(resolved(1), 10);
  EXPECT_EQ(resolved(NewHandle(1, 1)), 11);
  EXPECT_EQ(Index(NewHandle(7, 3)), 7u);
  EXPECT_EQ(Generation(NewHandle(7, 3)), 3u);
}

TEST_F(HandleTableTest, ReusedSlotRefusesTheStaleGeneration) {
  const Handle first = open(1);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the close
  // succeeded.
  ASSERT_FALSE(table.Close(first));
  const Handle second = open(2);
  EXPECT_EQ(second, 2u);  // slot 0, generation 2

  auto stale = table.Resolve(first);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrInvalidHandle));
  EXPECT_EQ(stale.error().Text(), "api: handle invalide: generation 1, attendu 2");
  const base::Error closeStale = table.Close(first);
  EXPECT_TRUE(base::Is(closeStale, ErrInvalidHandle));
  EXPECT_EQ(closeStale.Text(), "api: handle invalide: deja ferme ou generation obsolete");
  // The stale close left the new occupant alone.
  EXPECT_EQ(resolved(second), 2);
}

TEST_F(HandleTableTest, Refusals) {
  open(1);
  open(2);
  // Leaves slot 0 open and slot 1 closed, both at generation 1, which the cases below rely on.
  ASSERT_FALSE(table.Close(NewHandle(1, 1)));

  const struct {
    const char* what;
    Handle h;
    const char* resolveText;
    const char* closeText;
  } cases[] = {
      {"zero", 0, "api: handle invalide", "api: handle invalide"},
      {"beyond the table", NewHandle(5, 1), "api: handle invalide: index 5 hors table",
       "api: handle invalide: index 5 hors table"},
      {"closed slot", NewHandle(1, 1), "api: handle invalide: index 1 ferme",
       "api: handle invalide: deja ferme ou generation obsolete"},
      {"future generation", NewHandle(0, 2), "api: handle invalide: generation 2, attendu 1",
       "api: handle invalide: deja ferme ou generation obsolete"},
  };
  // Both calls are tried because their texts differ: Resolve tells a closed slot from a wrong
  // generation, while Close reports the two alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = table.Resolve(c.h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidHandle));
    EXPECT_EQ(r.error().Text(), c.resolveText);
    const base::Error err = table.Close(c.h);
    EXPECT_TRUE(base::Is(err, ErrInvalidHandle));
    EXPECT_EQ(err.Text(), c.closeText);
  }
  // Handle 1 is slot 0 at generation 1; the refused closes must not have freed it.
  EXPECT_EQ(resolved(1), 1);
}

TEST_F(HandleTableTest, FreedSlotsReusedLastInFirstOut) {
  const Handle a = open(0);
  open(1);
  const Handle c = open(2);
  ASSERT_FALSE(table.Close(a));
  ASSERT_FALSE(table.Close(c));
  // Slot 2 was freed last, so it comes back first, at generation 2. Once both freed slots are
  // taken, the third open appends slot 3.
  EXPECT_EQ(open(3), NewHandle(2, 2));
  EXPECT_EQ(open(4), NewHandle(0, 2));
  EXPECT_EQ(open(5), NewHandle(3, 1));
}

TEST_F(HandleTableTest, CloseAllReturnsOpenValuesInSlotOrder) {
  open(0);
  const Handle b = open(1);
  open(2);
  ASSERT_FALSE(table.Close(b));
  std::vector<int> got;
  for (const auto& v : table.CloseAll()) got.push_back(tagOf(v));
  EXPECT_EQ(got, (std::vector<int>{0, 2}));
  EXPECT_TRUE(table.CloseAll().empty());
  int seen = 0;
  table.Each([&](const std::shared_ptr<HandleValue>&) { ++seen; });
  EXPECT_EQ(seen, 0);
  EXPECT_FALSE(table.Resolve(1));
  // The highest index that was open comes back first.
  EXPECT_EQ(open(9), NewHandle(2, 2));
}

TEST_F(HandleTableTest, EachVisitsOpenSlotsInOrder) {
  open(5);
  const Handle b = open(6);
  open(7);
  ASSERT_FALSE(table.Close(b));
  std::vector<int> got;
  table.Each([&](const std::shared_ptr<HandleValue>& v) { got.push_back(tagOf(v)); });
  EXPECT_EQ(got, (std::vector<int>{5, 7}));
}

TEST_F(HandleTableTest, ValueOutlivesItsCloseWhileResolved) {
  const Handle h = open(42);
  auto v = table.Resolve(h);
  ASSERT_TRUE(v);
  // Close drops only the table's reference; the pointer held in v keeps the Tag alive.
  ASSERT_FALSE(table.Close(h));
  EXPECT_EQ(tagOf(*v), 42);
}

TEST(HandleTableLimitTest, SaturatedTableRefusesUntilASlotIsFreed) {
  HandleTable table(2);
  auto a = table.Open(tag(0));
  ASSERT_TRUE(a);
  ASSERT_TRUE(table.Open(tag(1)));
  auto full = table.Open(tag(2));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrTableSaturated));
  EXPECT_FALSE(base::Is(full.error(), ErrInvalidHandle));
  // Freeing slot 0 lets the table accept again at its ceiling of two slots, and the reuse moves
  // the generation to 2.
  ASSERT_FALSE(table.Close(*a));
  EXPECT_EQ(table.Open(tag(3)).value(), NewHandle(0, 2));
}

TEST(HandleTableLimitTest, GenerationWrapsPastZero) {
  // Slot 0 at generation 0 would hand out handle 0, which names nothing.
  HandleTable table;
  auto h = table.Open(tag(1));
  ASSERT_TRUE(h);
  ASSERT_FALSE(table.Close(*h));
  // Adding one to 4294967295 would give 0 in 32 bits; the next Open must give generation 1
  // instead.
  HandleTableTestPeer::setGeneration(table, 0, UINT32_MAX);
  auto wrapped = table.Open(tag(2));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, NewHandle(0, 1));
  auto v = table.Resolve(*wrapped);
  ASSERT_TRUE(v);
  EXPECT_EQ(tagOf(*v), 2);
  EXPECT_FALSE(table.Close(*wrapped));
}

TEST(HandleTableConcurrencyTest, ConcurrentRequestsNeverReachAnotherValue) {
  HandleTable table;
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Handle> stale;
      for (int i = 0; i < kRounds; ++i) {
        // Distinct for every thread and round, so reaching another thread's value shows up: thread
        // 2 in round 7 uses 1007.
        const int v = t * kRounds + i;
        auto h = table.Open(tag(v));
        if (!h) {
          ++faults;
          continue;
        }
        auto r = table.Resolve(*h);
        if (!r || tagOf(*r) != v) ++faults;
        table.Each([](const std::shared_ptr<HandleValue>& x) { (void)tagOf(x); });
        if (table.Close(*h)) ++faults;
        stale.push_back(*h);
        // A handle closed earlier never reaches whoever holds its slot now.
        for (Handle s : stale) {
          // The handle just closed is in the list too, so a round tries at most nine: eight kept
          // from before and the new one.
          if (table.Resolve(s)) ++faults;
        }
        if (stale.size() > 8) stale.erase(stale.begin());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(table.CloseAll().empty());
}

}  // namespace
}  // namespace velmorfs::api
