// A large file's indirect blocks wait in memory with its inode: what reads
// see meanwhile, and what survives whatever seals them (a durability point
// then a crash, a publication, a truncation), an abandonment, and readers
// running across publications.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "extent/indirect.h"
#include "extent/map.h"
#include "testing/volume/volume_fixture.h"
#include "volume/internal.h"
#include "volume/tree_fixture_test.h"

namespace velmorfs::volume {
namespace {

constexpr uint64_t kMio = uint64_t{1} << 20;
constexpr uint64_t kRootDir = inode::kRootNodeID;

// `n` bytes that differ from one position to the next and with `seed`.
base::Bytes keptPattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 65'536 + seed) & 0xFF);
  return b;
}

// A file's expected bytes: what was written over zeros, cut at its size.
struct keptModel {
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, base::Bytes>> writes;

  void write(uint64_t offset, base::Bytes data) {
    size = std::max(size, offset + data.size());
    writes.emplace_back(offset, std::move(data));
  }
  void truncate(uint64_t s) {
    size = s;
    for (auto& [o, d] : writes) d.resize(o >= s ? 0 : std::min<uint64_t>(d.size(), s - o));
  }
  base::Bytes range(uint64_t offset, size_t n) const {
    base::Bytes out(n, 0);
    for (const auto& [o, d] : writes) {
      const uint64_t from = std::max(o, offset);
      const uint64_t to = std::min(o + d.size(), offset + n);
      for (uint64_t p = from; p < to; ++p) out[p - offset] = d[p - o];
    }
    return out;
  }
};

class keptIndirectBench {
 public:
  keptIndirectBench() {
    auto n = v->Create(fixture.ctx, kRootDir, "grand");
    if (!n) base::Fatal(n.error().Text());
    file = *n;
  }

