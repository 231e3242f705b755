#include "volume/cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/suite.h"
#include "extent/indirect.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "keyring/errors.h"
#include "namespace/entries.h"
#include "namespace/index.h"

namespace velmorfs::volume {
namespace {

base::Bytes address(char c) { return base::Bytes(48, static_cast<uint8_t>(c)); }

Plaintext text(std::string_view s) { return std::make_shared<const base::Bytes>(base::ToBytes(s)); }

// Which of the given addresses the structure cache holds. Reading refreshes
// them, so tests call it last.
std::string presents(cacheStructure& c, std::string_view keys) {
  std::string out;
  for (char k : keys) {
    if (c.lire(address(k)) != nullptr) out.push_back(k);
  }
  return out;
}

// A block's plaintext: `s`, then zeros to `size` bytes.
base::Bytes padded(std::string_view s, size_t size = 65536) {
  base::Bytes b = base::ToBytes(s);
  b.resize(size);
  return b;
}

Plaintext shared(base::Bytes b) { return std::make_shared<const base::Bytes>(std::move(b)); }

// Whole plaintexts kept: one (every other entry shortened), a few, all.
constexpr size_t kWholeKeptCases[] = {1, 2, 256};

TEST(CacheStructure, EvictsLeastRecentlyUsed) {
  for (const size_t whole : kWholeKeptCases) {
    SCOPED_TRACE(whole);
    cacheStructure c(3, whole);
    for (char k : std::string_view("ABC")) c.poser(address(k), shared(padded({&k, 1})));
    ASSERT_NE(c.lire(address('A')), nullptr);    // A C B
    c.poser(address('D'), shared(padded("d")));  // D A C: B goes
    c.poser(address('E'), shared(padded("e")));  // E D A: C goes
    EXPECT_EQ(presents(c, "ABCDE"), "ADE");
  }
}

TEST(CacheStructure, PutAgainKeepsFirstPlaintextAndRefreshes) {
  for (const size_t whole : kWholeKeptCases) {
    SCOPED_TRACE(whole);
    cacheStructure c(2, whole);
    c.poser(address('A'), shared(padded("premier")));
    c.poser(address('B'), shared(padded("b")));
    c.poser(address('A'), shared(padded("second")));  // A becomes the most recent
    c.poser(address('C'), shared(padded("c")));       // so B goes
    Plaintext a = c.lire(address('A'));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, padded("premier"));
    EXPECT_EQ(presents(c, "BC"), "C");
  }
}

// Plaintexts of each kind of structure block, and byte patterns around
// where a zero tail starts.
struct ShortenedCase {
  std::string name;
  base::Bytes plaintext;
};

std::vector<ShortenedCase> shortenedCases() {
  const crypto::Suite& suite = crypto::DefaultSuite();
  std::vector<ShortenedCase> cases;
  const auto add = [&](std::string name, base::Result<base::Bytes> b) {
    EXPECT_TRUE(b.has_value()) << name;
    if (b) cases.push_back({std::move(name), std::move(*b)});
  };
  inode::Inode file = inode::New(2, 77, inode::Type::File, {});
  file.RealSize = 5000;
  file.Direct[0] = base::Bytes(48, 0x5a);
  add("inode", file.Marshal());
  inode::Page page = inode::NewPage(2, 0);
  for (uint64_t n : {3, 4, 90}) EXPECT_FALSE(page.Insert(suite, n, base::Bytes(48, 0x70 + n)));
  add("inode-table page", page.Marshal(suite));
  namespace_::EntryBlock entries = namespace_::NewEntryBlock(2);
  EXPECT_TRUE(entries.Append(5, namespace_::kTypeFile, "stdio.h").has_value());
  EXPECT_TRUE(entries.Append(6, namespace_::kTypeDir, "sys").has_value());
  add("entry block", entries.Marshal());
  namespace_::IndexPage index = namespace_::NewIndexPage(2);
  EXPECT_FALSE(index.Insert(namespace_::IndexKey{0x11, 0x22}, 1));
  add("index page", index.Marshal());
  extent::IndirectBlock indirect = extent::NewIndirect(2, suite);
  EXPECT_FALSE(indirect.Set(suite, 700, base::Bytes(48, 0x33)));
  add("indirect block", indirect.Marshal(suite));

  cases.push_back({"zeros only", base::Bytes(65536, 0)});
  base::Bytes b(65536, 0);
  b[63] = 1;  // content ends where a stretch of the scan ends
  cases.push_back({"ends at 64", b});
  b = base::Bytes(65536, 0);
  b[64] = 1;  // one byte into the next stretch
  cases.push_back({"ends at 65", b});
  b = base::Bytes(65536, 0);
  b[0] = 1;
  b[5000] = 2;  // zeros inside the content stay
  cases.push_back({"zeros inside", b});
  b = base::Bytes(65536, 0);
  b[65535] = 9;
  cases.push_back({"last byte", b});
  cases.push_back({"short, zeros after", padded("ab", 100)});
  cases.push_back({"mostly content", base::Bytes(40000, 0xee)});
  return cases;
}

TEST(CacheStructure, ShortenedEntriesReadBackWhole) {
  for (const ShortenedCase& k : shortenedCases()) {
    SCOPED_TRACE(k.name);
    cacheStructure c(4, 1);
    c.poser(address('X'), shared(k.plaintext));
    c.poser(address('Y'), shared(padded("y")));  // X is no longer held whole
    const Plaintext first = c.lire(address('X'));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, k.plaintext);
    // Held whole again by that read; pushed out again, and read while the
    // first reader holds it: the same object.
    c.poser(address('Z'), shared(padded("z")));
    EXPECT_EQ(c.lire(address('X')).get(), first.get());
  }
}

