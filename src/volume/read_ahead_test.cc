// Sequential reads fetched ahead: what a reader then finds without a store
// read, what drops the window, the cap, fetches that fail, and several
// reads in flight that start and end out of order.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/store/mem_store.h"
#include "volume/errors.h"
#include "volume/file_fixture_test.h"
#include "volume/trace.h"

namespace velmorfs::volume::files {
namespace {

constexpr uint64_t kFileBlocks = 12;  // direct pointers only

// A published file of kFileBlocks blocks, the volume mounted afresh so that
// every block comes from the store.
class Ahead : public Fixture {
 public:
  explicit Ahead(size_t blocks = 4, size_t capBlocks = 8)
      : Fixture(testing::StoreKind::kMemory, blocks, capBlocks * block::kSealedSize) {
    file = create();
    write(file, pattern(kFileBlocks * kB, 1), 0);
    remount();
  }

  // Reads blocks [first, first + count) and checks their bytes; gives the
  // content blocks the store was asked for meanwhile, the window's
  // fetches that the read started included.
  uint64_t readBlocks(uint64_t first, uint64_t count, uint64_t node = 0, uint8_t seed = 1) {
    const PerfForTests perf(true);
    const uint64_t reads = substituting->Reads();
    const uint64_t structure = structureReads();
    const base::Bytes got = read(node == 0 ? file : node, first * kB, count * kB);
    window().settle();
    const base::Bytes all = pattern(kFileBlocks * kB, seed);
    EXPECT_EQ(got, base::Bytes(all.begin() + static_cast<ptrdiff_t>(first * kB),
                               all.begin() + static_cast<ptrdiff_t>((first + count) * kB)));
    return (substituting->Reads() - reads) - (structureReads() - structure);
  }
  readAhead& window() { return internals(*v).readAheadWindow(); }
  size_t heldBlocks() { return window().held() / block::kSealedSize; }

