// Two daemons write different bytes into one existing file at once: the
// one that publishes second rebases onto the other's version and keeps its
// own bytes as a conflict copy beside the file, announced on its standard
// output; both devices then list the file and the one copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "several_daemons_test.h"

namespace velmorfs::e2e {
namespace {

// A copy's name: "commun (conflit <date>).txt".
bool isCopyName(const std::string& name) {
  return name.starts_with("commun (conflit ") && name.ends_with(").txt");
}

TEST_F(SeveralDaemonsTest, WritesIntoOneFileAtOnceLeaveTheFileAndOneCopyOfTheOtherBytes) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_NO_FATAL_FAILURE(start(1));
  const base::Bytes initial(1'000, 'b');
  const uint64_t file = writeFile(0, "commun.txt", initial);
  ASSERT_NE(file, 0u);
  ASSERT_TRUE(awaitFile(1, "commun.txt", file, initial, false).has_value());

  const std::vector<base::Bytes> bytes = {base::Bytes(1'500, 'a'), base::Bytes(1'500, 'z')};
  std::vector<uint64_t> handles;
  for (size_t i = 0; i < 2; ++i) {
    auto open = devices_[i]->client->Open(ctx_, {.NodeID = file, .AccessMode = 0, .ShareMode = 0});
    ASSERT_TRUE(open.has_value()) << open.error().Text();
    handles.push_back(open->Handle);
  }
  for (size_t i = 0; i < 2; ++i) {
    auto written =
        devices_[i]->client->Write(ctx_, {.Handle = handles[i], .Offset = 0, .Data = bytes[i]});
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(devices_[i]->client->Fsync(ctx_, handles[i]));
    EXPECT_FALSE(devices_[i]->client->Close(ctx_, handles[i]));
  }

  // The device that rebased announces one copy of a file changed on both
  // sides.
  const std::string notice = "velmorfsd: avis conflit cas=contenu nombre=1 le=";
  std::optional<size_t> rebased;
  const auto deadline = std::chrono::steady_clock::now() + kPropagation;
  while (!rebased && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < 2 && !rebased; ++i) {
      std::optional<std::string> line = devices_[i]->daemon->Line(std::chrono::milliseconds(100));
      if (!line || !line->starts_with(notice)) continue;
      const std::string seconds = line->substr(notice.size());
      EXPECT_FALSE(seconds.empty());
      EXPECT_TRUE(std::ranges::all_of(seconds, [](char c) { return c >= '0' && c <= '9'; }))
          << *line;
      rebased = i;
    }
  }
  ASSERT_TRUE(rebased.has_value())
      << devices_[0]->daemon->Errors() << devices_[1]->daemon->Errors();

  // Both devices come to list the file with the other device's bytes and
  // one copy with the rebasing device's.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    api::Client& c = *devices_[i]->client;
    std::vector<std::string> copies;
    const auto limit = std::chrono::steady_clock::now() + kPropagation;
    while (std::chrono::steady_clock::now() < limit) {
      auto listing = c.Readdir(ctx_, {.NodeID = kRoot});
      ASSERT_TRUE(listing.has_value()) << listing.error().Text();
      copies.clear();
      for (const api::DirEntry& e : listing->Entries) {
        if (isCopyName(e.Name)) copies.push_back(e.Name);
      }
      if (!copies.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(copies.size(), 1u);
    const auto contentsOf = [&](const std::string& name) -> base::Bytes {
      auto found = c.Lookup(ctx_, kRoot, name);
      EXPECT_TRUE(found.has_value()) << found.error().Text();
      if (!found) return {};
      auto open = c.Open(ctx_, {.NodeID = found->NodeID, .AccessMode = 0, .ShareMode = 0});
      EXPECT_TRUE(open.has_value()) << open.error().Text();
      if (!open) return {};
      auto read = c.Read(ctx_, {.Handle = open->Handle, .Offset = 0, .Length = 1 << 20});
      EXPECT_TRUE(read.has_value()) << read.error().Text();
      EXPECT_FALSE(c.Close(ctx_, open->Handle));
      return read ? *read : base::Bytes{};
    };
    EXPECT_TRUE(contentsOf("commun.txt") == bytes[1 - *rebased]);
    EXPECT_TRUE(contentsOf(copies[0]) == bytes[*rebased]);
  }

  stopAll();
}

}  // namespace
}  // namespace velmorfs::e2e
