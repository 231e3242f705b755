// The directories' index keys kept once derived: each one given is the
// derivation of its own inputs, whatever was kept before it, and a kept
// key opens nothing of a generation the key provider dropped. (Lookups
// after each kind of change to the tree: tree_reads_test.cc.)

#include "volume/directory_index_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/derive.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "keyring/errors.h"
#include "testing/volume/volume_fixture.h"
#include "volume/internal.h"
#include "volume/volume.h"

namespace velmorfs::volume {
namespace {

// The key asked for after `earlier` were asked, against its derivation.
TEST(DirectoryIndexKeys, EachKeyGivenIsTheDerivationOfItsOwnInputs) {
  const crypto::Suite& suite = crypto::DefaultSuite();
  const base::Bytes salt(32, 0x3C), keyA(32, 0xA1), keyB(32, 0xB2);
  struct ask {
    uint64_t generation;
    const base::Bytes* treeKey;
    uint64_t dir;
  };
  struct Case {
    std::string name;
    std::vector<ask> earlier;
    ask now;
    uint64_t derivedMore, keptMore;  // counts added by `now`
  };
  const std::vector<Case> cases = {
      {"first time", {}, {3, &keyA, 7}, 1, 0},
      {"asked again", {{3, &keyA, 7}}, {3, &keyA, 7}, 0, 1},
      {"another directory", {{3, &keyA, 7}}, {3, &keyA, 8}, 1, 0},
      {"another generation", {{3, &keyA, 7}}, {4, &keyA, 7}, 1, 0},
      {"another tree key for the generation", {{3, &keyA, 7}}, {3, &keyB, 7}, 1, 0},
      {"the oldest after the capacity was passed",
       {{3, &keyA, 1}, {3, &keyA, 2}, {3, &keyA, 3}},
       {3, &keyA, 1},
       1,
       0},
  };
  // Asked for the key's bytes, or for its HMAC states (then compared
  // through a MAC under the derived key).
  const base::ByteView message = base::AsBytes("a folded name");
  for (const bool states : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (states ? " (HMAC states)" : " (bytes)"));
      directoryIndexKeys keys(/*capacity=*/2);
      for (const ask& a : c.earlier) {
        ASSERT_TRUE(states ? keys.keyed(suite, salt, a.generation, *a.treeKey, a.dir).has_value()
                           : keys.get(suite, salt, a.generation, *a.treeKey, a.dir).has_value());
      }
      const directoryIndexKeys::counts before = keys.seen();
      const base::Result<crypto::Derived> want =
          crypto::DeriveDirIndexKey(suite, *c.now.treeKey, salt, c.now.dir);
      ASSERT_TRUE(want);
      if (states) {
        const auto got = keys.keyed(suite, salt, c.now.generation, *c.now.treeKey, c.now.dir);
        ASSERT_TRUE(got && *got != nullptr);
        EXPECT_EQ((*got)->MAC({message}), crypto::HMACSHA256(*want, message));
      } else {
        const base::Result<crypto::Derived> got =
            keys.get(suite, salt, c.now.generation, *c.now.treeKey, c.now.dir);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, *want);
      }
      EXPECT_EQ(keys.seen().derived - before.derived, c.derivedMore);
      EXPECT_EQ(keys.seen().kept - before.kept, c.keptMore);
    }
  }
}

// With the directory's index key kept, a lookup still reads nothing of a
// generation the provider dropped, and finds its names again once the
// provider has it back.
TEST(DirectoryIndexKeys, AKeptKeyDoesNotOpenAGenerationTheProviderDropped) {
  testing::VolumeFixture f;
  const base::Context& ctx = f.ctx;
  auto v = f.Mount();
  auto dir = v->Mkdir(ctx, inode::kRootNodeID, "D");
  ASSERT_TRUE(dir);
  auto file = v->Create(ctx, *dir, "name");
  ASSERT_TRUE(file);
  ASSERT_FALSE(v->Flush(ctx));
  for (const char* name : {"name", "NAME"}) {
    auto n = v->Lookup(ctx, *dir, name);
    ASSERT_TRUE(n) << name << ": " << n.error().Text();
    EXPECT_EQ(*n, *file) << name;
  }
  EXPECT_GT(internals(*v).dirIndexKeys().seen().kept, 0u);

  f.keys.Remove(testing::kDefaultGeneration);
  auto dropped = v->Lookup(ctx, *dir, "name");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(base::Is(dropped.error(), keyring::ErrUnknownGeneration)) << dropped.error().Text();

  f.keys.Add(testing::kDefaultGeneration);
  auto back = v->Lookup(ctx, *dir, "name");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, *file);
}

}  // namespace
}  // namespace velmorfs::volume
