// Reading and writing file contents: block cutting, partial blocks, holes,
// indirect levels, end of file, queue and store, flush and remount.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "block/block.h"
#include "extent/errors.h"
#include "extent/map.h"
#include "store/errors.h"
#include "volume/errors.h"
#include "volume/file_fixture_test.h"
#include "volume/trace.h"
#include "volume/tree_fixture_test.h"
#include "volume/waits_test.h"

namespace velmorfs::volume::files {
namespace {

struct writeStep {
  uint64_t offset;
  size_t length;
  uint8_t seed;
};

// What a file holds after a run of writes: the last write over a byte
// decides it; bytes nobody wrote are zeros.
base::Bytes expected(const std::vector<writeStep>& writes, uint64_t start, size_t length) {
  base::Bytes out(length, 0);
  for (const writeStep& e : writes) {
    const base::Bytes data = pattern(e.length, e.seed);
    const uint64_t a = std::max(start, e.offset);
    const uint64_t b = std::min(start + length, e.offset + e.length);
    for (uint64_t x = a; x < b; ++x) out[x - start] = data[x - e.offset];
  }
  return out;
}

uint64_t endOf(const std::vector<writeStep>& writes) {
  uint64_t f = 0;
  for (const writeStep& e : writes) f = std::max(f, e.offset + e.length);
  return f;
}

// Reads a window around each write and each block edge it crosses, and the
// whole file when it is small, and compares with what the writes give.
void check(Fixture& b, uint64_t n, const std::vector<writeStep>& writes) {
  const uint64_t size = endOf(writes);
  ASSERT_EQ(b.inode(n).RealSize, size);
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  if (size <= 8 * kB) windows.emplace_back(0, size);
  for (const writeStep& e : writes) {
    for (const uint64_t edge : {e.offset, e.offset + e.length}) {
      const uint64_t a = edge > kB ? edge - kB : 0;
      windows.emplace_back(a, std::min(size, edge + kB) - a);
    }
  }
  for (const auto& [start, length] : windows) {
    SCOPED_TRACE(::testing::Message() << "fenetre " << start << "+" << length);
    EXPECT_EQ(b.read(n, start, length), expected(writes, start, length));
  }
}

TEST(Contents, TableOfWritesAndReads) {
  struct Case {
    const char* name;
    std::vector<writeStep> writes;
  };
  const Case testCase[] = {
      {"un octet au debut", {{0, 1, 1}}},
      {"moins d un bloc", {{0, 1000, 1}}},
      {"a cheval sur trois blocs", {{0, 3 * kB, 1}, {65535, 65538, 2}}},
      {"trou avant l ecriture", {{5 * kB + 3, 10, 1}}},
      {"trou au milieu", {{0, 10, 1}, {200000, 10, 2}}},
      {"reecriture interne", {{0, 200000, 1}, {1000, 10, 2}}},
      {"du direct au premier indirect", {{11 * kB + 60000, 20000, 1}}},
      {"bloc 12", {{12 * kB + 7, 100, 1}}},
      {"du premier au deuxieme indirect", {{(12 + kP) * kB - 100, 200, 1}}},
      {"bloc 12 + 1364 entier", {{(12 + kP) * kB, kB, 1}}},
      {"sous un meme indirect, puis par-dessus",
       {{20 * kB, 5 * kB, 1}, {22 * kB + 5, 10, 2}, {19 * kB + 9, 3 * kB, 3}}},
      {"au-dela du seuil d envoi de la file", {{3, 40 * kB, 1}, {kB, 10, 2}}},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    Fixture b;
    const uint64_t n = b.create();
    for (const writeStep& e : c.writes) b.write(n, pattern(e.length, e.seed), e.offset);
    check(b, n, c.writes);
  }
}

// A write of 65,538 bytes at 65,535 queues three blocks and reads only the
// two it covers in part: the middle one is never read (a substituted copy
// of it in the store would fail the write).
TEST(Contents, WriteAcrossABoundary) {
  Fixture b;
  const uint64_t n = b.create();
  const std::vector<writeStep> before = {{0, 3 * kB, 1}};
  b.write(n, pattern(3 * kB, 1), 0);
  ASSERT_FALSE(b.v->Flush(b.ctx));
  const inode::Inode ino = b.inode(n);
  b.substituting->Substitute(ino.Direct[1], testing::MakeBlock(9).Raw.copy());

  fileEcriture& file = internals(*b.v).fileBlocs();
  const size_t data = file.nombreDonnees();
  const PerfForTests perf(true);
  const uint64_t reads = b.substituting->Reads();
  const uint64_t structure = structureReads();
  b.write(n, pattern(65538, 2), 65535);
  EXPECT_EQ(file.nombreDonnees() - data, 3u);
  EXPECT_EQ((b.substituting->Reads() - reads) - (structureReads() - structure), 2u);

  const inode::Inode after = b.inode(n);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(after.Direct[i], ino.Direct[i]) << i;
  EXPECT_EQ(b.read(n, 0, 3 * kB), expected({{0, 3 * kB, 1}, {65535, 65538, 2}}, 0, 3 * kB));
}

TEST(Contents, IndirectionLevels) {
  Fixture b;
  const uint64_t n = b.create();
  b.write(n, pattern(10, 1), 12 * kB);
  inode::Inode ino = b.inode(n);
  ASSERT_FALSE(ino.Indirect1.empty());
  EXPECT_TRUE(ino.Indirect2.empty());
  EXPECT_EQ(presents(b.indirect(ino.Indirect1)), std::vector<int64_t>{0});
  for (const base::Bytes& d : ino.Direct) EXPECT_TRUE(d.empty());

  b.write(n, pattern(10, 2), (12 + kP) * kB);
  ino = b.inode(n);
  ASSERT_FALSE(ino.Indirect2.empty());
  EXPECT_TRUE(ino.Indirect3.empty());
  const extent::IndirectBlock high = b.indirect(ino.Indirect2);
  EXPECT_EQ(presents(high), std::vector<int64_t>{0});
  EXPECT_EQ(presents(b.indirect(*high.Get(0))), std::vector<int64_t>{0});
  // The first level is left as it was.
  EXPECT_EQ(presents(b.indirect(ino.Indirect1)), std::vector<int64_t>{0});

  // Block 12 + 1,364 + 1,364 is the second pointer of Indirect2's block.
  b.write(n, pattern(10, 3), (12 + 2 * kP) * kB + 5);
  ino = b.inode(n);
  EXPECT_EQ(presents(b.indirect(ino.Indirect2)), (std::vector<int64_t>{0, 1}));
  check(b, n, {{12 * kB, 10, 1}, {(12 + kP) * kB, 10, 2}, {(12 + 2 * kP) * kB + 5, 10, 3}});
}

// Many blocks under one indirect block, over several writes: each indirect
// block on the path waits in memory and is sealed once, when the inode
// that names it is, not once per block or per write.
TEST(Contents, AnIndirectBlockIsRewrittenOncePerWrite) {
  Fixture b;
  const uint64_t n = b.create();
  fileEcriture& file = internals(*b.v).fileBlocs();
  const auto queuedIndirects = [&] {
    return std::ranges::count_if(file.candidats(),
                                 [](const auto& kv) { return kv.second == kClassIndirect; });
  };
  const auto before = queuedIndirects();
  b.write(n, pattern(10 * kB, 1), (12 + kP - 10) * kB);
  b.write(n, pattern(10 * kB, 2), (12 + kP) * kB);
  EXPECT_EQ(queuedIndirects(), before);
  check(b, n, {{(12 + kP - 10) * kB, 10 * kB, 1}, {(12 + kP) * kB, 10 * kB, 2}});
  ASSERT_FALSE(sealWaiting(*b.v, b.ctx));
  // Indirect1's block, Indirect2's block and its first child.
  EXPECT_EQ(queuedIndirects() - before, 3);
  check(b, n, {{(12 + kP - 10) * kB, 10 * kB, 1}, {(12 + kP) * kB, 10 * kB, 2}});
}

TEST(Contents, ReadsAtTheEndOfTheFile) {
  Fixture b;
  const uint64_t n = b.create();
  const uint64_t size = 2 * kB + 100;
  b.write(n, pattern(size, 4), 0);
  const base::Bytes all = pattern(size, 4);
  struct Case {
    const char* name;
    uint64_t offset;
    size_t length;
    size_t read;
    bool end;
  };
  const Case testCase[] = {
      {"a la taille", size, 10, 0, true},
      {"au-dela", size + 100, 10, 0, true},
      {"tres au-dela", uint64_t{1} << 62, 10, 0, true},
      {"fin dans la plage", size - 4, 10, 4, false},
      {"tampon vide dans le fichier", 10, 0, 0, false},
      {"a cheval sur deux blocs", kB - 6, 12, 12, false},
      {"tout et plus", 0, size + 500, size, false},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    base::Error err;
    const base::Bytes readBack = b.read(n, c.offset, c.length, &err);
    EXPECT_EQ(readBack.size(), c.read);
    if (c.end) {
      EXPECT_TRUE(base::Is(err, ErrEndOfFile)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
      const auto start = all.begin() + static_cast<ptrdiff_t>(std::min(c.offset, size));
      EXPECT_EQ(readBack, base::Bytes(start, start + static_cast<ptrdiff_t>(c.read)));
    }
  }
}

TEST(Contents, HolesWithoutStoreReads) {
  Fixture b;
  const uint64_t n = b.create();
  b.write(n, pattern(10, 1), (12 + kP + 3) * kB);
  ASSERT_FALSE(b.v->Flush(b.ctx));
  // Holes in the direct pointers, under Indirect1 (empty) and under
  // Indirect2 (a present block without that pointer).
  for (const uint64_t offset : {uint64_t{0}, 20 * kB, (12 + kP + 1) * kB}) {
    SCOPED_TRACE(offset);
    const PerfForTests perf(true);
    const uint64_t reads = b.substituting->Reads();
    const uint64_t structure = structureReads();
    EXPECT_EQ(b.read(n, offset, 2 * kB), base::Bytes(2 * kB, 0));
    EXPECT_EQ(b.substituting->Reads() - reads, structureReads() - structure);
  }
}

TEST(Contents, ReadAndWriteRefusals) {
  Fixture b;
  const uint64_t n = b.create();
  const auto dir = b.v->Mkdir(b.ctx, inode::kRootNodeID, "d");
  ASSERT_TRUE(dir) << dir.error().Text();
  base::Bytes buf(10);

  const IoCount onDirectory = b.v->ReadAt(b.ctx, *dir, buf, 0);
  EXPECT_EQ(onDirectory.Err.Text(), fmt::format("volume: NodeID {} n est pas un fichier", *dir));
  const IoCount absent = b.v->ReadAt(b.ctx, 999, buf, 0);
  EXPECT_TRUE(base::Is(absent.Err, ErrNodeAbsent)) << absent.Err.Text();

  const IoCount directoryWritten = b.v->WriteAt(b.ctx, *dir, buf, 0);
  EXPECT_EQ(directoryWritten.Err.Text(),
            fmt::format("volume: NodeID {} n est pas un fichier", *dir));
  EXPECT_EQ(directoryWritten.N, 0u);
  EXPECT_TRUE(base::Is(b.v->WriteAt(b.ctx, 999, buf, 0).Err, ErrNodeAbsent));

  // Beyond the addressable range the write stops at the first byte out of
  // it, and records nothing.
  const uint64_t max = extent::MaxFileSize(crypto::DefaultSuite());
  const IoCount too = b.v->WriteAt(b.ctx, n, buf, max);
  EXPECT_TRUE(base::Is(too.Err, extent::ErrOverCapacity)) << too.Err.Text();
  EXPECT_EQ(too.N, 0u);
  const IoCount straddling = b.v->WriteAt(b.ctx, n, buf, max - 4);
  EXPECT_TRUE(base::Is(straddling.Err, extent::ErrOverCapacity)) << straddling.Err.Text();
  EXPECT_EQ(straddling.N, 4u);
  EXPECT_EQ(b.inode(n).RealSize, 0u);

  internals(*b.v).notices().passerEnLectureSeule("essai", base::Error());
  EXPECT_TRUE(base::Is(b.v->WriteAt(b.ctx, n, buf, 0).Err, ErrReadOnly));
  // Empty data: nothing is checked.
  EXPECT_FALSE(b.v->WriteAt(b.ctx, n, {}, 0).Err);
  EXPECT_FALSE(b.v->WriteAt(b.ctx, 999, {}, 0).Err);
  auto notMounted = Volume::build(b.Config());
  EXPECT_FALSE(notMounted->WriteAt(b.ctx, n, {}, 0).Err);
  EXPECT_TRUE(base::Is(notMounted->WriteAt(b.ctx, n, buf, 0).Err, ErrNotMounted));
  EXPECT_TRUE(base::Is(notMounted->ReadAt(b.ctx, n, buf, 0).Err, ErrNotMounted));
}

// A queue upload that fails in the middle of a write ends it with the bytes
// whose blocks were queued before, and records nothing. The writer sends at
// the threshold itself when no batch may go beside it, or once a batch
// sent beside it has failed: that batch's blocks still wait, so the next
// write meets the threshold with its first block.
TEST(Contents, UploadFailureDuringAWrite) {
  struct Case {
    const char* name;
    size_t batchesInProgress;
    uint64_t count;  // blocks counted as written
  };
  for (const Case& testCase :
       {Case{"sent by the writer", 0, 31}, Case{"after a failed batch", 4, 0}}) {
    SCOPED_TRACE(testCase.name);
    Fixture b;
    ASSERT_FALSE(b.v->Close(b.ctx));
    Options o = b.Options();
    o.File.batchesInProgress = testCase.batchesInProgress;
    b.v = Mount(b.ctx, b.Config(), o).value();
    const uint64_t n = b.create();
    b.write(n, pattern(100, 1), 0);
    const uint64_t other = b.create("autre");
    ASSERT_FALSE(b.v->Flush(b.ctx));  // the queue is empty
    b.mem.FailCall(testing::MemStore::Op::kPutBatch, 0, store::ErrStoreClosed);
    if (testCase.batchesInProgress != 0) {
      // Back before the store fails the batch its 32nd block started.
      const std::shared_ptr<heldCall> batch = holdNextCall(b.mem, testing::MemStore::Op::kPutBatch);
      ASSERT_FALSE(b.v->WriteAt(b.ctx, other, pattern(32 * kB, 3), 0).Err);
      ASSERT_TRUE(batch->WaitEntered());
      batch->Resume();
      internals(*b.v).fileBlocs().waitSends();
      EXPECT_EQ(internals(*b.v).fileBlocs().nombreDonnees(), 32u);
    }
    const size_t records = b.records();
    const IoCount c = b.v->WriteAt(b.ctx, n, pattern(40 * kB, 2), 0);
    EXPECT_TRUE(base::Is(c.Err, store::ErrStoreClosed)) << c.Err.Text();
    // The block whose queueing sends is not counted.
    EXPECT_EQ(c.N, testCase.count * kB);
    EXPECT_EQ(b.inode(n).RealSize, 100u);
    EXPECT_EQ(b.records(), records);
    EXPECT_EQ(b.read(n, 0, 100), pattern(100, 1));
    if (testCase.batchesInProgress != 0) {
      EXPECT_EQ(b.read(other, 0, 32 * kB), pattern(32 * kB, 3)) << "read from the queue";
    }
  }
}

// A write of more blocks than are sealed side by side at a time, partial at
// both ends, across the direct pointers and the first indirect block; then
// one whose last, partial block cannot be read back: it ends there with the
// bytes of every block before it, and records nothing.
TEST(Contents, LongWriteSealedInBatches) {
  Fixture b;
  const uint64_t n = b.create();
  const std::vector<writeStep> longName = {{kB - 5, 130 * kB + 10, 1}};
  b.write(n, pattern(130 * kB + 10, 1), kB - 5);
  check(b, n, longName);
  ASSERT_FALSE(b.v->Flush(b.ctx));

  const inode::Inode before = b.inode(n);
  const base::Result<base::Bytes> last = b.indirect(before.Indirect1).Get(100 - 12);
  ASSERT_TRUE(last.has_value());
  b.substituting->Substitute(*last, testing::MakeBlock(9).Raw.copy());
  const IoCount c = b.v->WriteAt(b.ctx, n, pattern(99 * kB + 10, 2), kB - 5);
  EXPECT_TRUE(base::Is(c.Err, ErrBlockNonconforming)) << c.Err.Text();
  EXPECT_EQ(c.N, 99 * kB + 5);
  const inode::Inode after = b.inode(n);
  EXPECT_EQ(after.Indirect1, before.Indirect1);
  EXPECT_EQ(after.Direct, before.Direct);
  check(b, n, longName);
}

// A read of more blocks than are fetched side by side at a time gives the
// file as written; one that meets a block the store answers wrongly ends
// there, with the bytes of every block before it.
TEST(Contents, LongReadInBatches) {
  Fixture b;
  const uint64_t n = b.create();
  b.write(n, pattern(130 * kB, 1), 0);
  ASSERT_FALSE(b.v->Flush(b.ctx));
  EXPECT_EQ(b.read(n, 7, 130 * kB - 7), expected({{0, 130 * kB, 1}}, 7, 130 * kB - 7));

  const base::Result<base::Bytes> block70 = b.indirect(b.inode(n).Indirect1).Get(70 - 12);
  ASSERT_TRUE(block70.has_value());
  b.substituting->Substitute(*block70, testing::MakeBlock(9).Raw.copy());
  base::Bytes buffer(130 * kB);
  const IoCount c = b.v->ReadAt(b.ctx, n, buffer, 7);
  EXPECT_TRUE(base::Is(c.Err, ErrBlockNonconforming)) << c.Err.Text();
  EXPECT_EQ(c.N, 70 * kB - 7);
  buffer.resize(c.N);
  EXPECT_EQ(buffer, expected({{0, 130 * kB, 1}}, 7, 70 * kB - 7));
}

// The store can answer an older block sealed under the same block key (an
// earlier version of the same block): the address check refuses it.
TEST(Contents, AnOldBlockSubstitutedIsRefused) {
  Fixture b;
  const uint64_t n = b.create();
  b.write(n, pattern(kB, 1), 0);
  ASSERT_FALSE(b.v->Flush(b.ctx));
  const base::Bytes old = b.inode(n).Direct[0];
  b.write(n, pattern(kB, 2), 0);
  ASSERT_FALSE(b.v->Flush(b.ctx));
  const base::Bytes fresh = b.inode(n).Direct[0];
  b.substituting->Substitute(fresh, *b.mem.Raw(old));
  base::Error err;
  EXPECT_TRUE(b.read(n, 0, 10, &err).empty());
  EXPECT_TRUE(base::Is(err, ErrBlockNonconforming)) << err.Text();
}

class Observe : public Observateur {
 public:
  void Cree(uint64_t, std::string_view) override {}
  void Reecrit(uint64_t n, base::TimePoint createdAt, base::ByteView head) override {
    events.push_back({n, createdAt, base::Bytes(head.begin(), head.end())});
  }
  void Renomme(uint64_t, std::string_view, std::string_view) override {}
  void Supprime(uint64_t, std::string_view) override {}
  struct event {
    uint64_t n;
    base::TimePoint createdAt;
    base::Bytes head;
  };
  std::vector<event> events;
};

TEST(Contents, RewriteObserver) {
  Fixture b;
  const uint64_t n = b.create();
  const base::TimePoint created = b.clock.Now();
  auto o = std::make_shared<Observe>();
  b.v->Observer(o);
  b.write(n, pattern(10000, 1), 0);    // head of 4,096 bytes
  b.write(n, pattern(10, 2), 500);     // inside: no head
  b.write(n, pattern(10, 3), 10000);   // append: nothing
  b.write(n, pattern(100, 4), 20000);  // past the end: nothing
  ASSERT_EQ(o->events.size(), 2u);
  EXPECT_EQ(o->events[0].n, n);
  EXPECT_EQ(o->events[0].createdAt, created);
  const base::Bytes first = pattern(10000, 1);
  EXPECT_EQ(o->events[0].head, base::Bytes(first.begin(), first.begin() + 4096));
  EXPECT_TRUE(o->events[1].head.empty());
  b.v->Observer(nullptr);
}

TEST(Contents, TheQueueReadsItsOwnWrites) {
  Fixture b;
  const uint64_t n = b.create();
  const uint64_t reads = b.substituting->Reads();
  b.write(n, pattern(3 * kB, 1), 0);
  b.write(n, pattern(100, 2), kB + 10);
  EXPECT_EQ(b.read(n, 0, 3 * kB), expected({{0, 3 * kB, 1}, {kB + 10, 100, 2}}, 0, 3 * kB));
  // Every block came from the queue or the caches.
  EXPECT_EQ(b.substituting->Reads(), reads);
}

// Reads take no volume lock: one running beside writes and publications of
// the same file sees each block either before or after a write.
TEST(Contents, AReadConcurrentWithAWrite) {
  Fixture b;
  const uint64_t n = b.create();
  const base::Bytes before = pattern(2 * kB, 1), after = pattern(2 * kB, 2);
  b.write(n, before, 0);
  std::thread writer([&] {
    for (int i = 0; i < 6; ++i) {
      b.write(n, i % 2 == 0 ? after : before, 0);
      if (i % 2 == 1) {
        EXPECT_FALSE(b.v->Flush(b.ctx));
      }
    }
  });
  for (int i = 0; i < 12; ++i) {
    const base::Bytes readBack = b.read(n, 0, 2 * kB);
    ASSERT_EQ(readBack.size(), 2 * kB);
    for (size_t block = 0; block < 2; ++block) {
      const auto start = static_cast<ptrdiff_t>(block * kB);
      const base::Bytes l(readBack.begin() + start,
                          readBack.begin() + start + static_cast<ptrdiff_t>(kB));
      EXPECT_TRUE(std::ranges::equal(l, std::span(before).subspan(block * kB, kB)) ||
                  std::ranges::equal(l, std::span(after).subspan(block * kB, kB)))
          << i << " " << block;
    }
  }
  writer.join();
}

// Writes of one block each, to two files, that come together: the first
// seals its block and every other one in one round (its hook holds the
// round until all have come), each write takes its own block on its turn,
// and the files read back as written, also after a remount.
TEST(Contents, BlocksOfWritesThatComeTogetherAreSealedInOneRound) {
  Fixture b;
  const uint64_t targets[] = {b.create("f"), b.create("g")};
  constexpr size_t kWriters = 6;
  const auto seed = [](size_t i) { return static_cast<uint8_t>(10 + i); };
  sealingAhead& sealing = internals(*b.v).sealAhead();
  std::atomic<bool> first{true};
  sealing.beforeEachRound([&] {
    if (!first.exchange(false)) return;
    EXPECT_TRUE(eventually([&] { return sealing.waitingForARound() == kWriters; }))
        << "writes waiting: " << sealing.waitingForARound();
  });
  const sealingAhead::counts before = sealing.seen();
  std::vector<std::thread> writers;
  for (size_t i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const IoCount c = b.v->WriteAt(b.ctx, targets[i % 2], pattern(kB, seed(i)), (i / 2) * kB);
      EXPECT_FALSE(c.Err) << c.Err.Text();
      EXPECT_EQ(c.N, kB);
    });
  }
  for (std::thread& w : writers) w.join();
  sealing.beforeEachRound(nullptr);

