// Sequential reads fetched ahead: what a reader then finds without a store
// read, what drops the window, the cap, and fetches that fail.

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "testing/store/mem_store.h"
#include "volume/errors.h"
#include "volume/file_fixture_test.h"
#include "volume/trace.h"

namespace velmorfs::volume::fichiers {
namespace {

constexpr uint64_t kFileBlocks = 12;  // direct pointers only

// A published file of kFileBlocks blocks, the volume mounted afresh so that
// every block comes from the store.
class Ahead : public Banc {
 public:
  explicit Ahead(size_t blocks = 4, size_t capBlocks = 8)
      : Banc(Magasin::kMemoire, blocks, capBlocks * block::kSealedSize) {
    file = creer();
    ecrire(file, motif(kFileBlocks * kB, 1), 0);
    remonter();
  }

  // Reads blocks [first, first + count) and checks their bytes; gives the
  // content blocks the store was asked for meanwhile, the window's
  // fetches that the read started included.
  uint64_t readBlocks(uint64_t first, uint64_t count, uint64_t node = 0, uint8_t seed = 1) {
    const PerfPourTests perf(true);
    const uint64_t reads = substituting->Reads();
    const uint64_t structure = lecturesStructure();
    const base::Bytes got = lire(node == 0 ? file : node, first * kB, count * kB);
    window().settle();
    const base::Bytes all = motif(kFileBlocks * kB, seed);
    EXPECT_EQ(got, base::Bytes(all.begin() + static_cast<ptrdiff_t>(first * kB),
                               all.begin() + static_cast<ptrdiff_t>((first + count) * kB)));
    return (substituting->Reads() - reads) - (lecturesStructure() - structure);
  }
  readAhead& window() { return internals(*v).readAheadWindow; }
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
  // Reads a little behind the furthest one (side by side in flight) still
  // carry the stream on, and small reads inside one block find it too.
  EXPECT_EQ(a.readBlocks(3, 1), 0u);
  EXPECT_EQ(a.readBlocks(4, 1), 1u);
  const base::Bytes all = motif(kFileBlocks * kB, 1);
  EXPECT_EQ(a.lire(a.file, 5 * kB + 10, 100),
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
         const uint64_t other = a.creer("g");
         a.ecrire(other, motif(kB, 1), 0);
         (void)a.readBlocks(0, 1, other);
       },
       1},
      {"a write to the file",
       [](Ahead& a) { a.ecrire(a.file, motif(kFileBlocks * kB, 2), 0); }, 2},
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
  EXPECT_TRUE(a.lire(a.file, 3 * kB, kB, &err).empty());
  EXPECT_TRUE(base::Is(err, ErrBlocNonConforme)) << err.Text();
  EXPECT_EQ(a.substituting->Reads() - reads, 1u);
}

// Readers side by side over a file that a writer rewrites: each block read
// is the old one or the new one, never a mix or another block.
TEST(ReadAhead, ReadersBesideAWriter) {
  Ahead a(/*blocks=*/4, /*capBlocks=*/6);
  const base::Bytes before = motif(kFileBlocks * kB, 1);
  const base::Bytes after = motif(kFileBlocks * kB, 2);
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int pass = 0; pass < 3; ++pass) {
        for (uint64_t b = 0; b < kFileBlocks; ++b) {
          base::Bytes buf(kB);
          const Compte c = a.v->ReadAt(a.ctx, a.file, buf, b * kB);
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
    const Compte c = a.v->WriteAt(a.ctx, a.file, base::ByteView(after).subspan(b * kB, kB), b * kB);
    ASSERT_FALSE(c.Err) << c.Err.Text();
  }
  readers.clear();
  EXPECT_LE(a.heldBlocks(), 6u);
}

// A reader of large calls over a file that goes through the indirect
// blocks: every block is fetched once, ahead or by the read.
TEST(ReadAhead, LargeSequentialReadsFetchEachBlockOnce) {
  Banc b(Magasin::kMemoire, /*readAheadBlocks=*/64, 128 * block::kSealedSize);
  const uint64_t n = b.creer();
  constexpr uint64_t kBlocks = 130;
  const base::Bytes all = motif(kBlocks * kB, 3);
  b.ecrire(n, all, 0);
  b.remonter();
  const PerfPourTests perf(true);
  const uint64_t reads = b.substituting->Reads();
  const uint64_t structure = lecturesStructure();
  for (uint64_t first = 0; first < kBlocks; first += 16) {
    const uint64_t count = std::min<uint64_t>(16, kBlocks - first);
    EXPECT_EQ(b.lire(n, first * kB, count * kB),
              base::Bytes(all.begin() + static_cast<ptrdiff_t>(first * kB),
                          all.begin() + static_cast<ptrdiff_t>((first + count) * kB)));
  }
  internals(*b.v).readAheadWindow.settle();
  EXPECT_EQ((b.substituting->Reads() - reads) - (lecturesStructure() - structure), kBlocks);
}

}  // namespace
}  // namespace velmorfs::volume::fichiers
