#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "versions/fixture_test.h"

namespace velmorfs::versions {
namespace {

// Listings, comparisons and statistics beside a writer: each sees one
// published state whole, and nothing races (the ThreadSanitizer build
// runs this).
TEST(Concurrency, ReadersBesideAWriter) {
  MountedVolume m(VolumeSetup{.history = true});
  const base::Bytes genesis = m.head();
  constexpr int kWrites = 8;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};

  auto write = [&] {
    for (int i = 0; i < kWrites; ++i) {
      auto n = m.v->Create(m.ctx, inode::kRootNodeID, "f" + std::to_string(i));
      ASSERT_TRUE(n);
      const volume::IoCount c = m.v->WriteAt(m.ctx, *n, base::Bytes(100, 1), 0);
      ASSERT_FALSE(c.Err);
      ASSERT_FALSE(m.v->Flush(m.ctx));
      m.history->Publish(m.headRecord());
    }
  };
  std::thread writer([&] {
    write();  // a failed assertion returns early; the readers still stop
    done = true;
  });
  auto reader = [&](int kind) {
    const Catalog c = m.catalog();
    // At least one pass after the writer ends.
    for (bool last = false; !last;) {
      last = done.load();
      if (kind == 0) {
        auto l = c.Versions(m.ctx, kThirtyDays);
        ASSERT_TRUE(l) << l.error().Text();
        EXPECT_TRUE(l->Walk.ChaineComplete);
        EXPECT_EQ(l->Versions.back().Adresse, genesis);
      } else if (kind == 1) {
        auto r = c.Comparer(m.ctx, genesis, kThirtyDays);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->Crees, static_cast<int>(r->Changements.size()));
        EXPECT_EQ(r->Supprimes + r->Modifies, 0);
      } else {
        auto s = c.Stats(m.ctx);
        ASSERT_TRUE(s) << s.error().Text();
        EXPECT_EQ(s->Repertoires, 1);
      }
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int kind = 0; kind < 3; ++kind) readers.emplace_back(reader, kind);
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_GE(reads.load(), 3);

  auto r = m.catalog().Comparer(m.ctx, genesis, kThirtyDays);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Crees, kWrites);
}

}  // namespace
}  // namespace velmorfs::versions
