// Runs stopped at each store call, as if the daemon died there, then the
// container mounted again: the head and every retained version read as
// before, and a new run completes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "compaction/fixture_test.h"

namespace velmorfs::compaction {
namespace {

constexpr base::Duration kOneDay = std::chrono::hours(24);
const char* const kNames[] = {"/a", "/c", "/e"};

// A version's files, name to content ("<absent>" when missing).
using Model = std::map<std::string, std::string>;

// Old versions two days back, then a rewrite and a new file: the
// retention of a day keeps the last two versions.
void scene(MountedVolume& m) {
  file(m, kRoot, "a", reason(kBlock, 1));
  file(m, kRoot, "c", reason(2 * kBlock, 2));
  m.flush();
  m.clock.Advance(std::chrono::hours(48));
  m.write(*m.v->Lookup(m.ctx, kRoot, "a"), reason(kBlock, 3));
  m.flush();
  m.clock.Advance(std::chrono::minutes(1));
  file(m, kRoot, "e", reason(kBlock, 4));
  m.flush();
}

Model readVersion(MountedVolume& m, base::ByteView address) {
  Model out;
  for (const char* name : kNames) {
    auto readBack = m.catalog().LireVersion(m.ctx, address, name, 0, 0, kOneDay);
    out[name] =
        readBack ? std::string(readBack->Content.begin(), readBack->Content.end()) : "<absent>";
  }
  return out;
}

// Every retained version, by address.
std::map<base::Bytes, Model> models(MountedVolume& m) {
  std::map<base::Bytes, Model> out;
  auto list = m.catalog().Versions(m.ctx, kOneDay);
  if (!list) base::Fatal(list.error().Text());
  for (const versions::RacineDatee& r : list->Versions) {
    if (r.Retenue) out[r.Adresse] = readVersion(m, r.Adresse);
  }
  return out;
}

void check(MountedVolume& m, const base::Bytes& head,
           const std::map<base::Bytes, Model>& expected) {
  EXPECT_EQ(m.head(), head);
  for (const auto& [address, model] : expected) {
    EXPECT_TRUE(readVersion(m, address) == model) << base::Hex(address).substr(0, 12);
  }
}

TEST(CompactionCrash, EveryStoreCall) {
  uint64_t calls = 0;
  {
    MountedVolume own(versions::VolumeSetup{.journal = true});
    scene(own);
    const auto expected = models(own);
    ASSERT_GE(expected.size(), 2u);
    const uint64_t before = own.mem.TotalCalls();
    const CompactionOutcome r = Compaction(*own.v).CompacterAvec(own.ctx, kOneDay, {});
    ASSERT_TRUE(r.Outcome) << r.Err.Text();
    ASSERT_GT(r.Outcome->Supprimes, 0);
    calls = own.mem.TotalCalls() - before;
  }
  for (uint64_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE("crash at store call " + std::to_string(k) + " of " + std::to_string(calls));
    MountedVolume m(versions::VolumeSetup{.journal = true});
    scene(m);
    const base::Bytes head = m.head();
    const auto expected = models(m);
    m.mem.CutAfter(k);
    (void)Compaction(*m.v).CompacterAvec(m.ctx, kOneDay, {});
    m.unmount();
    m.mem.Restore();
    m.mount();
    check(m, head, expected);
    const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, kOneDay, {});
    ASSERT_TRUE(r.Outcome) << r.Err.Text();
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Outcome->Echecs, 0);
    EXPECT_EQ(planOk(m, kOneDay).Recuperables, 0);
    check(m, head, expected);
  }
}

// A run stopped at any store call, in either mode, leaves the next plans
// (with or without retention) able to walk the chain, and the next run
// without retention reclaims everything the stopped run would have: the
// store then holds exactly the blocks the head reaches.
TEST(CompactionCrash, NextRunReclaimsWhatAStoppedRunLeft) {
  for (const base::Duration retention : {kOneDay, base::Duration::zero()}) {
    SCOPED_TRACE(retention == kOneDay ? "stopped with a day of retention"
                                      : "stopped without retention");
    uint64_t calls = 0;
    {
      MountedVolume own(versions::VolumeSetup{.journal = true});
      scene(own);
      const uint64_t before = own.mem.TotalCalls();
      const CompactionOutcome r = Compaction(*own.v).CompacterAvec(own.ctx, retention, {});
      ASSERT_TRUE(r.Outcome) << r.Err.Text();
      calls = own.mem.TotalCalls() - before;
    }
    for (uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE("crash at store call " + std::to_string(k) + " of " + std::to_string(calls));
      MountedVolume m(versions::VolumeSetup{.journal = true});
      scene(m);
      m.mem.CutAfter(k);
      (void)Compaction(*m.v).CompacterAvec(m.ctx, retention, {});
      m.unmount();
      m.mem.Restore();
      m.mount();
      for (const base::Duration after : {kThirtyDays, kOneDay, base::Duration::zero()}) {
        auto plan = Compaction(*m.v).planifier(m.ctx, after, nullptr);
        ASSERT_TRUE(plan.has_value()) << plan.error().Text();
        EXPECT_TRUE(plan->ChaineComplete);
      }
      const CompactionOutcome r = Compaction(*m.v).CompacterAvec(m.ctx, base::Duration::zero(), {});
      ASSERT_TRUE(r.Outcome) << r.Err.Text();
      EXPECT_FALSE(r.Err);
      EXPECT_EQ(r.Outcome->Echecs, 0);
      const PlanCompactage after = planOk(m, base::Duration::zero());
      EXPECT_EQ(after.Recuperables, 0);
      EXPECT_EQ(after.RacinesExpirees, 0);
      EXPECT_EQ(static_cast<int64_t>(m.mem.BlockCount()), after.Vivants);
    }
  }
}

}  // namespace
}  // namespace velmorfs::compaction
