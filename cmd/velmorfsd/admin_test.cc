/*
 * Checks how the administration socket gets its path, how sockets left by dead daemons are
 * removed, and how the service starts and closes. The cleanup cases build real socket files with
 * boundSocket() and backdate them with age(), so nothing has to wait. The start cases mount a
 * volume, call demarrerAdmin beside an API socket path and query the service through the socket it
 * opened.
 */
#include "velmorfsd/admin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/admin_records.h"
#include "base/log.h"
#include "testing/api/admin.h"
#include "testing/temp_dir.h"
#include "testing/volume/volume_fixture.h"

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;

// "admin-" goes in front of the last path element, while folder and ending are kept as they are.
// An empty path stays empty and does not become "admin-".
TEST(CheminAdmin, Cases) {
  struct Case {
    const char* name;
    std::string api;
    std::string admin;
  };
  const Case cases[] = {
      {"the default socket", "/home/u/.velmor/velmorfs.sock",
       "/home/u/.velmor/admin-velmorfs.sock"},
      {"another name", "/run/x/vol2.sock", "/run/x/admin-vol2.sock"},
      {"no .sock ending", "/run/x/vol", "/run/x/admin-vol"},
      {"no folder", "velmorfs.sock", "admin-velmorfs.sock"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cheminAdmin(c.api), c.admin);
  }
}

// A socket file at `path` that nobody listens on (bound, then closed), or
// one that is listened on (the descriptor returned).
int boundSocket(const std::string& path, bool listening) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length is not checked, so `path` must be shorter than sun_path, 108 bytes on Linux. The
  // zeroed structure supplies the final NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ::close(fd);
  // Closing a bound Unix socket leaves its file in place: connecting to it is now refused, as
  // after a daemon that died.
  return -1;
}

// Sets the access and modification times back by `by`. Call it once the file exists, since
// creating the file gives it the present time.
void age(const std::string& path, std::chrono::seconds by) {
  const auto t = std::chrono::system_clock::now() - by;
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  const timespec times[2] = {{sec.count(), 0}, {sec.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Removal needs all the conditions at once: the "admin-" prefix, the ".sock" ending, a socket, a
// refused connection and enough age. Each kept case breaks one of them. The age limit lies
// somewhere between 5 s, which is kept, and 11 s, which is removed.
TEST(NettoyerCanauxOrphelins, OnlyOldRefusedSocketsGo) {
  enum class Kind { kRefused, kServed, kRegular };
  struct Case {
    const char* name;
    std::string file;
    Kind kind;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"refused and 11 s old", "admin-a.sock", Kind::kRefused, 11s, true},
      {"refused and 5 s old", "admin-b.sock", Kind::kRefused, 5s, false},
      {"a regular file", "admin-c.sock", Kind::kRegular, 60s, false},
      {"served by a daemon", "admin-d.sock", Kind::kServed, 60s, false},
      {"another name", "velmorfs.sock", Kind::kRefused, 60s, false},
      {"not ending in .sock", "admin-e", Kind::kRefused, 60s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so a file kept by one case is not seen by the next.
    testing::TempDir dir("adm");
    const std::string path = dir.Path() + "/" + c.file;
    int served = -1;
    if (c.kind == Kind::kRegular) {
      std::ofstream(path) << "x";
    } else {
      served = boundSocket(path, c.kind == Kind::kServed);
    }
    age(path, c.age);
    base::LogCapture log;
    nettoyerCanauxOrphelins(dir.Path());
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(path)), c.removed);
    const std::string text = log.Text();
    if (c.removed) {
      const std::string line = "canal d administration orphelin retire : " + path + "\n";
      EXPECT_TRUE(text.ends_with(line)) << text;
      // The line may be preceded by a timestamp and nothing else; the sample date only supplies
      // its length, 20 characters.
      EXPECT_EQ(text.size(), std::string("2006/01/02 15:04:05 ").size() + line.size()) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    if (served >= 0) {
      // The probe's connection waits in the backlog: the daemon sees one.
      const int conn = ::accept4(served, nullptr, nullptr, SOCK_NONBLOCK);
      EXPECT_GE(conn, 0);
      if (conn >= 0) ::close(conn);
      ::close(served);
    }
  }
}

// A folder that does not exist has no sockets to remove: the call returns without a log line.
TEST(NettoyerCanauxOrphelins, AMissingFolderIsNothing) {
  base::LogCapture log;
  nettoyerCanauxOrphelins("/nonexistent/velmorfs-admin");
  EXPECT_EQ(log.Text(), "");
}

class DemarrerAdminTest : public ::testing::Test {
 protected:
  DemarrerAdminTest() : vol_(f_.Mount()) {}
  // Runs before the members are destroyed, so the fixture that mounted the volume still exists
  // when it closes.
  ~DemarrerAdminTest() override { (void)vol_->Close(base::Background()); }

  // Must stay declared before vol_: members are built in declaration order, and vol_ comes from
  // f_.Mount().
  testing::VolumeFixture f_;
  std::shared_ptr<volume::Volume> vol_;
  testing::TempDir dir_{"adm"};
  std::vector<std::string> out_;
  std::vector<std::string> errors_;
};

TEST_F(DemarrerAdminTest, ServesBesideTheApiSocketThenCloses) {
  const std::string api = dir_.Path() + "/state/velmorfs.sock";
  const std::string admin = dir_.Path() + "/state/admin-velmorfs.sock";
  std::filesystem::create_directories(dir_.Path() + "/state");
  // A dead daemon's socket, old enough to go.
  const std::string stale = dir_.Path() + "/state/admin-old.sock";
  boundSocket(stale, false);
  age(stale, 30s);

  auto [stop, cancel] = base::WithCancel(base::Background());
  auto s = demarrerAdmin(
      stop, vol_, nullptr, api, 0s, [this](std::string_view l) { out_.emplace_back(l); },
      [this](std::string_view l) { errors_.emplace_back(l); });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(out_, std::vector<std::string>{"velmorfsd: administration sur " + admin});
  // The cleanup belongs to the start: nothing in this test calls nettoyerCanauxOrphelins itself.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale)));
  struct stat st {};
  ASSERT_EQ(::lstat(admin.c_str(), &st), 0);
  // The mask drops the file type bits; what remains lets only the owner read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A real exchange through the socket file. The only directory of a freshly mounted volume is its
  // root.
  auto stats = testing::AskAdminStats(admin);
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_GE(stats->Superblocks, 1u);
  EXPECT_EQ(stats->Directories, 1u);

  // Fermer comes before cancel, so the socket file's removal is owed to Fermer and not to the
  // cancelled context.
  EXPECT_FALSE((*s)->Fermer());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(admin)));
  cancel();
  s->reset();
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// A regular file as parent stops the socket from being created whatever the user's rights, which
// permission bits would not do for root. The success line must not appear.
TEST_F(DemarrerAdminTest, AListenerThatCannotOpenFailsTheStart) {
  // The socket's folder would be under a regular file.
  std::ofstream(dir_.Path() + "/file") << "x";
  auto s = demarrerAdmin(
      base::Background(), vol_, nullptr, dir_.Path() + "/file/velmorfs.sock", 0s,
      [this](std::string_view l) { out_.emplace_back(l); },
      [this](std::string_view l) { errors_.emplace_back(l); });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("ecoute d administration: ")) << s.error().Text();
  EXPECT_EQ(out_, std::vector<std::string>{});
}

}  // namespace
}  // namespace velmorfs::velmorfsd
