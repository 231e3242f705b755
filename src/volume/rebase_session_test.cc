// The rebase state of a publication attempt: dated when the attempt
// starts, carrying the journal replay's state while one is set, keeping
// the proposal of a moved publication.

#include <gtest/gtest.h>

#include <chrono>

#include "testing/volume/volume_fixture.h"
#include "volume/internal.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;

TEST(RebaseSessionTest, IsDatedAndCarriesTheReplayStateWhileOneIsSet) {
  testing::VolumeFixture fixture;
  std::shared_ptr<Volume> v = fixture.Mount();
  engine& e = internals(*v);
  fixture.clock.Advance(5s);
  auto f = e.withWriteLock([](engine& x) { return x.currentFormatter(); });
  ASSERT_TRUE(f.has_value()) << f.error().Text();

  auto without =
      e.withWriteLock([&](engine& x) { return x.sync().nouvelleSession(fixture.ctx, *f); });
  EXPECT_EQ(without->le, fixture.clock.Now());
  EXPECT_FALSE(without->reprise.has_value());

  const etatReprise state{.bases = {{7, base::Bytes(48, 0x07)}}, .repli = ""};
  auto with = e.withWriteLock([&](engine& x) {
    x.sync().reprise() = state;
    auto s = x.sync().nouvelleSession(fixture.ctx, *f);
    x.sync().reprise().reset();
    return s;
  });
  ASSERT_TRUE(with->reprise.has_value());
  EXPECT_EQ(with->reprise->bases, state.bases);
  EXPECT_EQ(&with->f, &*f);

  commit::Proposition p;
  p.AutreAddr = base::Bytes(48, 0x77);
  p.Inodes = {{5, base::Bytes(48, 0x55)}};
  with->surProposition()(p);
  ASSERT_TRUE(with->proposition.has_value());
  EXPECT_EQ(with->proposition->AutreAddr, p.AutreAddr);
  EXPECT_EQ(with->proposition->Inodes, p.Inodes);
  EXPECT_TRUE(with->avis.empty());
  EXPECT_TRUE(with->ecartes.empty());
}

}  // namespace
}  // namespace velmorfs::volume
