/*
 * Tests the key provider through its public interface, comparing its answers with values derived
 * directly by the crypto functions from the same key and salt. The cases cover refused lengths,
 * independent copies, generations that are not held, a salt refused only on use, and the behaviour
 * after Close. The last test runs readers against a concurrent Close. The fixture's key and salt
 * can be changed, so expected values must be computed while they still hold what the provider was
 * given.
 */
#include "keyring/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/derive.h"
#include "crypto/errors.h"
#include "keyring/errors.h"

namespace velmorfs::keyring {
namespace {

using base::Bytes;

class ProviderTest : public ::testing::Test {
 protected:
  const crypto::Suite& suite = crypto::DefaultSuite();
  Bytes key = Bytes(32, 0x4B);
  Bytes salt = Bytes(32, 0x53);
  static constexpr uint64_t kGen = 7;

  // A helper that returns a value cannot use ASSERT_TRUE, which returns void, so a failed
  // construction is recorded here and yields a null pointer.
  std::unique_ptr<Provider> open(uint64_t gen = kGen) {
    auto p = NewProvider(suite, key, salt, gen);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Derives from the fixture's current key and salt, so a test that overwrites them has to call
  // this first.
  Bytes expectedTreeKey(uint64_t gen) {
    auto d = crypto::DeriveTreeKey(suite, key, salt, gen);
    EXPECT_TRUE(d.has_value());
    return Bytes(d->begin(), d->end());
  }
};

Bytes bytesOf(const base::Secret& s) { return Bytes(s.View().begin(), s.View().end()); }

TEST_F(ProviderTest, ConstructionRefusesWrongLengths) {
  struct Case {
    const char* name;
    size_t keyLen, saltLen;
    base::Error want;
    std::string text;
  };
  // An empty text means that only the kind of error is compared. In the last case both lengths are
  // wrong, which shows that the key is checked first.
  const Case cases[] = {
      {"key 31", 31, 32, ErrKeyLength,
       "keyring: longueur de cle de conteneur non conforme: 31 octets, attendu 32"},
      {"key 0", 0, 32, ErrKeyLength, ""},
      {"salt 33", 32, 33, ErrSaltLength,
       "keyring: longueur de sel non conforme: 33 octets, attendu 32"},
      {"key checked first", 33, 31, ErrKeyLength, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewProvider(suite, Bytes(c.keyLen, 1), Bytes(c.saltLen, 1), 1);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(base::Is(p.error(), c.want)) << p.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(p.error().Text(), c.text);
    }
  }
}

TEST_F(ProviderTest, TreeKeyIsTheDerivedKeyInFreshCopies) {
  auto p = open();
  auto a = p->TreeKey(kGen);
  auto b = p->TreeKey(kGen);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(bytesOf(*a), expectedTreeKey(kGen));
  EXPECT_EQ(bytesOf(*b), bytesOf(*a));
  // Equal contents at different addresses: two copies, not two views of the cached key.
  EXPECT_NE(a->data(), b->data());
  // Altering and wiping one copy must not reach the cache, which the third request then confirms.
  a->Mutable()[0] ^= 0xFF;
  a->Wipe();
  auto c = p->TreeKey(kGen);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(bytesOf(*c), expectedTreeKey(kGen));
}

TEST_F(ProviderTest, HoldsItsOwnCopiesOfKeyAndSalt) {
  const Bytes wantTree = expectedTreeKey(kGen);
  auto wantMailbox = crypto::DeriveMailbox(suite, key, salt);
  ASSERT_TRUE(wantMailbox.has_value());
  auto p = open();
  // Overwriting the caller's buffers would change the answers below if the provider only referred
  // to them.
  std::fill(key.begin(), key.end(), 0);
  std::fill(salt.begin(), salt.end(), 0xEE);
  auto tk = p->TreeKey(kGen);
  ASSERT_TRUE(tk.has_value()) << tk.error().Text();
  EXPECT_EQ(bytesOf(*tk), wantTree);
  auto mb = p->Mailbox();
  ASSERT_TRUE(mb.has_value()) << mb.error().Text();
  EXPECT_EQ(*mb, Bytes(wantMailbox->begin(), wantMailbox->end()));
}

TEST_F(ProviderTest, GenerationsItDoesNotHoldAreUnknown) {
  auto p = open();
  EXPECT_EQ(p->CurrentGeneration(), kGen);
  EXPECT_EQ(p->KnownGenerations(), std::vector<uint64_t>{kGen});
  // The lowest and highest values and both neighbours of the held generation, 6 and 8.
  for (uint64_t gen : {uint64_t{0}, kGen - 1, kGen + 1, UINT64_MAX}) {
    SCOPED_TRACE(gen);
    auto tk = p->TreeKey(gen);
    ASSERT_FALSE(tk.has_value());
    EXPECT_TRUE(base::Is(tk.error(), ErrUnknownGeneration));
    EXPECT_EQ(tk.error().Text(),
              "crypto: generation de cle d arbre inconnue: generation " + std::to_string(gen));
  }
  // A failed lookup caches nothing and breaks nothing.
  EXPECT_TRUE(p->TreeKey(kGen).has_value());
}

TEST_F(ProviderTest, EachGenerationHasItsOwnTreeKey) {
  // Both ends of the 64-bit range are ordinary generations; neither is reserved as a marker.
  for (uint64_t gen : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    SCOPED_TRACE(gen);
    auto p = open(gen);
    EXPECT_EQ(p->KnownGenerations(), std::vector<uint64_t>{gen});
    auto tk = p->TreeKey(gen);
    ASSERT_TRUE(tk.has_value()) << tk.error().Text();
    EXPECT_EQ(bytesOf(*tk), expectedTreeKey(gen));
  }
  EXPECT_NE(expectedTreeKey(0), expectedTreeKey(1));
}

TEST_F(ProviderTest, AllZeroSaltIsAcceptedThenRefusedOnUse) {
  salt.assign(32, 0);
  // Construction checks only the lengths, so this salt passes here and is refused by the
  // derivation.
  auto p = open();
  ASSERT_NE(p, nullptr);
  auto tk = p->TreeKey(kGen);
  ASSERT_FALSE(tk.has_value());
  EXPECT_TRUE(base::Is(tk.error(), crypto::ErrNullSalt)) << tk.error().Text();
  auto mb = p->Mailbox();
  ASSERT_FALSE(mb.has_value());
  EXPECT_TRUE(base::Is(mb.error(), crypto::ErrNullSalt)) << mb.error().Text();
  // Nothing was cached by the failure.
  EXPECT_TRUE(base::Is(p->TreeKey(kGen).error(), crypto::ErrNullSalt));
}

TEST_F(ProviderTest, CloseWipesButCopiesHandedOutSurvive) {
  auto p = open();
  auto before = p->TreeKey(kGen);
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(p->Close());

  // The copy was taken before Close and belongs to the test, so wiping the provider's keys does
  // not touch it.
  EXPECT_EQ(bytesOf(*before), expectedTreeKey(kGen));
  auto tk = p->TreeKey(kGen);
  ASSERT_FALSE(tk.has_value());
  EXPECT_TRUE(base::Is(tk.error(), ErrKeyFileErased));
  EXPECT_EQ(tk.error().Text(), "keyring: trousseau efface");
  // A generation never held also gives ErrKeyFileErased, because the closed state is checked
  // before the lookup.
  auto other = p->TreeKey(kGen + 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrKeyFileErased));
  auto mb = p->Mailbox();
  ASSERT_FALSE(mb.has_value());
  EXPECT_TRUE(base::Is(mb.error(), ErrKeyFileErased));
  EXPECT_EQ(p->CurrentGeneration(), kGen);
  EXPECT_TRUE(p->KnownGenerations().empty());

