// A tree removed on one device while another device writes a new file into
// it, both through their front ends, two daemons on one container of the
// development store. Whichever publishes first, the writer's acknowledged
// file must survive on both devices: in its place (the removals it needs
// are refused), or in a conflict folder at the root (the writer's creation
// lost its directory). Each race runs on a tree of its own, T<k>/sub with
// f0.txt to f2.txt, all made by the remover and seen by the writer first.

#include <fmt/ranges.h>

#include <thread>

#include "several_daemons_test.h"
#include "smbclient.h"

namespace velmorfs::e2e {
namespace {

constexpr size_t kRemover = 0;
constexpr size_t kWriter = 1;

class TreeRaceTest : public SeveralDaemonsTest {
 protected:
  // Both daemons, each also serving SMB.
  void startBoth() {
    for (size_t i = 0; i < devices_.size(); ++i) ASSERT_NO_FATAL_FAILURE(start(i, true));
  }

  api::Client& client(size_t i) { return *devices_.at(i)->client; }

  SmbAccount account(size_t i) const {
    const std::vector<std::string>& smb = devices_.at(i)->smb;
    return SmbAccount{smb.at(1), smb.at(3), static_cast<uint16_t>(std::stoi(smb.at(2)))};
  }
  const std::string& share(size_t i) const { return devices_.at(i)->smb.at(0); }

  // The node at `path` ("T1/sub/new.txt") in device i's view.
  std::optional<api::Attrs> find(size_t i, const std::string& path) {
    uint64_t at = kRoot;
    std::optional<api::Attrs> found;
    for (size_t start = 0; start <= path.size();) {
      const size_t slash = std::min(path.find('/', start), path.size());
      auto l = client(i).Lookup(ctx_, at, path.substr(start, slash - start));
      if (!l) return std::nullopt;
      found = *l;
      at = l->NodeID;
      start = slash + 1;
    }
    return found;
  }

  std::vector<std::string> names(size_t i, uint64_t dir) {
    std::vector<std::string> out;
    uint64_t cookie = 0;
    for (;;) {
      auto r = client(i).Readdir(ctx_, {.NodeID = dir, .Cookie = cookie, .MaxLen = 1 << 16});
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      if (!r) return out;
      for (const api::DirEntry& e : r->Entries) {
        out.push_back(e.Name);
        cookie = e.Cookie;
      }
      if (r->Eof || r->Entries.empty()) return out;
    }
  }

  std::optional<base::Bytes> read(size_t i, uint64_t nodeID) {
    auto open = client(i).Open(ctx_, {.NodeID = nodeID, .AccessMode = 0, .ShareMode = 0});
    if (!open) return std::nullopt;
    auto r = client(i).Read(ctx_, {.Handle = open->Handle, .Offset = 0, .Length = 1 << 20});
    (void)client(i).Close(ctx_, open->Handle);
    if (!r) return std::nullopt;
    return *r;
  }

  // Where device i holds `content` under the name `path`: in place, or
  // under the same path in a conflict folder at the root.
  std::optional<std::string> whereIs(size_t i, const std::string& path,
                                     const base::Bytes& content) {
    std::vector<std::string> places{path};
    for (const std::string& n : names(i, kRoot)) {
      if (n.starts_with("Conflits ")) places.push_back(n + "/" + path);
    }
    for (const std::string& p : places) {
      const auto a = find(i, p);
      if (a && a->RealSize == content.size() && read(i, a->NodeID) == content) return p;
    }
    return std::nullopt;
  }

