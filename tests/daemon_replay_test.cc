// A daemon killed outright after an fsync: its restart replays the intent
// journal it left in the store and serves what was made durable.

#include <signal.h>

#include <regex>
#include <string>

#include "several_daemons_test.h"

namespace velmorfs::e2e {
namespace {

class DaemonReplayTest : public SeveralDaemonsTest {
 protected:
  DaemonReplayTest() { devstoreFaults_ = true; }
};

TEST_F(DaemonReplayTest, AFileFsyncedBeforeAKillIsReplayedAtRestart) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  api::Client& c = *devices_[0]->client;
  auto made = c.Create(
      ctx_, {.Parent = kRacine, .Name = "rapport.txt", .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // From now on no publication can swap the root: what the fsync made
  // durable stays in the journal alone until the kill.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(control("POST", "/control/faults",
                      R"({"method": "PUT", "path": "/fs/v1/refs/", "status": 503})"),
              204);
  }
  const base::Bytes content(70'000, 0x5A);
  auto open = c.Open(ctx_, {.NodeID = made->NodeID, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  ASSERT_TRUE(c.Write(ctx_, {.Handle = open->Handle, .Offset = 0, .Data = content}).has_value());
  ASSERT_FALSE(c.Fsync(ctx_, open->Handle));
  ASSERT_NO_FATAL_FAILURE(kill(0));
  ASSERT_EQ(control("POST", "/control/reset"), 204);

  ASSERT_NO_FATAL_FAILURE(start(0));
  const std::string errors = devices_[0]->daemon->Errors();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(errors, m,
                                std::regex("volume: reprise du journal d intention, ([0-9]+) entrees")))
      << errors;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_EQ(errors.find("LECTURE SEULE"), std::string::npos) << errors;
  EXPECT_TRUE(awaitFile(0, "rapport.txt", made->NodeID, content, false).has_value());

  (void)devices_[0]->client->Disconnect();
  devices_[0]->client.reset();
  // The next line after the status lines is the stop's: no read-only notice.
  stop(*devices_[0]);
}

}  // namespace
}  // namespace velmorfs::e2e