  // Closing again succeeds and changes nothing.
  ASSERT_FALSE(p->Close());
  EXPECT_TRUE(base::Is(p->TreeKey(kGen).error(), ErrKeyFileErased));
  EXPECT_EQ(p->CurrentGeneration(), kGen);
}

// Many tasks ask at once while one closes: every answer is the right key or
// the closed error, never anything else.
TEST_F(ProviderTest, ConcurrentCallsAndClose) {
  auto p = open();
  const Bytes want = expectedTreeKey(kGen);
  // Atomic because seven threads run at once and six of them update these counts.
  std::atomic<int> keys = 0, closed = 0, wrong = 0;
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto tk = p->TreeKey(kGen);
        if (tk && bytesOf(*tk) == want) {
          ++keys;
        } else if (!tk && base::Is(tk.error(), ErrKeyFileErased)) {
          ++closed;
        } else {
          ++wrong;
        }
        // CurrentGeneration must answer the same before, during and after Close.
        if (p->CurrentGeneration() != kGen) ++wrong;
      }
    });
  }
  // When Close lands among the requests is left open, so the split between keys and closed varies
  // from run to run.
  tasks.emplace_back([&] {
    std::this_thread::yield();
    EXPECT_FALSE(p->Close());
  });
  // Destroying a std::jthread joins it, so all threads have finished before the counts are read.
  tasks.clear();
  EXPECT_EQ(wrong.load(), 0);
  // Six threads with 200 requests each make 1200, and each request must count as a key or as
  // closed.
  EXPECT_EQ(keys.load() + closed.load(), 1200);
  EXPECT_TRUE(base::Is(p->TreeKey(kGen).error(), ErrKeyFileErased));
}

}  // namespace
}  // namespace velmorfs::keyring