TEST(CacheStructure, ReleasesWholePlaintextsBeyondThoseKept) {
  cacheStructure c(8, 2);
  Plaintext a = shared(padded("a"));
  const std::weak_ptr<const base::Bytes> held = a;
  c.poser(address('A'), std::move(a));
  c.poser(address('B'), shared(padded("b")));
  EXPECT_FALSE(held.expired());  // among the two whole ones
  c.poser(address('C'), shared(padded("c")));
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(presents(c, "ABC"), "ABC");
}

TEST(CacheStructure, HoldsFewWholePlaintextsAtTheSystemsCapacities) {
  // With the system's capacities: a full cache of blocks a few bytes long
  // holds far less than 2,048 times 64 KiB.
  cacheStructure c(kStructureCapacity);
  Plaintext first = shared(padded("a"));
  const std::weak_ptr<const base::Bytes> held = first;
  c.poser(address('A'), std::move(first));
  for (size_t i = 1; i < kStructureWholeKept; ++i) {
    c.poser(base::ToBytes(fmt::format("{:048}", i)), shared(padded("b")));
  }
  EXPECT_FALSE(held.expired());  // among the whole ones
  c.poser(address('Z'), shared(padded("z")));
  EXPECT_TRUE(held.expired());
  const Plaintext again = c.lire(address('A'));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, padded("a"));
}

