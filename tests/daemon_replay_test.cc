// A daemon killed outright after an fsync: its restart replays the intent
// journal it left in the store and serves what was made durable.

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "several_daemons_test.h"

namespace velmorfs::e2e {
namespace {

class DaemonReplayTest : public SeveralDaemonsTest {
 protected:
  DaemonReplayTest() { devstoreFaults_ = true; }

  // Writes `content` over the start of a file of `parent` on device i
  // (created when missing) and fsyncs it; false when a step failed.
  bool writeDurably(size_t i, uint64_t parent, const std::string& name,
                    const base::Bytes& content) {
    api::Client& c = *devices_.at(i)->client;
    auto found = c.Lookup(ctx_, parent, name);
    uint64_t node = found ? found->NodeID : 0;
    if (!found) {
      auto made = c.Create(
          ctx_, {.Parent = parent, .Name = name, .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
      EXPECT_TRUE(made.has_value()) << made.error().Text();
      if (!made) return false;
      node = made->NodeID;
    }
    auto open = c.Open(ctx_, {.NodeID = node, .AccessMode = 0, .ShareMode = 0});
    EXPECT_TRUE(open.has_value()) << open.error().Text();
    if (!open) return false;
    auto written = c.Write(ctx_, {.Handle = open->Handle, .Offset = 0, .Data = content});
    EXPECT_TRUE(written.has_value()) << written.error().Text();
    const base::Error synced = c.Fsync(ctx_, open->Handle);
    EXPECT_FALSE(synced) << synced.Text();
    EXPECT_FALSE(c.Close(ctx_, open->Handle));
    return written.has_value() && !synced;
  }

  // The first `length` bytes of a file of `parent` on device i, once the
  // name is there (it may come from another device); none when it never
  // comes.
  std::optional<base::Bytes> readWhenThere(size_t i, uint64_t parent, const std::string& name,
                                           size_t length) {
    api::Client& c = *devices_.at(i)->client;
    const auto start = std::chrono::steady_clock::now();
    std::optional<api::Attrs> found;
    while (!found && std::chrono::steady_clock::now() - start < kPropagation) {
      auto l = c.Lookup(ctx_, parent, name);
      if (l) {
        found = *l;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!found) return std::nullopt;
    auto open = c.Open(ctx_, {.NodeID = found->NodeID, .AccessMode = 0, .ShareMode = 0});
    if (!open) return std::nullopt;
    auto read = c.Read(
        ctx_, {.Handle = open->Handle, .Offset = 0, .Length = static_cast<uint32_t>(length)});
    EXPECT_FALSE(c.Close(ctx_, open->Handle));
    if (!read) return std::nullopt;
    return *read;
  }
};

TEST_F(DaemonReplayTest, AFileFsyncedBeforeAKillIsReplayedAtRestart) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  api::Client& c = *devices_[0]->client;
  auto made = c.Create(
      ctx_,
      {.Parent = kRoot, .Name = "rapport.txt", .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // The creation is published at a later tick. Until it is, no swap may be
  // refused: a publication that fails holds the volume for seconds, and ten
  // seconds after the last one that succeeded the write must publish and
  // report that failure, although its change is kept by the journal.
  const int swaps = requestsOf("PUT refs");
  ASSERT_GE(swaps, 0);
  const auto created = std::chrono::steady_clock::now();
  while (requestsOf("PUT refs") == swaps) {
    ASSERT_LT(std::chrono::steady_clock::now() - created, kPropagation)
        << "the creation was never published\n"
        << devices_[0]->daemon->Errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // From now on no publication can swap the root: what the fsync made
  // durable stays in the journal alone until the kill.
  ASSERT_NO_FATAL_FAILURE(planFaults("PUT", "/fs/v1/refs/", 503, 64));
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
  ASSERT_TRUE(std::regex_search(
      errors, m, std::regex("volume: reprise du journal d intention, ([0-9]+) entrees")))
      << errors;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_EQ(errors.find("LECTURE SEULE"), std::string::npos) << errors;
  EXPECT_TRUE(awaitFile(0, "rapport.txt", made->NodeID, content, false).has_value());

  (void)devices_[0]->client->Disconnect();
  devices_[0]->client.reset();
  // The next line after the status lines is the stop's: no read-only notice.
  stop(*devices_[0]);
}

// A daemon publishes what it had fsynced but cannot delete its journal
// reference; another daemon then rewrites the file. At its restart the
// first replays a journal whose changes its own publication already
// carried: the chain shows them as its own, so nothing is published again
// and no conflict copy is made.
TEST_F(DaemonReplayTest, OwnPublicationsOfAJournalLeftBehindGiveNoConflictCopy) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_NO_FATAL_FAILURE(planFaults("DELETE", "/fs/v1/wal/", 503, 64));
  const base::Bytes mine(5'000, 0x4D);
  const uint64_t node = writeFile(0, "lettre.txt", mine);
  ASSERT_TRUE(awaitFile(1, "lettre.txt", node, mine, false).has_value());
  const base::Bytes theirs(5'000, 0x54);
  ASSERT_TRUE(writeDurably(1, kRoot, "lettre.txt", theirs));
  // Published by the second daemon: the first sees it.
  const auto start0 = std::chrono::steady_clock::now();
  while (readWhenThere(0, kRoot, "lettre.txt", theirs.size()) != theirs) {
    ASSERT_LT(std::chrono::steady_clock::now() - start0, kPropagation) << "never published";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NO_FATAL_FAILURE(kill(0));
  ASSERT_EQ(control("POST", "/control/reset"), 204);

  ASSERT_NO_FATAL_FAILURE(start(0));
  const std::string errors = devices_[0]->daemon->Errors();
  EXPECT_NE(errors.find("volume: reprise du journal d intention, "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("[velmorfs] reprise du journal : "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("repli general"), std::string::npos) << errors;
  auto listing =
      devices_[0]->client->Readdir(ctx_, {.NodeID = kRoot, .Cookie = 0, .MaxLen = 1 << 16});
  ASSERT_TRUE(listing.has_value()) << listing.error().Text();
  std::vector<std::string> names;
  for (const api::DirEntry& e : listing->Entries) names.push_back(e.Name);
  EXPECT_EQ(names, std::vector<std::string>{"lettre.txt"});
  EXPECT_EQ(readWhenThere(0, kRoot, "lettre.txt", theirs.size()), theirs);

  // No conflict notice.
  stopAll();
}

// Two daemons, each in a directory of its own, write and fsync files at
// random and are killed at random (SIGKILL) and restarted: every write an
// fsync acknowledged is found after each restart, and at the end on both
// devices.
TEST_F(DaemonReplayTest, TwoDaemonsKilledAtRandomKeepWhatTheyFsynced) {
  std::mt19937_64 rng(43);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_NO_FATAL_FAILURE(start(1));
  // One directory per device, the second made once the first is seen, so
  // that their publications never change the root on both sides.
  std::vector<uint64_t> dirs;
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = "poste-" + std::to_string(i);
    auto d = devices_[i]->client->Mkdir(
        ctx_, {.Parent = kRoot, .Name = name, .Mode = 0755, .AccessMode = 0, .ShareMode = 0});
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    dirs.push_back(d->NodeID);
    const auto start = std::chrono::steady_clock::now();
    while (!devices_[1 - i]->client->Lookup(ctx_, kRoot, name)) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, kPropagation) << name << " never came";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
  std::vector<std::map<std::string, base::Bytes>> acked(2);
  auto verify = [&](size_t reader, size_t writer) {
    SCOPED_TRACE(fmt::format("reader {} writer {}", reader, writer));
    for (const auto& [name, content] : acked[writer]) {
      SCOPED_TRACE(name);
      EXPECT_EQ(readWhenThere(reader, dirs[writer], name, content.size()), content)
          << "reader's log:\n"
          << devices_[reader]->daemon->Errors() << "\nwriter's log:\n"
          << devices_[writer]->daemon->Errors();
    }
  };
  int kills = 0;
  for (int step = 0; step < 10; ++step) {
    SCOPED_TRACE(step);
    const size_t i = pick(2);
    if (pick(10) < 3) {
      ASSERT_NO_FATAL_FAILURE(kill(i));
      ++kills;
      ASSERT_NO_FATAL_FAILURE(start(i));
      verify(i, i);
      continue;
    }
    const std::string name = names[pick(names.size())];
    base::Bytes content(1 + pick(150'000));
    for (auto& b : content) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(writeDurably(i, dirs[i], name, content));
    acked[i][name] = content;
  }
  EXPECT_GT(kills, 0);
  // Killed once more each, both come back and see everything.
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(kill(i));
    ASSERT_NO_FATAL_FAILURE(start(i));
  }
  // A daemon killed between its publication and its wake-up post leaves
  // the other unaware of that publication until its next poll, a minute
  // later. Each writes once more, unkilled: the wake-up after that
  // publication reaches the other.
  for (size_t i = 0; i < 2; ++i) {
    const base::Bytes last(1 + i, 0x46);
    ASSERT_TRUE(writeDurably(i, dirs[i], "fin", last));
    acked[i]["fin"] = last;
  }
  for (size_t reader = 0; reader < 2; ++reader) {
    for (size_t writer = 0; writer < 2; ++writer) verify(reader, writer);
  }
  stopAll();
}

}  // namespace
}  // namespace velmorfs::e2e
