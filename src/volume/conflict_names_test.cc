/*
 * Checks the date text, the file and folder names built on it, and the search for a free rank. The
 * naming tests compare whole strings at fixed times, so they depend on the zone in force. The
 * search tests use made-up names and record what the search asks, which shows where it stops.
 */
#include "volume/conflict_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "volume/time_zone_test.h"

namespace velmorfs::volume {
namespace {

using namespace std::chrono_literals;

class ConflictNamesTest : public ::testing::Test {
 protected:
  static void zone(const char* tz) { scopedTimeZone::set(tz); }
  // A member, so each test starts with a zone of its own even after another has changed it.
  scopedTimeZone utc_;
};

TEST_F(ConflictNamesTest, DateInLocalTime) {
  struct Case {
    const char* name;
    const char* zone;
    base::TimePoint t;
    std::string want;
  };
  // In these zone strings the sign runs against common use: CET-1 is an hour ahead of UTC, EST5
  // five hours behind. So 23h30 UTC on 31 December becomes 00h30 on 1 January 2027, and 02h00 UTC
  // on the 15th becomes 21h00 on the 14th.
  const Case cases[] = {
      {"UTC, seconds dropped", "UTC", kLe, "2026-12-15 09h05"},
      {"one hour east", "CET-1", kLe, "2026-12-15 10h05"},
      {"east across midnight and a year", "CET-1", base::TimePoint(1'798'759'800s),
       "2027-01-01 00h30"},
      {"west across midnight", "EST5", base::TimePoint(1'797'300'000s), "2026-12-14 21h00"},
      {"single digits padded", "UTC", base::TimePoint(1'770'000'000s + 3min), "2026-02-02 02h43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed between calls, so a zone remembered from the first case would fail the later ones.
    zone(c.zone);
    EXPECT_EQ(horodatageConflit(c.t), c.want);
  }
}

TEST_F(ConflictNamesTest, ConflictCopyNames) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string repeated;
  for (int i = 0; i < 125; ++i) repeated += e;
  // 255 bytes: "a", 125 two-byte characters, ".txt". With the 27-byte
  // middle the base may keep 224 bytes: 223 once cut between characters.
  const std::string longName = "a" + repeated + ".txt";
  ASSERT_EQ(longName.size(), 255u);
  std::string cut = "a";
  // 1 + 111 × 2 = 223 bytes; with the middle and ".txt" the result is 254 bytes, since the one
  // byte left cannot hold half a character.
  for (int i = 0; i < 111; ++i) cut += e;

  struct Case {
    const char* name;
    std::string original;
    int rank;
    std::string want;
  };
  const Case cases[] = {
      {"rank 1", "rapport.pdf", 1, "rapport (conflit 2026-12-15 09h05).pdf"},
      {"rank 3", "rapport.pdf", 3, "rapport (conflit 2026-12-15 09h05 3).pdf"},
      {"rank 2", "rapport.pdf", 2, "rapport (conflit 2026-12-15 09h05 2).pdf"},
      {"leading dot is no extension", ".profile", 1, ".profile (conflit 2026-12-15 09h05)"},
      {"trailing dot is the extension", "notes.", 1, "notes (conflit 2026-12-15 09h05)."},
      {"the last dot splits", "archive.tar.gz", 1, "archive.tar (conflit 2026-12-15 09h05).gz"},
      {"no dot", "LISEZMOI", 1, "LISEZMOI (conflit 2026-12-15 09h05)"},
      {"255 bytes cut between characters", longName, 1, cut + " (conflit 2026-12-15 09h05).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = nomConflit(c.original, kLe, c.rank);
    EXPECT_EQ(got, c.want);
    // Counted in bytes, not characters, which matters for the accented name.
    EXPECT_LE(got.size(), 255u);
  }
}

TEST_F(ConflictNamesTest, ConflictFolderNames) {
  EXPECT_EQ(nomDossierConflits(kLe, 1), "Conflits 2026-12-15 09h05");
  EXPECT_EQ(nomDossierConflits(kLe, 2), "Conflits 2026-12-15 09h05 2");
  // Ranks are not padded, unlike the fields of the date.
  EXPECT_EQ(nomDossierConflits(kLe, 12), "Conflits 2026-12-15 09h05 12");
}

TEST_F(ConflictNamesTest, FirstFreeName) {
  const auto candidate = [](int rank) { return "c" + std::to_string(rank); };
  // Keeps the order of the questions: c4 is taken too, but must not be asked about once c3 is
  // found free.
  std::vector<std::string> asked;
  const std::string got = nomLibreParmi(candidate, [&](const std::string& name) {
    asked.push_back(name);
    return name == "c1" || name == "c2" || name == "c4";
  });
  EXPECT_EQ(got, "c3");
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(ConflictNamesTest, AllTakenGivesTheNextRankUntested) {
  const auto candidate = [](int rank) { return "c" + std::to_string(rank); };
  int tested = 0;
  // Set if the search tests the name it falls back on, which it must return without asking.
  bool askedBeyond = false;
  const std::string got = nomLibreParmi(candidate, [&](const std::string& name) {
    ++tested;
    if (name == "c65536") askedBeyond = true;
    return true;
  });
  EXPECT_EQ(got, "c65536");
  EXPECT_EQ(tested, 65535);
  EXPECT_FALSE(askedBeyond);
}

}  // namespace
}  // namespace velmorfs::volume