  const sealingAhead::counts after = sealing.seen();
  EXPECT_EQ(after.rounds - before.rounds, 1u);
  EXPECT_EQ(after.blocks - before.blocks, kWriters);
  EXPECT_EQ(after.taken - before.taken, kWriters);
  for (size_t f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    base::Bytes want;
    for (size_t i = f; i < kWriters; i += 2) {
      const base::Bytes m = pattern(kB, seed(i));
      want.insert(want.end(), m.begin(), m.end());
    }
    EXPECT_EQ(b.read(targets[f], 0, want.size()), want);
  }
  b.remount();
  for (size_t i = 0; i < kWriters; ++i) {
    EXPECT_EQ(b.read(targets[i % 2], (i / 2) * kB, kB), pattern(kB, seed(i)))
        << "after a remount, " << i;
  }
}

// A write's block is sealed before its turn; while it waits for the lock,
// its file's block key changes (its block generation, or its file key).
// On its turn the write must not take the block sealed under the old key:
// it seals it again, and the file reads back as written.
TEST(Contents, ABlockSealedBeforeItsTurnUnderAKeyNoLongerTheFilesIsSealedAgain) {
  struct Case {
    const char* name;
    std::function<base::Error(engine&, inode::Inode&)> change;
  };
  const Case cases[] = {
      {"block generation",
       [](engine&, inode::Inode& ino) {
         ++ino.BlockGeneration;
         return base::Error{};
       }},
      {"file key",
       [](engine& e, inode::Inode& ino) -> base::Error {
         VELMORFS_ASSIGN_OR_RETURN(const base::Secret kTree,
                                   e.cfg().Keys->TreeKey(ino.TreeGeneration));
         const base::Bytes otherKey(32, 0x5A);
         VELMORFS_ASSIGN_OR_RETURN(const base::Bytes wrapped,
                                   e.names().wrapFileKey(kTree.View(), ino.NodeID, otherKey));
         if (wrapped.size() != ino.WrappedKey.size()) return base::NewError("wrapped key length");
         std::ranges::copy(wrapped, ino.WrappedKey.begin());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture b;
    const uint64_t n = b.create();
    sealingAhead& sealing = internals(*b.v).sealAhead();
    const sealingAhead::counts before = sealing.seen();
    std::thread writer;
    internals(*b.v).withWriteLock([&](engine& e) {
      writer = std::thread([&] {
        const IoCount count = b.v->WriteAt(b.ctx, n, pattern(kB, 1), 0);
        EXPECT_FALSE(count.Err) << count.Err.Text();
      });
      EXPECT_TRUE(eventually([&] { return sealing.seen().rounds == before.rounds + 1; }))
          << "the write was not sealed before its turn";
      inode::Inode ino = b.inode(n);
      EXPECT_FALSE(c.change(e, ino));
      EXPECT_FALSE(rewriteInodeLocked(e, b.ctx, ino));
    });
    writer.join();

    const sealingAhead::counts after = sealing.seen();
    EXPECT_EQ(after.rounds - before.rounds, 2u);
    EXPECT_EQ(after.taken - before.taken, 0u);
    EXPECT_EQ(b.read(n, 0, kB), pattern(kB, 1));
    b.remount();
    EXPECT_EQ(b.read(n, 0, kB), pattern(kB, 1)) << "after a remount";
  }
}

class ContentsAfterRemount : public ::testing::TestWithParam<testing::StoreKind> {};

TEST_P(ContentsAfterRemount, ContentsSurviveARemount) {
  Fixture b(GetParam());
  const uint64_t n = b.create();
  std::vector<writeStep> writes = {
      {0, 3 * kB + 17, 1},          {11 * kB + 100, kB, 2}, {(12 + 40) * kB + 9, 2 * kB, 3},
      {(12 + kP) * kB - 5, 100, 4}, {5 * kB - 1, 2, 5},
  };
  for (const writeStep& e : writes) b.write(n, pattern(e.length, e.seed), e.offset);
  check(b, n, writes);
  b.remount();
  check(b, n, writes);

  // Partial writes now complete their blocks from the store.
  const writeStep after = {kB + 3, 10, 6};
  b.write(n, pattern(after.length, after.seed), after.offset);
  writes.push_back(after);
  b.remount();
  check(b, n, writes);
}

INSTANTIATE_TEST_SUITE_P(Stores, ContentsAfterRemount,
                         ::testing::Values(testing::StoreKind::kMemory, testing::StoreKind::kLocal),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace velmorfs::volume::files
