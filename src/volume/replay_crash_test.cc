// Crash points: the device's view of the store fails every call from the
// N-th on, for each N in turn, as if the process died there; the device is
// then dropped and mounted again on the sound store. Whatever a successful
// durability point or publication acknowledged is found again.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "testing/store/mem_device.h"
#include "volume/devices_test.h"
#include "volume/internal.h"
#include "volume/replay_test.h"

namespace velmorfs::volume {
namespace {

// Calls a cut may land on at most; a run that makes more is a fault.
constexpr uint64_t kCrashPointsMax = 400;

// The content of a root file as device 0 sees it after mounting again.
std::optional<std::string> textAfterRemount(devicesBench& bench, std::string_view name) {
  Volume& v = bench.mount(0);
  EXPECT_FALSE(v.LectureSeule().first) << v.LectureSeule().second;
  auto t = fileText(v, bench.ctx, name);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : std::nullopt;
}

// For n = 1, 2, ... until a run makes fewer than n calls: a new bench of
// `devices` prepared by `prepare`, then `act` with device 0's view cut at
// its n-th call from there (it tells whether what it did was acknowledged,
// which it must be when the cut was never reached), then device 0 dropped,
// the view sound again, and `check` told whether `act` was acknowledged.
void atEveryCrashPoint(size_t devices, const std::function<void(devicesBench&)>& prepare,
                       const std::function<bool(devicesBench&)>& act,
                       const std::function<void(devicesBench&, bool)>& check) {
  bool reached = true;
  for (uint64_t n = 1; reached; ++n) {
    ASSERT_LT(n, kCrashPointsMax);
    SCOPED_TRACE(n);
    devicesBench bench(devices);
    ASSERT_NO_FATAL_FAILURE(prepare(bench));
    testing::MemDevice& view = *bench[0].store;
    const uint64_t start = view.TotalCalls();
    view.CutAfter(n);
    const bool acknowledged = act(bench);
    reached = view.TotalCalls() - start >= n;
    if (!reached) {
      EXPECT_TRUE(acknowledged);
    }
    bench.crash(0);
    view.Restore();
    check(bench, acknowledged);
  }
}

TEST(ReplayCrash, AWriteAndItsDurabilityPointCutAtEveryCall) {
  atEveryCrashPoint(
      1,
      [](devicesBench& bench) {
        Volume& v = bench.mount(0);
        ASSERT_TRUE(putFile(v, bench.ctx, "stable.txt", "avant"));
        ASSERT_FALSE(v.RendreDurable(bench.ctx));
      },
      [](devicesBench& bench) {
        Volume& v = *bench[0].volume;
        return putFile(v, bench.ctx, "stable.txt", "apres").has_value() &&
               putFile(v, bench.ctx, "nouveau.txt", "neuf").has_value() &&
               !v.RendreDurable(bench.ctx);
      },
      [](devicesBench& bench, bool durable) {
        const std::optional<std::string> stable = textAfterRemount(bench, "stable.txt");
        const std::optional<std::string> fresh =
            fileText(*bench[0].volume, bench.ctx, "nouveau.txt")
                .value_or(std::optional<std::string>("?"));
        if (durable) {
          EXPECT_EQ(stable, "apres");
          EXPECT_EQ(fresh, "neuf");
        } else {
          EXPECT_TRUE(stable == "avant" || stable == "apres") << stable.value_or("(absent)");
          EXPECT_TRUE(fresh == std::nullopt || fresh == "neuf") << fresh.value_or("(absent)");
        }
      });
}

TEST(ReplayCrash, AReplayCutAtEveryCall) {
  atEveryCrashPoint(
      2,
      [](devicesBench& bench) {
        // Device 0 publishes a file, then writes another durably and dies;
        // device 1 rewrites the first in the meantime.
        Volume& v0 = bench.mount(0);
        ASSERT_TRUE(putFile(v0, bench.ctx, "commun.txt", "v1"));
        ASSERT_FALSE(v0.Flush(bench.ctx));
        ASSERT_TRUE(putFile(v0, bench.ctx, "lettre.txt", "bonjour"));
        ASSERT_FALSE(v0.RendreDurable(bench.ctx));
        bench.crash(0);
        Volume& v1 = bench.mount(1);
        ASSERT_TRUE(putFile(v1, bench.ctx, "commun.txt", "v2"));
        ASSERT_FALSE(v1.Flush(bench.ctx));
        bench.crash(1);
      },
      [](devicesBench& bench) {
        base::Result<Volume*> v = bench.tryMount(0);
        // A cut store is never taken for an unreadable journal.
        if (v) {
          EXPECT_FALSE((*v)->LectureSeule().first) << (*v)->LectureSeule().second;
        }
        return v.has_value();
      },
      [](devicesBench& bench, bool) {
        EXPECT_EQ(textAfterRemount(bench, "lettre.txt"), "bonjour");
        EXPECT_EQ(fileText(*bench[0].volume, bench.ctx, "commun.txt").value_or(std::nullopt), "v2");
        EXPECT_FALSE(bench.journalOf(0).has_value());
      });
}

}  // namespace
}  // namespace velmorfs::volume