  uint64_t file = 0;
};

TEST(ReadAhead, SequentialReadsFindTheNextBlocksFetched) {
  Ahead a;
  // A first read starts the stream and fetches nothing more.
  EXPECT_EQ(a.readBlocks(0, 1), 1u);
  EXPECT_EQ(a.heldBlocks(), 0u);
  // The next one carries it on: blocks 2 to 5 are fetched behind it.
  EXPECT_EQ(a.readBlocks(1, 1), 1u + 4);
  EXPECT_EQ(a.heldBlocks(), 4u);
  // Blocks 2 and 3 come from the window; 6 and 7 keep it four ahead.
  EXPECT_EQ(a.readBlocks(2, 2), 2u);
  // A block read whole left the window: read again, it comes from the
  // store. A read a little behind the furthest one still carries the stream
  // on, and small reads inside one block find it too.
  EXPECT_EQ(a.readBlocks(3, 1), 1u);
  EXPECT_EQ(a.readBlocks(4, 1), 1u);
  const base::Bytes all = pattern(kFileBlocks * kB, 1);
  EXPECT_EQ(a.read(a.file, 5 * kB + 10, 100),
            base::Bytes(all.begin() + 5 * kB + 10, all.begin() + 5 * kB + 110));
  a.window().settle();
  // Blocks 6 to 9 are ahead; 10 and 11 were not yet.
  EXPECT_EQ(a.readBlocks(6, 6), 2u);
}

TEST(ReadAhead, WhatDropsTheWindow) {
  struct Case {
    const char* name;
    std::function<void(Ahead&)> disrupt;
    uint8_t seed;  // of block 2's bytes afterwards
  };
  const Case cases[] = {
      {"a read far ahead", [](Ahead& a) { (void)a.readBlocks(kFileBlocks - 1, 1); }, 1},
      {"a read of another file",
       [](Ahead& a) {
         const uint64_t other = a.create("g");
         a.write(other, pattern(kB, 1), 0);
         (void)a.readBlocks(0, 1, other);
       },
       1},
      {"a write to the file", [](Ahead& a) { a.write(a.file, pattern(kFileBlocks * kB, 2), 0); },
       2},
      {"a truncation of the file",
       [](Ahead& a) { ASSERT_FALSE(a.v->Truncate(a.ctx, a.file, kFileBlocks * kB)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window of two blocks, so that block 2 lies more than four windows
    // behind the far read.
    Ahead a(/*blocks=*/2, /*capBlocks=*/8);
    a.readBlocks(0, 1);
    a.readBlocks(1, 1);
    ASSERT_EQ(a.heldBlocks(), 2u);
    c.disrupt(a);
    EXPECT_EQ(a.heldBlocks(), 0u);
    // Block 2 is read from the store (or from the write queue after the
    // write), with the file's bytes of now.
    const uint64_t fromStore = a.readBlocks(2, 1, 0, c.seed);
    EXPECT_EQ(fromStore, c.seed == 1 ? 1u : 0u);
  }
}

// However far the window may reach, it never holds more than its cap, and
// every block is still fetched once.
TEST(ReadAhead, TheCapBoundsTheWindow) {
  Ahead a(/*blocks=*/8, /*capBlocks=*/3);
  uint64_t fetched = 0;
  for (uint64_t b = 0; b < kFileBlocks; ++b) {
    SCOPED_TRACE(b);
    fetched += a.readBlocks(b, 1);
    EXPECT_LE(a.heldBlocks(), 3u);
    if (b >= 1 && b + 3 < kFileBlocks) {
      EXPECT_EQ(a.heldBlocks(), 3u);
    }
  }
  EXPECT_EQ(fetched, kFileBlocks);
}

// A block that fails its check when fetched ahead fails the read as it
// would have without the window: the read fetches it itself.
TEST(ReadAhead, AFailedFetchIsTheReadsOwnToReport) {
  Ahead a;
  const inode::Inode ino = a.inode(a.file);
  a.substituting->Substitute(ino.Direct[3], testing::MakeBlock(9).Raw.copy());
  a.readBlocks(0, 1);
  a.readBlocks(1, 1);
  a.readBlocks(2, 1);
  const uint64_t reads = a.substituting->Reads();
  base::Error err;
  EXPECT_TRUE(a.read(a.file, 3 * kB, kB, &err).empty());
  EXPECT_TRUE(base::Is(err, ErrBlockNonconforming)) << err.Text();
  EXPECT_EQ(a.substituting->Reads() - reads, 1u);
}

// Readers side by side over a file that a writer rewrites: each block read
// is the old one or the new one, never a mix or another block.
TEST(ReadAhead, ReadersBesideAWriter) {
  Ahead a(/*blocks=*/4, /*capBlocks=*/6);
  const base::Bytes before = pattern(kFileBlocks * kB, 1);
  const base::Bytes after = pattern(kFileBlocks * kB, 2);
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int pass = 0; pass < 3; ++pass) {
        for (uint64_t b = 0; b < kFileBlocks; ++b) {
          base::Bytes buf(kB);
          const IoCount c = a.v->ReadAt(a.ctx, a.file, buf, b * kB);
          ASSERT_FALSE(c.Err) << c.Err.Text();
          const auto at = static_cast<ptrdiff_t>(b * kB);
          const bool old = std::equal(buf.begin(), buf.end(), before.begin() + at);
          const bool fresh = std::equal(buf.begin(), buf.end(), after.begin() + at);
          EXPECT_TRUE(old || fresh) << "block " << b;
        }
      }
    });
  }
  for (uint64_t b = 0; b < kFileBlocks; b += 3) {
    const IoCount c =
        a.v->WriteAt(a.ctx, a.file, base::ByteView(after).subspan(b * kB, kB), b * kB);
    ASSERT_FALSE(c.Err) << c.Err.Text();
  }
  readers.clear();
  EXPECT_LE(a.heldBlocks(), 6u);
}

// A reader of large calls over a file that goes through the indirect
// blocks: every block is fetched once, ahead or by the read.
TEST(ReadAhead, LargeSequentialReadsFetchEachBlockOnce) {
  Fixture b(testing::StoreKind::kMemory, /*readAheadBlocks=*/64, 128 * block::kSealedSize);
  const uint64_t n = b.create();
  constexpr uint64_t kBlocks = 130;
  const base::Bytes all = pattern(kBlocks * kB, 3);
  b.write(n, all, 0);
  b.remount();
  const PerfForTests perf(true);
  const uint64_t reads = b.substituting->Reads();
  const uint64_t structure = structureReads();
  for (uint64_t first = 0; first < kBlocks; first += 16) {
    const uint64_t count = std::min<uint64_t>(16, kBlocks - first);
    EXPECT_EQ(b.read(n, first * kB, count * kB),
              base::Bytes(all.begin() + static_cast<ptrdiff_t>(first * kB),
                          all.begin() + static_cast<ptrdiff_t>((first + count) * kB)));
  }
  internals(*b.v).readAheadWindow().settle();
  EXPECT_EQ((b.substituting->Reads() - reads) - (structureReads() - structure), kBlocks);
}

// The window alone, over a file of kLoneBlocks blocks read kLoneRead blocks
// at a time, its posted fetches run when the test says: every store read of
// a block is counted, whether the window or the read made it.
constexpr uint64_t kLoneBlocks = 40;
constexpr uint64_t kLoneRead = 2;

class LoneWindow {
 public:
  LoneWindow()
      : window([this](const base::Context&, base::ByteView address,
                      std::span<uint8_t> sealed) { return fetch(address, sealed); },
               [this](size_t n, std::function<void(size_t)> fn) {
                 posted.emplace_back(n, std::move(fn));
                 return true;
               },
               /*blocks=*/4, /*capBytes=*/8 * block::kSealedSize) {}