  void write(uint64_t offset, size_t n, uint8_t seed) {
    base::Bytes data = keptPattern(n, seed);
    const IoCount c = v->WriteAt(fixture.ctx, file, data, offset);
    ASSERT_FALSE(c.Err) << c.Err.Text();
    model.write(offset, std::move(data));
  }
  // The ranges written, one block either side, and a stretch of hole read
  // back as the model has them.
  void expectContent(const std::string& when) {
    SCOPED_TRACE(when);
    auto ino = v->InodeOf(fixture.ctx, file);
    ASSERT_TRUE(ino) << ino.error().Text();
    EXPECT_EQ(ino->RealSize, model.size);
    std::vector<std::pair<uint64_t, uint64_t>> ranges{{50 * kMio, 65'536}};
    for (const auto& [o, d] : model.writes) {
      const uint64_t from = o >= 65'536 ? o - 65'536 : 0;
      ranges.emplace_back(from, std::min(o + d.size() + 65'536, model.size) - from);
    }
    for (const auto& [o, n] : ranges) {
      if (o >= model.size) continue;
      const size_t len = static_cast<size_t>(std::min(n, model.size - o));
      base::Bytes readBack(len);
      const IoCount c = v->ReadAt(fixture.ctx, file, readBack, o);
      ASSERT_FALSE(c.Err) << o << ": " << c.Err.Text();
      ASSERT_EQ(c.N, len) << o;
      EXPECT_TRUE(readBack == model.range(o, len))
          << "bytes differ in [" << o << ", " << o + len << ")";
    }
  }
  // The first block whose pointer lies under the second indirect level.
  uint64_t firstUnderSecondLevel() {
    return extent::kDirectBlocks +
           static_cast<uint64_t>(extent::PointersPerBlock(*internals(*v).cfg().Suite));
  }
  size_t queuedIndirect() {
    size_t k = 0;
    for (const auto& [a, c] : internals(*v).fileBlocs().candidats()) k += c == kClassIndirect;
    return k;
  }
  bool topsKept() {
    auto ino = v->InodeOf(fixture.ctx, file);
    if (!ino) return false;
    return deferredDirectories::keptIndirectNumber(ino->Indirect1).has_value() ||
           deferredDirectories::keptIndirectNumber(ino->Indirect2).has_value() ||
           deferredDirectories::keptIndirectNumber(ino->Indirect3).has_value();
  }
  // Dropped without closing, as a crash after the last durability point
  // would leave it; mounted again from the store.
  void crashAndMount() {
    v.reset();
    v = fixture.Mount();
  }

  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v = fixture.Mount();
  uint64_t file = 0;
  keptModel model;
};

// Written past the direct blocks into all three indirect levels, with a partial
// block completed from a kept block: served from memory with nothing
// indirect queued, and read back whole after each way of sealing it.
TEST(KeptIndirectTest, ALargeFileReadsBackWhateverSealsItsIndirectBlocks) {
  struct Case {
    const char* name;
    // Seals the kept blocks (among other things) and leaves the volume
    // mounted again on what the store holds.
    std::function<void(keptIndirectBench&)> seal;
  };
  const Case cases[] = {
      {"crash after a durability point",
       [](keptIndirectBench& t) {
         ASSERT_FALSE(t.v->RendreDurable(t.fixture.ctx));
         // Sealed and sent with the journal.
         auto ino = t.v->InodeOf(t.fixture.ctx, t.file);
         ASSERT_TRUE(ino) << ino.error().Text();
         EXPECT_TRUE(t.fixture.mem.Has(ino->Indirect1));
         EXPECT_TRUE(t.fixture.mem.Has(ino->Indirect2));
         EXPECT_TRUE(t.fixture.mem.Has(ino->Indirect3));
         t.expectContent("sealed, before the crash");
         t.crashAndMount();
       }},
      {"publication",
       [](keptIndirectBench& t) {
         ASSERT_FALSE(t.v->Flush(t.fixture.ctx));
         EXPECT_FALSE(t.topsKept());
         ASSERT_FALSE(t.v->Close(t.fixture.ctx));
         t.v = t.fixture.Mount();
       }},
      {"truncation, then a crash after a durability point",
       [](keptIndirectBench& t) {
         ChangementsAttributs c;
         c.AvecTaille = true;
         c.Taille = 2 * kMio + 100;
         ASSERT_FALSE(t.v->Setattr(t.fixture.ctx, t.file, c));
         t.model.truncate(c.Taille);
         t.expectContent("truncated");
         ASSERT_FALSE(t.v->RendreDurable(t.fixture.ctx));
         t.crashAndMount();
       }},
      {"written again after a durability point, then a crash after another",
       [](keptIndirectBench& t) {
         ASSERT_FALSE(t.v->RendreDurable(t.fixture.ctx));
         t.write(kMio + kMio / 2, static_cast<size_t>(kMio), 9);
         EXPECT_TRUE(t.topsKept());
         t.expectContent("written again");
         ASSERT_FALSE(t.v->RendreDurable(t.fixture.ctx));
         t.crashAndMount();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keptIndirectBench t;
    t.write(0, static_cast<size_t>(kMio), 1);
    t.write(kMio, static_cast<size_t>(kMio), 2);
    t.write(100 * kMio, static_cast<size_t>(kMio), 3);
    t.write(kMio + 333, 1000, 4);
    // Past the second level's reach: a third-level tree, two kept blocks
    // deep below its top.
    t.write(120 * 1024 * kMio, 65'536 + 10, 6);
    EXPECT_TRUE(t.topsKept());
    EXPECT_EQ(t.queuedIndirect(), 0u);
    t.expectContent("kept");
    c.seal(t);
    t.expectContent("mounted again");
    EXPECT_FALSE(t.topsKept());
    (void)t.v->Close(t.fixture.ctx);
  }
}

// Abandoned pending changes take the kept blocks with them: the file reads
// as published, and a later write starts from the published tree.
TEST(KeptIndirectTest, AbandonedWritesLeaveThePublishedTree) {
  keptIndirectBench t;
  t.write(0, static_cast<size_t>(2 * kMio), 1);
  ASSERT_FALSE(t.v->Flush(t.fixture.ctx));
  const keptModel published = t.model;

  t.write(kMio, static_cast<size_t>(kMio), 2);
  ASSERT_TRUE(t.topsKept());
  internals(*t.v).withWriteLock([&](engine& e) {
    (void)e.abandonnerEnAttente(t.fixture.ctx, base::NewError("test: abandon"));
  });
  t.model = published;
  t.expectContent("abandoned");
  EXPECT_FALSE(t.topsKept());

  t.write(kMio + 65'536, 65'536, 3);
  t.expectContent("written after");
  ASSERT_FALSE(t.v->RendreDurable(t.fixture.ctx));
  t.crashAndMount();
  t.expectContent("mounted again");
}

// A reader of the file never fails while a writer rewrites it and
// durability points and publications seal and drop its kept blocks: each
// block always holds the same bytes, whichever version a read meets.
TEST(KeptIndirectTest, ReadersGoOnAcrossSealingAndPublications) {
  keptIndirectBench t;
  constexpr size_t kSize = 3 * kMio;
  const base::Bytes content = keptPattern(kSize, 5);
  ASSERT_FALSE(t.v->WriteAt(t.fixture.ctx, t.file, content, 0).Err);

  // A read that took the kept inode before a publication goes on down its
  // tree after it.
  const base::ByteView all(content);
  ASSERT_FALSE(t.v->WriteAt(t.fixture.ctx, t.file, all.subspan(kMio, kMio), kMio).Err);
  auto taken = t.v->InodeOf(t.fixture.ctx, t.file);
  ASSERT_TRUE(taken) << taken.error().Text();
  ASSERT_TRUE(deferredDirectories::keptIndirectNumber(taken->Indirect1));
  ASSERT_FALSE(t.v->Flush(t.fixture.ctx));
  base::Bytes after(kSize);
  const IoCount c = internals(*t.v).files().readAtInode(t.fixture.ctx, *taken, after, 0);
  ASSERT_FALSE(c.Err) << c.Err.Text();
  EXPECT_TRUE(after == content);

  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  std::thread reader([&] {
    base::Bytes readBack(kSize);
    while (!done.load()) {
      const IoCount c = t.v->ReadAt(t.fixture.ctx, t.file, readBack, 0);
      if (c.Err || c.N != kSize) {
        failures.push_back(fmt::format("{} octets: {}", c.N, c.Err.Text()));
      } else if (readBack != content) {
        failures.push_back("bytes differ");
      }
    }
  });
  for (int i = 0; i < 24; ++i) {
    const size_t start = static_cast<size_t>(i % 8) * 256 * 1024 + 768 * 1024;
    const size_t n = std::min<size_t>(512 * 1024, kSize - start);
    const IoCount c = t.v->WriteAt(t.fixture.ctx, t.file, all.subspan(start, n), start);
    EXPECT_FALSE(c.Err) << c.Err.Text();
    if (i % 4 == 1) {
      EXPECT_FALSE(t.v->RendreDurable(t.fixture.ctx));
    }
    if (i % 4 == 3) {
      EXPECT_FALSE(t.v->Flush(t.fixture.ctx));
    }
  }
  done.store(true);
  reader.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed reads, first: " << failures.front();
  (void)t.v->Close(t.fixture.ctx);
}

// A write that fails midway leaves behind the indirect blocks it changed
// in memory (naming data blocks it took back); whatever comes next on the
// file or another starts from what was recorded before it.
TEST(KeptIndirectTest, AFailedWriteLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(keptIndirectBench&)> next;
  };
  const Case cases[] = {
      {"another file written",
       [](keptIndirectBench& t) {
         auto other = t.v->Create(t.fixture.ctx, kRootDir, "autre");
         ASSERT_TRUE(other) << other.error().Text();
         const base::Bytes b = keptPattern(3 * 65'536, 7);
         ASSERT_FALSE(t.v->WriteAt(t.fixture.ctx, *other, b, 0).Err);
       }},
      {"the file written again elsewhere",
       [](keptIndirectBench& t) { t.write(t.model.size - 65'536 / 2, 1000, 8); }},
      {"the file truncated",
       [](keptIndirectBench& t) {
         ASSERT_FALSE(t.v->Truncate(t.fixture.ctx, t.file, t.model.size - 100'000));
         t.model.truncate(t.model.size - 100'000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keptIndirectBench t;
    const uint64_t second = t.firstUnderSecondLevel();
    const uint64_t end = second + 60;  // the last block of the failing write
    t.write((second - 20) * 65'536, 90 * 65'536, 1);
    ASSERT_FALSE(t.v->Flush(t.fixture.ctx));
    // Both levels' trees kept again, so that the failing write reads
    // nothing from the store but its last, partial block.
    t.write((second - 1) * 65'536, 2 * 65'536, 2);
    ASSERT_TRUE(t.topsKept());

    // Its first run of blocks crosses from the first level into the
    // second, whose indirect blocks it changes; reading the partial block
    // that ends its second run fails.
    t.fixture.mem.FailCall(testing::MemStore::Op::kGet,
                           t.fixture.mem.Calls(testing::MemStore::Op::kGet) + 1,
                           base::NewError("test: lecture refusee"));
    const base::Bytes rate =
        keptPattern(static_cast<size_t>((end - (second - 10)) * 65'536 + 100), 3);
    const IoCount failure = t.v->WriteAt(t.fixture.ctx, t.file, rate, (second - 10) * 65'536);
    ASSERT_TRUE(failure.Err);
    ASSERT_GT(failure.N, 64u * 65'536) << failure.Err.Text();
    t.expectContent("after the failed write");

    c.next(t);
    t.expectContent("next");
    ASSERT_FALSE(t.v->RendreDurable(t.fixture.ctx));
    t.crashAndMount();
    t.expectContent("mounted again");
    (void)t.v->Close(t.fixture.ctx);
  }
}

// A long read that took the kept inode before its kept blocks went or
// changed meaning reads the file as it is: the blocks it had not reached
// yet are gone from memory (two publications), or, after a truncation,
// stand for another version of the file at the same addresses, so it reads
// again from the current state.
TEST(KeptIndirectTest, ALongReadOutlivesItsKeptBlocks) {
  struct Case {
    const char* name;
    // Runs while the read's first run fetches a stored block.
    std::function<void(keptIndirectBench&, uint64_t second)> meanwhile;
  };
  const Case cases[] = {
      {"two publications",
       [](keptIndirectBench& t, uint64_t) {
         EXPECT_FALSE(t.v->Flush(t.fixture.ctx));
         auto other = t.v->Create(t.fixture.ctx, kRootDir, "autre");
         ASSERT_TRUE(other) << other.error().Text();
         EXPECT_FALSE(t.v->Flush(t.fixture.ctx));
       }},
      {"a publication, a truncation and a write",
       [](keptIndirectBench& t, uint64_t second) {
         EXPECT_FALSE(t.v->Flush(t.fixture.ctx));
         ASSERT_FALSE(t.v->Truncate(t.fixture.ctx, t.file, second * 65'536));
         t.model.truncate(second * 65'536);
         t.write((second + 1) * 65'536, 65'536, 3);
       }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    keptIndirectBench t;
    const uint64_t second = t.firstUnderSecondLevel();
    // A read's run of blocks that ends with the first level and the first
    // two under the second, all stored; then the second level's tree kept
    // again by a later write.
    t.write((second - 64) * 65'536, 66 * 65'536, 1);
    ASSERT_FALSE(t.v->Flush(t.fixture.ctx));
    t.write((second + 2) * 65'536, 65'536, 2);
    ASSERT_TRUE(t.topsKept());

    // The read's second run needs the second level.
    std::atomic<bool> armed{true};
    t.fixture.mem.BeforeCall(testing::MemStore::Op::kGet, 0, [&] {
      if (armed.exchange(false)) cs.meanwhile(t, second);
    });
    const uint64_t start = (second - 64) * 65'536;
    base::Bytes readBack(static_cast<size_t>(t.model.size - start));
    const IoCount c = t.v->ReadAt(t.fixture.ctx, t.file, readBack, start);
    armed.store(false);
    ASSERT_FALSE(c.Err) << c.Err.Text();
    const size_t n = static_cast<size_t>(t.model.size - start);
    ASSERT_EQ(c.N, n);
    readBack.resize(n);
    EXPECT_TRUE(readBack == t.model.range(start, n));
    (void)t.v->Close(t.fixture.ctx);
  }
}

}  // namespace
}  // namespace velmorfs::volume