TEST(CacheStructure, CountsTheBytesItHolds) {
  constexpr size_t kWhole = 65536, kContent = 300;
  const auto block = [](int i) {
    base::Bytes b(kWhole, 0);
    std::fill_n(b.begin(), kContent, static_cast<uint8_t>(i + 1));
    return b;
  };
  const auto at = [](int i) { return base::Bytes(48, static_cast<uint8_t>(i)); };
  cacheStructure c(50, 4);
  EXPECT_EQ(c.heldBytes(), 0u);
  // Each entry its beginning; the four most recent also whole.
  for (int i = 0; i < 10; ++i) c.poser(at(i), shared(block(i)));
  EXPECT_EQ(c.heldBytes(), 10 * kContent + 4 * kWhole);
  // A shortened one read becomes whole, the least recent whole one
  // shortened.
  ASSERT_NE(c.lire(at(0)), nullptr);
  EXPECT_EQ(c.heldBytes(), 10 * kContent + 4 * kWhole);
  c.retirer(at(0));  // whole
  c.retirer(at(1));  // shortened
  EXPECT_EQ(c.heldBytes(), 8 * kContent + 3 * kWhole);
  // A block mostly of content is held once, whole or not.
  c.poser(at(20), shared(base::Bytes(kWhole, 0xee)));
  EXPECT_EQ(c.heldBytes(), 8 * kContent + 3 * kWhole + kWhole);
  for (int i = 30; i < 34; ++i) c.poser(at(i), shared(block(i)));
  EXPECT_EQ(c.heldBytes(), 12 * kContent + 4 * kWhole + kWhole);
  // Eviction: 50 entries at most, the least recent go.
  for (int i = 100; i < 160; ++i) c.poser(at(i), shared(block(i)));
  EXPECT_EQ(c.stats().entrees, 50u);
  EXPECT_EQ(c.heldBytes(), 50 * kContent + 4 * kWhole);
  for (int i = 110; i < 160; ++i) c.retirer(at(i));
  EXPECT_EQ(c.heldBytes(), 0u);
}