  static base::Bytes address(uint64_t index) { return base::Bytes{0xAD, uint8_t(index)}; }

  // Runs a script of steps: bN begins read N (blocks [N * kLoneRead, ...]),
  // tN has it take its blocks (a block the window does not hold is read
  // from the store), eN ends it, xN lets it go without an end (a read that
  // failed), f fetches what the ends planned, p runs the posted fetches.
  void play(const std::string& script) {
    std::istringstream steps(script);
    for (std::string s; steps >> s;) {
      SCOPED_TRACE(s);
      const uint64_t n = s.size() > 1 ? std::stoull(s.substr(1)) : 0;
      const uint64_t first = n * kLoneRead;
      switch (s[0]) {
        case 'b':
          reads[n].reset(new readAhead::reading(window.beginRead(7, first, first + kLoneRead - 1)));
          break;
        case 't':
          for (uint64_t b = first; b < first + kLoneRead; ++b) takeOne(b);
          break;
        case 'e':
          if (auto plan = window.afterRead(*reads.at(n), kLoneBlocks)) plans.push_back(*plan);
          reads.erase(n);
          break;
        case 'x':
          reads.erase(n);
          break;
        case 'f':
          for (const readAhead::plan& p : plans) {
            std::vector<std::pair<uint64_t, base::Bytes>> blocks;
            for (uint64_t b = p.first; b < p.end; ++b) blocks.emplace_back(b, address(b));
            window.fetchAhead(base::Background(), p, std::move(blocks));
          }
          plans.clear();
          break;
        case 'p':
          for (auto& [count, fn] : posted) {
            for (size_t i = 0; i < count; ++i) fn(i);
          }
          posted.clear();
          break;
        default:
          FAIL() << "unknown step";
      }
      EXPECT_LE(window.held(), 8 * block::kSealedSize);
    }
  }

  std::map<uint64_t, int> storeReads;  // by block
  std::set<uint64_t> fetched;          // blocks the window fetched
  std::set<uint64_t> taken;            // blocks the window gave
  readAhead window;

