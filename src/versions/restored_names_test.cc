// Restored names, free names among the variants, and the dates of the
// restore log lines.

#include "versions/restored_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "inode/table.h"
#include "namespace/names.h"
#include "versions/fixture_test.h"
#include "volume/time_zone_test.h"

namespace velmorfs::versions {
namespace {

const std::string kSuffix = " (restauré le 03-02 17h05)";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RestoredNamesTest, SuffixGoesBeforeTheExtensionAndNamesStayWithin255Bytes) {
  const volume::scopedTimeZone tz("CET-1");
  const std::string euros = repeat("€", 85);  // 255 bytes of 3-byte characters
  const std::string longExtension = "." + std::string(249, 'x');
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"rapport.pdf", "rapport" + kSuffix + ".pdf"},
      {"archive.tar.gz", "archive.tar" + kSuffix + ".gz"},
      {".profile", ".profile" + kSuffix},
      {"sans extension", "sans extension" + kSuffix},
      // The base loses whole characters only.
      {euros, repeat("€", (255 - kSuffix.size()) / 3) + kSuffix},
      // The base goes first, then the extension shortens, keeping its ".".
      {"a" + longExtension, kSuffix + longExtension.substr(0, 255 - kSuffix.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const std::string name = nomRestaure(c.name, kFebruaryThird);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(namespace_::ValidUTF8(name));
  }
  EXPECT_EQ(kSuffix.size(), 27u);  // "é" is two bytes
}

TEST(RestoredNamesTest, SuffixAndLogDatesAreInLocalTime) {
  {
    const volume::scopedTimeZone tz("CET-1");
    EXPECT_EQ(horodatageRFC3339(kFebruaryThird), "2026-02-03T17:05:00+01:00");
  }
  {
    const volume::scopedTimeZone tz("UTC");
    EXPECT_EQ(horodatageRFC3339(kFebruaryThird), "2026-02-03T16:05:00Z");
    EXPECT_EQ(nomRestaure("a.txt", kFebruaryThird), "a (restauré le 03-02 16h05).txt");
  }
  {
    const volume::scopedTimeZone tz("<-0330>3:30");
    EXPECT_EQ(horodatageRFC3339(kFebruaryThird), "2026-02-03T12:35:00-03:30");
  }
}

TEST(RestoredNamesTest, FreeNameStopsAtVariant98AndWalkStopsAtTheFirstMissingName) {
  // With a journal the creations wait for a flush, which keeps this quick.
  MountedVolume m(VolumeSetup{.journal = true});
  const uint64_t d = m.mkdir(inode::kRootNodeID, "d");
  auto freeNameIn = [&](std::string_view name) { return nomLibre(m.ctx, *m.v, d, name); };

  ASSERT_EQ(freeNameIn("n.txt").value(), "n.txt");
  m.create(d, "n.txt");
  ASSERT_EQ(freeNameIn("n.txt").value(), "n 2.txt");
  // Case-folded, as the lookups are.
  ASSERT_EQ(freeNameIn("N.TXT").value(), "N 2.TXT");
  m.create(d, "n 2.txt");
  EXPECT_EQ(freeNameIn("n.txt").value(), "n 3.txt");

  std::vector<uint64_t> seen;
  const uint64_t subfolder = m.mkdir(d, "n 3.txt");
  m.create(d, "n 5.txt");  // after the gap at 4: not walked
  ASSERT_FALSE(candidatsNom(m.ctx, *m.v, d, "n.txt", [&](uint64_t n, bool rep) {
    seen.push_back(rep ? n : 0);
    return false;
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], subfolder);
  EXPECT_EQ(seen[0], 0u);
  EXPECT_EQ(seen[1], 0u);

  // The visitor stops the walk.
  int visited = 0;
  ASSERT_FALSE(candidatsNom(m.ctx, *m.v, d, "n.txt", [&](uint64_t, bool) {
    ++visited;
    return true;
  }));
  EXPECT_EQ(visited, 1);

  for (int k = 4; k <= 98; ++k) {
    if (k != 5) m.create(d, "n " + std::to_string(k) + ".txt");
  }
  base::Result<std::string> free = freeNameIn("n.txt");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().Text(), "aucun nom libre pour \"n.txt\"");
  EXPECT_EQ(freeNameIn("m.txt").value(), "m.txt");
}

}  // namespace
}  // namespace velmorfs::versions