TEST(CacheStructure, ConcurrentReadersGetWholeBlocks) {
  constexpr int kBlocks = 24;
  const auto content = [](int i) {
    return padded(std::string(static_cast<size_t>(i) + 1, 'a' + i));
  };
  const auto at = [](int i) { return base::Bytes(48, static_cast<uint8_t>(i)); };
  cacheStructure c(16, 2);
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0}, hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 400; ++n) {
        const int i = (n * 7 + t * 5) % kBlocks;
        if (Plaintext p = c.lire(at(i))) {
          ++hits;
          if (*p != content(i)) ++wrong;
        } else {
          c.poser(at(i), shared(content(i)));
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

TEST(CacheStructure, CountsHitsAndMissesAndRemoves) {
  cacheStructure c(4);
  c.poser(address('A'), text("a"));
  c.poser({}, text("sans adresse"));
  c.poser(address('E'), text(""));
  c.poser(address('N'), nullptr);
  EXPECT_NE(c.lire(address('A')), nullptr);
  EXPECT_EQ(c.lire(address('E')), nullptr);
  EXPECT_EQ(c.lire(address('N')), nullptr);
  c.retirer(address('A'));
  EXPECT_EQ(c.lire(address('A')), nullptr);
  const cacheStructure::Stats s = c.stats();
  EXPECT_EQ(s.succes, 1u);
  EXPECT_EQ(s.manques, 3u);
  EXPECT_EQ(s.entrees, 0u);
}

TEST(CacheStructure, SharesThePlaintext) {
  cacheStructure c(2);
  Plaintext p = shared(padded("partage"));
  c.poser(address('A'), p);
  EXPECT_EQ(c.lire(address('A')).get(), p.get());
}

TEST(CacheStructure, TraceNotesOnlyChanges) {
  cacheStructure c(2);
  EXPECT_TRUE(c.noteTrace(3));
  EXPECT_FALSE(c.noteTrace(3));
  EXPECT_TRUE(c.noteTrace(4));
}

// A provider holding only generation `gen`.
std::unique_ptr<keyring::Provider> provider(uint64_t gen) {
  const crypto::Suite& suite = crypto::DefaultSuite();
  base::Bytes key(static_cast<size_t>(suite.KeyLen), 0x11);
  base::Bytes salt(static_cast<size_t>(suite.SaltLen), 0x22);
  auto p = keyring::NewProvider(suite, key, salt, gen);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

commit::Superblock superblockWith(uint64_t counter) {
  commit::Superblock sb;
  sb.TreeGeneration = 2;
  sb.CommitCounter = counter;
  sb.NextNodeID = 4;
  sb.InodeRoot = base::Bytes(48, 0x33);
  sb.Signature = base::Bytes(16, 0x44);
  return sb;
}

TEST(SuperblockCache, EvictsFirstPutWhetherReadOrNot) {
  cacheSuperblocs c(3);
  for (char k : std::string_view("ABC"))
    c.poser(address(k), superblockWith(static_cast<uint64_t>(k)), 2);
  ASSERT_TRUE(c.lire(address('A'), nullptr).has_value());  // reading does not refresh
  c.poser(address('B'), superblockWith(99), 2);            // nor does putting it again
  c.poser(address('D'), superblockWith('D'), 2);
  EXPECT_FALSE(c.connu(address('A')));
  EXPECT_TRUE(c.connu(address('B')));
  EXPECT_EQ(c.lire(address('B'), nullptr)->CommitCounter, static_cast<uint64_t>('B'));
  c.poser(address('E'), superblockWith('E'), 2);
  EXPECT_FALSE(c.connu(address('B')));
  EXPECT_TRUE(c.connu(address('C')));
}

TEST(SuperblockCache, RemovalKeepsTheOrderOfOthers) {
  cacheSuperblocs c(3);
  for (char k : std::string_view("ABC")) c.poser(address(k), superblockWith(1), 2);
  c.retirer(address('B'));
  EXPECT_FALSE(c.connu(address('B')));
  c.poser(address('D'), superblockWith(1), 2);  // A C D: nothing evicted yet
  EXPECT_TRUE(c.connu(address('A')));
  c.poser(address('E'), superblockWith(1), 2);  // A goes first
  EXPECT_FALSE(c.connu(address('A')));
  EXPECT_TRUE(c.connu(address('C')));
}

TEST(SuperblockCache, KeepsNoSignatureAndGivesCopies) {
  cacheSuperblocs c(2);
  c.poser(address('A'), superblockWith(7), 2);
  auto sb = c.lire(address('A'), nullptr);
  ASSERT_TRUE(sb.has_value());
  EXPECT_TRUE(sb->Signature.empty());
  commit::Superblock expected = superblockWith(7);
  expected.Signature.clear();
  EXPECT_EQ(*sb, expected);
  sb->CommitCounter = 100;
  EXPECT_EQ(c.lire(address('A'), nullptr)->CommitCounter, 7u);
}

TEST(SuperblockCache, ServesOnlyWhileTheGenerationIsKnown) {
  cacheSuperblocs c(4);
  c.poser(address('A'), superblockWith(1), 1);
  c.poser(address('B'), superblockWith(2), 2);
  auto p = provider(2);
  EXPECT_FALSE(c.lire(address('A'), p.get()).has_value());
  EXPECT_TRUE(c.lire(address('B'), p.get()).has_value());
  EXPECT_TRUE(c.connu(address('A')));  // still cached, only not served
  ASSERT_FALSE(p->Close());
  EXPECT_FALSE(c.lire(address('B'), p.get()).has_value());
}

TEST(InodeCache, RecordsReplacesAndEmpties) {
  cacheInodes c;
  c.poser(5, address('A'), 1);
  c.poser(5, address('B'), 2);
  c.poser(6, {}, 3);                  // an empty address is not recorded
  c.poser(7, base::Bytes(48, 0), 4);  // a removal is recorded like any address
  auto e5 = c.lire(5);
  ASSERT_TRUE(e5.has_value());
  EXPECT_EQ(e5->addr, address('B'));
  EXPECT_EQ(e5->generation, 2u);
  EXPECT_FALSE(c.lire(6).has_value());
  ASSERT_TRUE(c.lire(7).has_value());
  EXPECT_EQ(c.lire(7)->addr, base::Bytes(48, 0));
  c.vider();
  EXPECT_FALSE(c.lire(5).has_value());
  EXPECT_FALSE(c.lire(7).has_value());
}

}  // namespace
}  // namespace velmorfs::volume