 private:
  base::Error fetch(base::ByteView address, std::span<uint8_t> sealed) {
    ++storeReads[address[1]];
    fetched.insert(address[1]);
    std::ranges::fill(sealed, address[1]);
    return {};
  }
  void takeOne(uint64_t b) {
    const base::SharedBytes got = window.take(base::Background(), 7, b, address(b), true);
    if (got.empty()) {
      ++storeReads[b];
      return;
    }
    // The block asked for, whole.
    EXPECT_EQ(got.size(), block::kSealedSize);
    EXPECT_TRUE(std::ranges::all_of(got, [&](uint8_t x) { return x == b; })) << b;
    EXPECT_TRUE(taken.insert(b).second) << "block " << b << " given twice";
  }

  std::map<uint64_t, std::unique_ptr<readAhead::reading>> reads;
  std::vector<readAhead::plan> plans;
  std::vector<std::pair<size_t, std::function<void(size_t)>>> posted;
};

// Reads in flight side by side start and end out of order: the window
// fetches ahead of every read started, never a block that a read under way
// fetches itself, and gives each block it fetched to the read of it.
TEST(ReadAhead, ReadsInFlightEndingOutOfOrder) {
  struct Case {
    const char* name;
    const char* script;
    std::set<uint64_t> fetched;  // by the window
    std::set<uint64_t> taken;    // from the window by the reads
  };
  const Case cases[] = {
      {"one reader",
       "b0 t0 e0 f p b1 t1 e1 f p b2 t2 e2 f p b3 t3 e3",
       {4, 5, 6, 7, 8, 9},
       {4, 5, 6, 7}},
      {"four in flight end out of order, the furthest first",
       "b0 t0 b1 t1 b2 t2 b3 t3 e3 f e1 f e0 f e2 f p b4 t4 b5 t5 e5 e4 f p b6 t6 b7 t7",
       {8, 9, 10, 11, 12, 13, 14, 15},
       {8, 9, 10, 11, 12, 13, 14, 15}},
      {"a read starts between a plan and its fetch",
       "b0 t0 e0 f b1 t1 e1 b2 t2 f p b3 t3",
       {6, 7},
       {6, 7}},
      {"a read that ends before an earlier one leaves it its blocks",
       "b0 t0 b1 t1 e0 e1 f p b2 b3 t3 e3 t2",
       {4, 5, 6, 7},
       {4, 5, 6, 7}},
      {"a read that failed is no longer under way",
       "b0 t0 b1 t1 e0 b3 x3 e1 f p b2 t2 b3 t3",
       {4, 5, 6, 7, 8, 9, 10, 11},
       {4, 5, 6, 7}},
      {"a read starts ahead of one started before it",
       "b0 t0 b2 t2 b1 t1 e2 e0 e1 f p b3 t3 b4 t4",
       {6, 7, 8, 9},
       {6, 7, 8, 9}},
      {"the reads run the fetches the workers have not",
       "b0 t0 b1 t1 e0 e1 f b2 t2 b3 t3",
       {4, 5, 6, 7},
       {4, 5, 6, 7}},
      {"a stream read side by side goes on with a read ahead when none is under way",
       "b0 t0 b1 t1 e0 e1 f p b3 t3 b2 t2 e3 e2",
       {4, 5, 6, 7},
       {4, 5, 6, 7}},
      {"a read that ends leaves what a read not yet started will take",
       "b0 t0 b1 t1 b2 t2 e0 e1 e2 f p b4 t4 e4 b3 t3",
       {6, 7, 8, 9},
       {6, 7, 8, 9}},
      {"a lone reader that skips ahead starts a new stream",
       "b0 t0 e0 b1 t1 e1 f p b4 t4 e4 f p",
       {4, 5, 6, 7},
       {}},
      {"a read far ahead starts a new stream", "b0 t0 e0 b1 t1 e1 f p b9 t9 e9", {4, 5, 6, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneWindow w;
    w.play(c.script);
    EXPECT_EQ(w.fetched, c.fetched);
    EXPECT_EQ(w.taken, c.taken);
    for (const auto& [b, reads] : w.storeReads) {
      EXPECT_EQ(reads, 1) << "block " << b << " read " << reads << " times";
    }
  }
}

}  // namespace
}  // namespace velmorfs::volume::files
