// The volume on the remote store, against devstore: a publication whose
// root swap the store applied but whose answer never came (the connection
// dropped) is recognised as this device's own by the next attempt, not
// published twice.

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/fixed_random.h"
#include "testing/store/remote_fixture.h"
#include "testing/volume/test_keyring.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::volume {
namespace {

constexpr uint64_t kGeneration = 3;

TEST(RemoteVolumeTest, SwapAnsweredByADroppedConnectionIsRecognised) {
  auto env = store::RemoteEnv::Start();
  ASSERT_NE(env, nullptr);
  auto st = env->Client(0);
  base::ManualClock clock;
  const base::Context ctx = base::Background(clock);
  testing::FixedRandom random{5};
  testing::TestKeyring keys;
  keys.Add(kGeneration);
  keys.SetCurrent(kGeneration);
  const base::Bytes container(env->Container().begin(), env->Container().end());
  auto ref = NewRootRef(*st, container, ctx);
  auto wal = NewJournalRef(*st, container, env->Pseudonym(0), ctx);
  Config c;
  c.Suite = &crypto::DefaultSuite();
  c.Random = &random;
  c.Keys = &keys;
  c.Store = st.get();
  c.Ref = ref.get();
  c.JournalRef = wal.get();
  c.Salt = base::Bytes(32, 0x3C);
  c.Conteneur = container;
  ASSERT_FALSE(Format(ctx, c));
  Options o;
  o.ClockSource = &clock;
  auto v = Mount(ctx, c, o);
  ASSERT_TRUE(v) << v.error().Text();

  ASSERT_TRUE((*v)->Create(ctx, inode::kRootNodeID, "loin"));
  auto reader = env->Client(1);
  auto before = reader->Read(ctx, container);
  ASSERT_TRUE(before) << before.error().Text();
  env->Reset();
  env->Fault({{"method", "PUT"}, {"path", "/fs/v1/refs/"}, {"drop_after_apply", true}});
  base::LogCapture journal;
  ASSERT_FALSE((*v)->Flush(ctx));
  EXPECT_NE(journal.Text().find("[velmorfs] publication reconnue apres une reponse perdue du "
                                "magasin: "),
            std::string::npos)
      << journal.Text();
  // One swap, the one whose answer was lost; what it published stands.
  EXPECT_EQ(env->Count("PUT refs"), 1);
  auto head = reader->Read(ctx, container);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Sequence, before->Sequence + 1);
  EXPECT_TRUE((*v)->Lookup(ctx, inode::kRootNodeID, "loin"));
  EXPECT_FALSE((*v)->Close(ctx));
}

}  // namespace
}  // namespace velmorfs::volume
