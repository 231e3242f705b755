#include "volume/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/suite.h"
#include "keyring/errors.h"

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

TEST(CacheStructure, EvictsLeastRecentlyUsed) {
  cacheStructure c(2);
  c.poser(address('A'), text("a"));
  c.poser(address('B'), text("b"));
  ASSERT_NE(c.lire(address('A')), nullptr);
  c.poser(address('C'), text("c"));
  EXPECT_EQ(presents(c, "ABC"), "AC");
}

TEST(CacheStructure, PutAgainKeepsFirstPlaintextAndRefreshes) {
  cacheStructure c(2);
  c.poser(address('A'), text("premier"));
  c.poser(address('B'), text("b"));
  c.poser(address('A'), text("second"));  // A becomes the most recent
  c.poser(address('C'), text("c"));       // so B goes
  Plaintext a = c.lire(address('A'));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(base::AsText(*a), "premier");
  EXPECT_EQ(presents(c, "BC"), "C");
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
  Plaintext p = text("partage");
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
