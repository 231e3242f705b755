#include "alerte/tracker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmorfs::alerte {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::TimePoint t0{seconds(1'700'000'000)};

TEST(Suivi, RepeatsWithinOneSecondAreNotRecorded) {
  suivi s;
  EXPECT_TRUE(s.noter(7, t0));
  EXPECT_FALSE(s.noter(7, t0 + milliseconds(999)));
  EXPECT_EQ(s.occurrences(), 1u);
  EXPECT_EQ(s.time(7), t0);
  // A second later the occurrence is recorded, but the id is not new.
  EXPECT_FALSE(s.noter(7, t0 + seconds(1)));
  EXPECT_EQ(s.occurrences(), 2u);
  EXPECT_EQ(s.time(7), t0 + seconds(1));
  EXPECT_EQ(s.compte(), 1u);
}

TEST(Suivi, PruningKeepsAnIdWhileItsLatestOccurrenceStays) {
  suivi s;
  s.noter(1, t0);
  s.noter(2, t0 + seconds(1));
  s.noter(1, t0 + seconds(5));
  s.elaguer(t0 + seconds(2));
  EXPECT_EQ(s.compte(), 1u);
  EXPECT_EQ(s.time(1), t0 + seconds(5));
  EXPECT_FALSE(s.time(2));
  // Exactly at the limit stays.
  s.elaguer(t0 + seconds(5));
  EXPECT_EQ(s.compte(), 1u);
  s.elaguer(t0 + seconds(5) + milliseconds(1));
  EXPECT_EQ(s.compte(), 0u);
  EXPECT_EQ(s.occurrences(), 0u);
}

TEST(Suivi, OldestSkipsSupersededOccurrences) {
  suivi s;
  EXPECT_FALSE(s.plusAncien());
  s.noter(1, t0);
  s.noter(2, t0 + seconds(3));
  s.noter(1, t0 + seconds(6));
  EXPECT_EQ(s.plusAncien(), t0 + seconds(3));
  EXPECT_EQ(s.occurrences(), 2u);
  EXPECT_EQ(s.compte(), 2u);
}

TEST(Suivi, BoundedToFiftyThousandIds) {
  suivi s;
  for (uint64_t id = 1; id <= kMaxTracked + 1; ++id)
    s.noter(id, t0 + seconds(static_cast<int64_t>(id)));
  EXPECT_EQ(s.compte(), kMaxTracked);
  EXPECT_FALSE(s.time(1));
  EXPECT_TRUE(s.time(2));
  EXPECT_TRUE(s.time(kMaxTracked + 1));
}

TEST(Suivi, BoundDropsStaleOccurrencesUntilAnIdLeaves) {
  suivi s;
  // Id 1 twice at the head: its first occurrence is stale, so both go
  // before the count falls back to the bound.
  s.noter(1, t0);
  s.noter(1, t0 + seconds(1));
  for (uint64_t id = 2; id <= kMaxTracked + 1; ++id) s.noter(id, t0 + seconds(2));
  EXPECT_EQ(s.compte(), kMaxTracked);
  EXPECT_FALSE(s.time(1));
  EXPECT_EQ(s.occurrences(), kMaxTracked);
}

}  // namespace
}  // namespace velmorfs::alerte