  // Waits until device i holds the file (see whereIs), or gives nothing
  // after kPropagation.
  std::optional<std::string> awaitSurvivor(size_t i, const std::string& path,
                                           const base::Bytes& content) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kPropagation) {
      if (auto at = whereIs(i, path, content)) return at;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // The remover makes T<k>/sub/f0.txt to f2.txt for k from 1 to count,
  // and the writer sees them all.
  void makeTrees(int count) {
    api::Client& c = client(kRemover);
    for (int k = 1; k <= count; ++k) {
      auto t = c.Mkdir(ctx_, {.Parent = kRoot,
                              .Name = fmt::format("T{}", k),
                              .Mode = 0755,
                              .AccessMode = 0,
                              .ShareMode = 0});
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      auto sub = c.Mkdir(
          ctx_,
          {.Parent = t->NodeID, .Name = "sub", .Mode = 0755, .AccessMode = 0, .ShareMode = 0});
      ASSERT_TRUE(sub.has_value()) << sub.error().Text();
      for (int f = 0; f < 3; ++f) {
        ASSERT_TRUE(
            writeAt(kRemover, sub->NodeID, fmt::format("f{}.txt", f), base::Bytes(500, 'f')));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    while (!find(kWriter, fmt::format("T{}/sub/f2.txt", count))) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, kPropagation)
          << "the writer never saw the trees";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Creates, writes, fsyncs and closes a file through the Adapter API;
  // whether every step answered success.
  bool writeAt(size_t i, uint64_t parent, const std::string& name, const base::Bytes& content) {
    api::Client& c = client(i);
    auto made = c.Create(
        ctx_, {.Parent = parent, .Name = name, .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
    if (!made) return false;
    auto open = c.Open(ctx_, {.NodeID = made->NodeID, .AccessMode = 0, .ShareMode = 0});
    if (!open) return false;
    auto written = c.Write(ctx_, {.Handle = open->Handle, .Offset = 0, .Data = content});
    const bool synced = !c.Fsync(ctx_, open->Handle);
    const bool closed = !c.Close(ctx_, open->Handle);
    return written && *written == content.size() && synced && closed;
  }

  // The remover's removal through the Adapter API: files, then sub, then T.
  void removeTree(const std::string& tree) {
    api::Client& c = client(kRemover);
    const auto t = find(kRemover, tree);
    const auto sub = find(kRemover, tree + "/sub");
    ASSERT_TRUE(t && sub);
    for (int f = 0; f < 3; ++f) {
      EXPECT_FALSE(c.Unlink(ctx_, {.Parent = sub->NodeID, .Name = fmt::format("f{}.txt", f)}));
    }
    // A removal of sub refused as not empty (the writer's file came first)
    // leaves T too.
    if (!c.Rmdir(ctx_, {.Parent = t->NodeID, .Name = "sub"})) {
      EXPECT_FALSE(c.Rmdir(ctx_, {.Parent = kRoot, .Name = tree}));
    }
  }

  // Stops both daemons; gives the conflict notices each printed before
  // its stop line.
  std::vector<std::string> stopWithNotices() {
    std::vector<std::string> notices;
    for (auto& d : devices_) {
      (void)d->client->Disconnect();
      d->client.reset();
      d->daemon->Signal(SIGTERM);
      for (;;) {
        const std::optional<std::string> l = d->daemon->Line(kLimit);
        if (!l || *l == "velmorfsd: arret") break;
        EXPECT_TRUE(l->starts_with("velmorfsd: avis conflit cas=")) << *l;
        notices.push_back(l->substr(0, l->find(" le=")));
      }
      EXPECT_EQ(d->daemon->Wait(kLimit), 0) << d->daemon->Errors();
      d->daemon.reset();
    }
    return notices;
  }

  // Checks that both devices end up holding the writer's file; gives where
  // the remover found it.
  std::string expectSurvives(const std::string& path, const base::Bytes& content) {
    const auto onRemover = awaitSurvivor(kRemover, path, content);
    EXPECT_TRUE(onRemover.has_value()) << path << ": acknowledged, then lost on the remover";
    const auto onWriter = awaitSurvivor(kWriter, path, content);
    EXPECT_TRUE(onWriter.has_value()) << path << ": acknowledged, then lost on the writer";
    return onRemover.value_or("lost");
  }
};

// smbclient's deltree on one device, its put into the tree on the other,
// started together.
TEST_F(TreeRaceTest, SmbDeltreeRacingAPutKeepsThePutFile) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string local = root_ + "/new.txt";
  const base::Bytes content(3000, 'n');
  {
    std::FILE* f = std::fopen(local.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  ASSERT_NO_FATAL_FAILURE(makeTrees(3));
  for (int k = 1; k <= 3; ++k) {
    const std::string tree = fmt::format("T{}", k);
    SCOPED_TRACE(tree);
    // Each in its device's own folder, where its account file goes.
    auto deltree = launchSmbclient(account(kRemover), share(kRemover), "deltree " + tree,
                                   devices_[kRemover]->home);
    auto put =
        launchSmbclient(account(kWriter), share(kWriter),
                        fmt::format("put {} {}/sub/new.txt", local, tree), devices_[kWriter]->home);
    ASSERT_TRUE(deltree && put);
    const std::string putOut = put->Rest(kLimit);
    const std::optional<int> putStatus = put->Wait(kLimit);
    EXPECT_EQ(deltree->Wait(kLimit), 0) << deltree->Rest(kLimit) << deltree->Errors();
    // smbclient reports the transfer on its error stream. A put that found
    // the folder gone was never acknowledged.
    const std::string putReport = putOut + put->Errors();
    if (putStatus != 0 || putReport.find("putting file") == std::string::npos) {
      RecordProperty(tree, "not acknowledged: " + putReport);
      continue;
    }
    RecordProperty(tree, expectSurvives(tree + "/sub/new.txt", content));
  }
  RecordProperty("notices", fmt::format("{}", fmt::join(stopWithNotices(), "; ")));
}

// The same race through the Adapter API, the writer starting 0 to 1 s after
// the remover.
TEST_F(TreeRaceTest, AdapterApiRemovalRacingACreationKeepsTheCreatedFile) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const base::Bytes content(2000, 'w');
  const int delaysMs[] = {0, 200, 500, 1000};
  ASSERT_NO_FATAL_FAILURE(makeTrees(4));
  for (int k = 0; k < 4; ++k) {
    const std::string tree = fmt::format("T{}", k + 1);
    SCOPED_TRACE(fmt::format("{}, the writer {} ms after", tree, delaysMs[k]));
    const auto sub = find(kWriter, tree + "/sub");
    ASSERT_TRUE(sub);
    std::thread remover([&] { removeTree(tree); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs[k]));
    const bool acknowledged = writeAt(kWriter, sub->NodeID, "new", content);
    remover.join();
    if (!acknowledged) {  // the removal came first: nothing was acknowledged
      RecordProperty(tree, "not acknowledged");
      continue;
    }
    RecordProperty(tree, expectSurvives(tree + "/sub/new", content));
  }
  RecordProperty("notices", fmt::format("{}", fmt::join(stopWithNotices(), "; ")));
}

}  // namespace
}  // namespace velmorfs::e2e
