#include "volume/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/suite.h"
#include "keyring/errors.h"

namespace velmorfs::volume {
namespace {

base::Bytes adresse(char c) { return base::Bytes(48, static_cast<uint8_t>(c)); }

Plaintext text(std::string_view s) { return std::make_shared<const base::Bytes>(base::ToBytes(s)); }

// Which of the given addresses the structure cache holds. Reading refreshes
// them, so tests call it last.
std::string presents(cacheStructure& c, std::string_view cles) {
  std::string out;
  for (char k : cles) {
    if (c.lire(adresse(k)) != nullptr) out.push_back(k);
  }
  return out;
}

TEST(CacheStructure, EvictsLeastRecentlyUsed) {
  cacheStructure c(2);
  c.poser(adresse('A'), text("a"));
  c.poser(adresse('B'), text("b"));
  ASSERT_NE(c.lire(adresse('A')), nullptr);
  c.poser(adresse('C'), text("c"));
  EXPECT_EQ(presents(c, "ABC"), "AC");
}

TEST(CacheStructure, PutAgainKeepsFirstPlaintextAndRefreshes) {
  cacheStructure c(2);
  c.poser(adresse('A'), text("premier"));
  c.poser(adresse('B'), text("b"));
  c.poser(adresse('A'), text("second"));  // A becomes the most recent
  c.poser(adresse('C'), text("c"));       // so B goes
  Plaintext a = c.lire(adresse('A'));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(base::AsText(*a), "premier");
  EXPECT_EQ(presents(c, "BC"), "C");
}

TEST(CacheStructure, CountsHitsAndMissesAndRemoves) {
  cacheStructure c(4);
  c.poser(adresse('A'), text("a"));
  c.poser({}, text("sans adresse"));
  c.poser(adresse('E'), text(""));
  c.poser(adresse('N'), nullptr);
  EXPECT_NE(c.lire(adresse('A')), nullptr);
  EXPECT_EQ(c.lire(adresse('E')), nullptr);
  EXPECT_EQ(c.lire(adresse('N')), nullptr);
  c.retirer(adresse('A'));
  EXPECT_EQ(c.lire(adresse('A')), nullptr);
  const cacheStructure::Stats s = c.stats();
  EXPECT_EQ(s.succes, 1u);
  EXPECT_EQ(s.manques, 3u);
  EXPECT_EQ(s.entrees, 0u);
}

TEST(CacheStructure, SharesThePlaintext) {
  cacheStructure c(2);
  Plaintext p = text("partage");
  c.poser(adresse('A'), p);
  EXPECT_EQ(c.lire(adresse('A')).get(), p.get());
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
  base::Bytes cle(static_cast<size_t>(suite.KeyLen), 0x11);
  base::Bytes salt(static_cast<size_t>(suite.SaltLen), 0x22);
  auto p = keyring::NewProvider(suite, cle, salt, gen);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

commit::Superblock superbloc(uint64_t counter) {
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
    c.poser(adresse(k), superbloc(static_cast<uint64_t>(k)), 2);
  ASSERT_TRUE(c.lire(adresse('A'), nullptr).has_value());  // reading does not refresh
  c.poser(adresse('B'), superbloc(99), 2);                 // nor does putting it again
  c.poser(adresse('D'), superbloc('D'), 2);
  EXPECT_FALSE(c.connu(adresse('A')));
  EXPECT_TRUE(c.connu(adresse('B')));
  EXPECT_EQ(c.lire(adresse('B'), nullptr)->CommitCounter, static_cast<uint64_t>('B'));
  c.poser(adresse('E'), superbloc('E'), 2);
  EXPECT_FALSE(c.connu(adresse('B')));
  EXPECT_TRUE(c.connu(adresse('C')));
}

TEST(SuperblockCache, RemovalKeepsTheOrderOfOthers) {
  cacheSuperblocs c(3);
  for (char k : std::string_view("ABC")) c.poser(adresse(k), superbloc(1), 2);
  c.retirer(adresse('B'));
  EXPECT_FALSE(c.connu(adresse('B')));
  c.poser(adresse('D'), superbloc(1), 2);  // A C D: nothing evicted yet
  EXPECT_TRUE(c.connu(adresse('A')));
  c.poser(adresse('E'), superbloc(1), 2);  // A goes first
  EXPECT_FALSE(c.connu(adresse('A')));
  EXPECT_TRUE(c.connu(adresse('C')));
}

TEST(SuperblockCache, KeepsNoSignatureAndGivesCopies) {
  cacheSuperblocs c(2);
  c.poser(adresse('A'), superbloc(7), 2);
  auto sb = c.lire(adresse('A'), nullptr);
  ASSERT_TRUE(sb.has_value());
  EXPECT_TRUE(sb->Signature.empty());
  commit::Superblock expected = superbloc(7);
  expected.Signature.clear();
  EXPECT_EQ(*sb, expected);
  sb->CommitCounter = 100;
  EXPECT_EQ(c.lire(adresse('A'), nullptr)->CommitCounter, 7u);
}

TEST(SuperblockCache, ServesOnlyWhileTheGenerationIsKnown) {
  cacheSuperblocs c(4);
  c.poser(adresse('A'), superbloc(1), 1);
  c.poser(adresse('B'), superbloc(2), 2);
  auto p = provider(2);
  EXPECT_FALSE(c.lire(adresse('A'), p.get()).has_value());
  EXPECT_TRUE(c.lire(adresse('B'), p.get()).has_value());
  EXPECT_TRUE(c.connu(adresse('A')));  // still cached, only not served
  ASSERT_FALSE(p->Close());
  EXPECT_FALSE(c.lire(adresse('B'), p.get()).has_value());
}

TEST(InodeCache, RecordsReplacesAndEmpties) {
  cacheInodes c;
  c.poser(5, adresse('A'), 1);
  c.poser(5, adresse('B'), 2);
  c.poser(6, {}, 3);                  // an empty address is not recorded
  c.poser(7, base::Bytes(48, 0), 4);  // a removal is recorded like any address
  auto e5 = c.lire(5);
  ASSERT_TRUE(e5.has_value());
  EXPECT_EQ(e5->addr, adresse('B'));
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
