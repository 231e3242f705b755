// The built daemon, end to end: started through the development key
// application (or, for the cases that need a key application that
// misbehaves, with a key application inside the test and a pipe for its
// standard input), its status lines read with a time limit, its Adapter API
// reached through the test client.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/admin.h"
#include "api/admin_records.h"
#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/unix_socket.h"
#include "crypto/sysrand/sysrand.h"
#include "devkeys/key_file.h"
#include "junction/application.h"
#include "nfs/client.h"
#include "smbclient.h"
#include "status_lines.h"
#include "testing/api/admin.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/devstore.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace velmorfs::e2e {
namespace {

using namespace std::chrono_literals;

// Generous limits: they only bound a test that fails (the limit of a
// status line is kLineLimit, status_lines.h). A wait for a process's end
// may span its whole life: a daemon that stops at a start-up error
// (started through devkeys, with three sanitised processes per core) took
// up to 11 s from its launch to its exit, 6 s of them before it asked for
// its keys.
constexpr testing::Millis kEndLimit = 60s;
// The key channel's watch sends a keepalive every 2 s.
constexpr testing::Millis kChannelLimit = 10s;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A key application inside the test, on the daemon's default key socket.
class ApplicationKeys {
 public:
  ApplicationKeys(const std::string& state, junction::KeySource source) {
    junction::Session session = junction::Session::Generate(random_);
    handover_ = base::Secret(session.Bytes());
    app_ = std::make_unique<junction::Application>(std::move(session), random_, std::move(source));
    std::filesystem::create_directories(state);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    auto ln = base::UnixListener::Listen(state + "/keyjunction.sock", 0600);
    EXPECT_TRUE(ln.has_value()) << ln.error().Text();
    if (!ln) return;
    listen_ = std::move(*ln);
    std::tie(ctx_, cut_) = base::WithCancel(base::Background());
    EXPECT_FALSE(tasks_.Go([this](std::stop_token) {
      for (;;) {
        auto conn = listen_->Accept(ctx_);
        if (!conn) return;
        auto c = std::make_shared<std::unique_ptr<base::UnixConn>>(std::move(*conn));
        EXPECT_FALSE(
            tasks_.Go([this, c](std::stop_token) { (void)app_->Serve(ctx_, std::move(*c)); }));
      }
    }));
  }
  ~ApplicationKeys() {
    Cut();
    tasks_.Wait();
    if (listen_) (void)listen_->Close();
  }

  // The 48 bytes the daemon reads on its standard input.
  base::ByteView Session() const { return handover_.View(); }
  // Closes every channel, as an application that quits.
  void Cut() {
    if (cut_) cut_();
  }
  uint64_t Requests() const { return app_->ServedRequests(); }

 private:
  base::LogCapture journal_;  // the key source's lines stay out of the test's output
  crypto::sysrand::Source random_;
  base::Secret handover_;
  std::unique_ptr<junction::Application> app_;
  std::unique_ptr<base::UnixListener> listen_;
  base::Context ctx_ = base::Background();
  base::CancelFunc cut_;
  base::TaskGroup tasks_;  // last: joined before the rest goes
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = home_ + "/.velmor";
    socket_ = state_ + "/velmorfs.sock";
    admin_ = state_ + "/admin-velmorfs.sock";
    store_ = state_ + "/magasin";
  }

  std::unique_ptr<testing::ChildProcess> launch(const std::vector<std::string>& argv) {
    const std::string errors = home_ + "/stderr-" + std::to_string(++launched_);
    auto p = testing::ChildProcess::Start(argv, {{"HOME", home_}}, errors);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // A key file for a new container; gives its identifier.
  std::string initKeys() {
    auto p = launch({DEVKEYS_BIN, "init", "-keyfile", home_ + "/cles"});
    if (!p) return "";
    std::optional<std::string> c = p->Line(kLineLimit);
    EXPECT_EQ(p->Wait(kEndLimit), 0) << p->Errors();
    EXPECT_TRUE(c && c->size() == 64);
    return c.value_or("");
  }

  // The daemon on the local directory store, through devkeys.
  std::unique_ptr<testing::ChildProcess> perDevkeys(const std::vector<std::string>& plus = {}) {
    const std::string container = initKeys();
    std::vector<std::string> argv = {DEVKEYS_BIN, "run",         "-keyfile",   home_ + "/cles",
                                     "--",        VELMORFSD_BIN, "-container", container,
                                     "-store",    store_};
    argv.insert(argv.end(), plus.begin(), plus.end());
    return launch(argv);
  }

  // The daemon alone; the test writes its standard input.
  std::unique_ptr<testing::ChildProcess> only(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VELMORFSD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return launch(argv);
  }

  // Keys of a new container, answered for any device.
  junction::KeySource keys(std::string* container) {
    crypto::sysrand::Source random;
    auto t = devkeys::Nouveau(random, {}, 1);
    EXPECT_TRUE(t.has_value());
    *container = base::Hex(t->Conteneur);
    return devkeys::Source(std::make_shared<const devkeys::KeyFile>(std::move(*t)), "");
  }

  // SIGTERM: the daemon stops in order, with status 0 and no failure line.
  void stopInOrder(testing::ChildProcess& p, testing::Millis limit = kEndLimit) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Line(kEndLimit), "velmorfsd: arret");
    EXPECT_EQ(p.Wait(limit), 0) << p.Errors();
    EXPECT_EQ(p.Errors().find("velmorfsd:"), std::string::npos) << p.Errors();
  }

  void waitStatusLines(testing::ChildProcess& p) {
    EXPECT_EQ(p.Line(kLineLimit), "velmorfsd: volume monte, generation 1") << p.Errors();
    EXPECT_EQ(p.Line(kLineLimit), "velmorfsd: adapter API sur " + socket_) << p.Errors();
    EXPECT_EQ(p.Line(kLineLimit), "velmorfsd: administration sur " + admin_) << p.Errors();
  }

  // A subcommand run as a process beside the daemon, in UTC.
  struct Output {
    int status = -1;
    std::string text;
    std::string errors;
  };
  Output command(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORFSD_BIN);
    const std::string errors = home_ + "/stderr-" + std::to_string(++launched_);
    auto q = testing::ChildProcess::Start(args, {{"HOME", home_}, {"TZ", "UTC"}}, errors);
    EXPECT_TRUE(q.has_value()) << q.error().Text();
    if (!q) return Output{};
    Output r;
    r.text = (*q)->Rest(kEndLimit);
    r.status = (*q)->Wait(kEndLimit).value_or(-1);
    r.errors = (*q)->Errors();
    return r;
  }

  // Writes `text` at the start of the open file, then waits until the
  // maintenance tick has published it: the statistics tell when.
  void publish(api::Client& c, uint64_t handle, const std::string& text) {
    const base::Bytes b(text.begin(), text.end());
    ASSERT_TRUE(
        c.Write(base::Background(), {.Handle = handle, .Offset = 0, .Data = b}).has_value());
    for (int i = 0; i < 300; ++i) {
      auto s = testing::AskAdminStats(admin_);
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      if (s->UsefulBytes == b.size()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "never published: " << text;
  }

  // The root's file "f" created through `c`, written with `first` and
  // published, then with `second` and published.
  void writeTwoVersions(api::Client& c, const std::string& first, const std::string& second) {
    const base::Context ctx = base::Background();
    auto created = c.Create(
        ctx, {.Parent = kRoot, .Name = "f", .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    auto open = c.Open(ctx, {.NodeID = created->NodeID, .AccessMode = 0, .ShareMode = 0});
    ASSERT_TRUE(open.has_value()) << open.error().Text();
    ASSERT_NO_FATAL_FAILURE(publish(c, open->Handle, first));
    ASSERT_NO_FATAL_FAILURE(publish(c, open->Handle, second));
    EXPECT_FALSE(c.Close(ctx, open->Handle));
  }

  // The content of the root's file `name`, read through the Adapter API.
  std::string read(api::Client& c, const std::string& name) {
    const base::Context ctx = base::Background();
    auto found = c.Lookup(ctx, kRoot, name);
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    if (!found) return "";
    auto open = c.Open(ctx, {.NodeID = found->NodeID, .AccessMode = 0, .ShareMode = 0});
    EXPECT_TRUE(open.has_value()) << open.error().Text();
    if (!open) return "";
    auto readBack = c.Read(ctx, {.Handle = open->Handle, .Offset = 0, .Length = 100});
    EXPECT_TRUE(readBack.has_value()) << readBack.error().Text();
    EXPECT_FALSE(c.Close(ctx, open->Handle));
    return readBack ? std::string(readBack->begin(), readBack->end()) : "";
  }

  static constexpr uint64_t kRoot = 3;

  // Block files in the local store.
  size_t storeBlocks() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store_)) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }

  const testing::TempDir dir_{"ve2e"};
  const std::string home_ = dir_.Path();
  std::string state_;
  std::string socket_;
  std::string admin_;
  std::string store_;
  int launched_ = 0;
};

TEST_F(DaemonTest, StatusLinesInOrderThenTheAdapterApiServes) {
  auto p = perDevkeys();
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  EXPECT_EQ(modeOf(socket_), 0600u);
  EXPECT_EQ(modeOf(state_), 0700u);

  // A session is accepted and its requests answered.
  auto c = api::Client::Dial(base::Background(), socket_, 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto a = (*c)->Statfs(base::Background());
  EXPECT_TRUE(a.has_value()) << a.error().Text();

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Line(kEndLimit), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kEndLimit), 0);
  EXPECT_EQ(p->Rest(1s), "");
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the Adapter API socket was left behind";
  // Nothing went wrong on the daemon's side.
  EXPECT_EQ(p->Errors().find("velmorfsd:"), std::string::npos) << p->Errors();
}

TEST_F(DaemonTest, TheAdministrationSocketAnswersStatisticsUntilTheStop) {
  auto p = perDevkeys();
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  EXPECT_EQ(modeOf(admin_), 0600u);

  auto stats = testing::AskAdminStats(admin_);
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_GE(stats->Superblocks, 1u);
  EXPECT_EQ(stats->Directories, 1u);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Line(kEndLimit), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kEndLimit), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(admin_)))
      << "the administration socket was left behind";
  EXPECT_EQ(p->Errors().find("velmorfsd:"), std::string::npos) << p->Errors();
}

TEST_F(DaemonTest, ASignalStopsTheDaemonInOrder) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    auto p = perDevkeys();
    ASSERT_TRUE(p);
    waitStatusLines(*p);
    // devkeys passes the signal on to the daemon; a second one changes
    // nothing.
    p->Signal(sig);
    p->Signal(sig);
    EXPECT_EQ(p->Line(kEndLimit), "velmorfsd: arret");
    EXPECT_EQ(p->Wait(kEndLimit), 0) << p->Errors();
    EXPECT_EQ(p->Rest(1s), "");
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
}

TEST_F(DaemonTest, ClosingTheKeyChannelStopsTheDaemonInOrder) {
  std::string container;
  ApplicationKeys app(state_, keys(&container));
  auto p = only({"-container", container, "-store", store_});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write(app.Session()));
  p->CloseInput();
  waitStatusLines(*p);

  app.Cut();
  // The next keepalive finds the channel closed.
  EXPECT_EQ(p->Line(kChannelLimit), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kEndLimit), 0);
  EXPECT_EQ(p->Rest(1s), "");
  const std::string errors = p->Errors();
  EXPECT_TRUE(errors.starts_with(
      "velmorfsd: canal des cles rompu, arret du volume: junction: canal rompu: "))
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

enum class EntryPoint {
  Closed,      // ends at once
  Session,     // the key application's session
  Bytes49,     // the session and one byte more
  NullSecret,  // a session whose secret is 32 zero bytes
};
enum class Junction {
  No,
  Normal,
  LockDenial,  // refuses every key request
};

TEST_F(DaemonTest, StartUpFailures) {
  struct Case {
    const char* name;
    // "@C" stands for the container's identifier, "@S" for the store.
    std::vector<std::string> args;
    EntryPoint entry;
    Junction app;
    std::vector<std::string> output;
    std::string errors;
    bool startOnly;  // errors is only the start (the usage text follows)
    int status;
  };
  const std::string mounted = "velmorfsd: volume monte, generation 1";
  const std::string api = "velmorfsd: adapter API sur " + socket_;
  const std::string admin = "velmorfsd: administration sur " + admin_;
  // A signing key of another length than 4,032 bytes cannot cross the key
  // channel, whose answer has a fixed size; the daemon's own tests cover it.
  const Case cases[] = {
      {"no -container",
       {},
       EntryPoint::Closed,
       Junction::No,
       {},
       "velmorfsd: -container est requis\n",
       false,
       1},
      {"63 hexadecimal characters",
       {"-container", "@C63"},
       EntryPoint::Closed,
       Junction::No,
       {},
       "velmorfsd: identifiant de conteneur: 63 caracteres, attendu 64\n",
       false,
       1},
      {"a bad hexadecimal character",
       {"-container", "@Cx9"},
       EntryPoint::Closed,
       Junction::No,
       {},
       "velmorfsd: identifiant de conteneur: caractere invalide en position 8\n",
       false,
       1},
      {"a bad device",
       {"-container", "@C", "-device", "g" + std::string(63, '0')},
       EntryPoint::Closed,
       Junction::No,
       {},
       "velmorfsd: identifiant de device: caractere invalide en position 0\n",
       false,
       1},
      {"an empty standard input",
       {"-container", "@C", "-store", "@S"},
       EntryPoint::Closed,
       Junction::No,
       {},
       "velmorfsd: remise de session: junction: aucun secret de session (FS-JA, D-JA-5): entree "
       "standard vide\n",
       false,
       1},
      {"49 bytes",
       {"-container", "@C", "-store", "@S"},
       EntryPoint::Bytes49,
       Junction::No,
       {},
       "velmorfsd: remise de session: junction: remise de session de longueur invalide: plus de "
       "48 octets sur l entree standard\n",
       false,
       1},
      {"an all-zero secret",
       {"-container", "@C", "-store", "@S"},
       EntryPoint::NullSecret,
       Junction::Normal,
       {},
       "velmorfsd: junction: aucun secret de session (FS-JA, D-JA-5)\n",
       false,
       1},
      {"a refused key request",
       {"-container", "@C", "-store", "@S"},
       EntryPoint::Session,
       Junction::LockDenial,
       {},
       "velmorfsd: obtention des cles: junction: demande refusee\n",
       false,
       1},
      {"no store at all",
       {"-container", "@C"},
       EntryPoint::Session,
       Junction::Normal,
       {},
       "velmorfsd: la jonction n a transmis aucune adresse de magasin, et -store est absent\n",
       false,
       1},
      {"-fuse",
       {"-container", "@C", "-store", "@S", "-fuse", "/mnt/velmor"},
       EntryPoint::Session,
       Junction::Normal,
       {mounted, api, admin},
       "velmorfsd: fuse: adaptateur disponible sous Linux seulement — employer --smb\n",
       false,
       1},
      {"-nfs on an address outside the loopback",
       {"-container", "@C", "-store", "@S", "-nfs", "0.0.0.0:0"},
       EntryPoint::Session,
       Junction::Normal,
       {mounted, api, admin},
       "velmorfsd: serveur NFS: rpc: ecoute sur 0.0.0.0 refusee — boucle locale exclusivement\n",
       false,
       1},
      {"-smb on an address outside the loopback",
       {"-container", "@C", "-store", "@S", "-smb", "0.0.0.0:445"},
       EntryPoint::Session,
       Junction::Normal,
       {mounted, api, admin},
       "velmorfsd: serveur SMB: smb: ecoute sur 0.0.0.0 refusee — boucle locale exclusivement\n",
       false,
       1},
      {"a malformed flag",
       {"-inconnu"},
       EntryPoint::Closed,
       Junction::No,
       {},
       "drapeau inconnu: -inconnu\nusage : velmorfsd [drapeaux]\n",
       true,
       2},
      {"-h",
       {"-h", "-container", "@C"},
       EntryPoint::Closed,
       Junction::No,
       {},
       "usage : velmorfsd [drapeaux]\n",
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    std::string container;
    junction::KeySource source = keys(&container);
    std::optional<ApplicationKeys> app;
    if (c.app == Junction::Normal) app.emplace(state_, source);
    if (c.app == Junction::LockDenial) {
      app.emplace(state_, [](const junction::KeyRequest&) { return std::nullopt; });
    }

    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      if (a == "@C") {
        args.push_back(container);
      } else if (a == "@C63") {
        args.push_back(container.substr(0, 63));
      } else if (a == "@Cx9") {
        args.push_back(container.substr(0, 9) + "x" + container.substr(10));
      } else if (a == "@S") {
        args.push_back(store_);
      } else {
        args.push_back(a);
      }
    }
    auto p = only(args);
    ASSERT_TRUE(p);
    switch (c.entry) {
      case EntryPoint::Closed:
        break;
      case EntryPoint::Session:
        ASSERT_TRUE(p->Write(app->Session()));
        break;
      case EntryPoint::Bytes49: {
        base::Bytes b(49, 0x5A);
        ASSERT_TRUE(p->Write(b));
        break;
      }
      case EntryPoint::NullSecret: {
        base::Bytes b(48, 0);
        std::copy_n(app->Session().begin(), 16, b.begin());
        ASSERT_TRUE(p->Write(b));
        break;
      }
    }
    p->CloseInput();

    for (const std::string& l : c.output) EXPECT_EQ(p->Line(kLineLimit), l);
    EXPECT_EQ(p->Wait(kEndLimit), c.status);
    EXPECT_EQ(p->Rest(1s), "");
    const std::string errors = p->Errors();
    if (c.startOnly) {
      EXPECT_TRUE(errors.starts_with(c.errors)) << errors;
    } else {
      EXPECT_EQ(errors, c.errors);
    }
    // Whatever was started has been released.
    EXPECT_FALSE(std::filesystem::exists(socket_));
    if (c.app == Junction::No || c.entry == EntryPoint::NullSecret) {
      EXPECT_TRUE(!app || app->Requests() == 0);
    }
  }
}

TEST_F(DaemonTest, AFileWrittenAndReadBackOverTheAdapterApi) {
  auto p = perDevkeys();
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  auto c = api::Client::Dial(base::Background(), socket_, 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const base::Context ctx = base::Background();
  constexpr uint64_t kRoot = 3;

  auto created = (*c)->Create(
      ctx, {.Parent = kRoot, .Name = "note.txt", .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  auto open = (*c)->Open(ctx, {.NodeID = created->NodeID, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  // More than one 64 KiB block, so the read crosses a block boundary.
  base::Bytes content(100'000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  auto written = (*c)->Write(ctx, {.Handle = open->Handle, .Offset = 0, .Data = content});
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(*written, content.size());
  EXPECT_FALSE((*c)->Fsync(ctx, open->Handle));
  EXPECT_FALSE((*c)->Close(ctx, open->Handle));

  auto found = (*c)->Lookup(ctx, kRoot, "note.txt");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->NodeID, created->NodeID);
  EXPECT_EQ(found->RealSize, content.size());
  auto reread = (*c)->Open(ctx, {.NodeID = created->NodeID, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(reread.has_value());
  auto readBack = (*c)->Read(ctx, {.Handle = reread->Handle, .Offset = 0, .Length = 200'000});
  ASSERT_TRUE(readBack.has_value()) << readBack.error().Text();
  EXPECT_EQ(*readBack, content);
  auto middle = (*c)->Read(ctx, {.Handle = reread->Handle, .Offset = 65'530, .Length = 12});
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(*middle, base::Bytes(content.begin() + 65'530, content.begin() + 65'542));
  EXPECT_FALSE((*c)->Close(ctx, reread->Handle));

  // A change left pending is published by the stop.
  ASSERT_TRUE(
      (*c)->Create(
              ctx,
              {.Parent = kRoot, .Name = "tard.txt", .Mode = 0644, .AccessMode = 0, .ShareMode = 0})
          .has_value());
  const size_t before = storeBlocks();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Line(kEndLimit), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kEndLimit), 0);
  EXPECT_GT(storeBlocks(), before);
  EXPECT_EQ(p->Errors().find("velmorfsd:"), std::string::npos) << p->Errors();
}

TEST_F(DaemonTest, AFileSizeLimitIsAnErrorNotAnEnd) {
  // 32 KiB per file, less than one sealed block: formatting's first block
  // write passes the limit.
  const std::string container = initKeys();
  auto p =
      launch({"/bin/sh", "-c", "ulimit -f 32 && exec \"$0\" \"$@\"", DEVKEYS_BIN, "run", "-keyfile",
              home_ + "/cles", "--", VELMORFSD_BIN, "-container", container, "-store", store_});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kEndLimit), 1) << p->Errors();
  EXPECT_NE(p->Errors().find("velmorfsd: formatage: "), std::string::npos) << p->Errors();
}

// The daemon on a remote store: devstore over cleartext HTTP/2, its account
// file written by devkeys for this device.
class DaemonOnRemoteStoreTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    container_ = initKeys();
    ASSERT_FALSE(container_.empty());
    std::vector<std::string> blockStore = {
        DEVKEYS_BIN, "magasin", "-keyfile", home_ + "/cles",
        "-device",   kDevice,   "-sortie",  home_ + "/comptes.json"};
    if (manager_) blockStore.insert(blockStore.end(), {"-gestionnaire", kDevice});
    auto m = launch(blockStore);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Wait(kLimit), 0) << m->Errors();
    std::filesystem::create_directories(home_ + "/devstore");
    auto d = testing::Devstore::Start({home_ + "/devstore",
                                       home_ + "/comptes.json",
                                       "",
                                       "",
                                       false,
                                       {"-limite", std::to_string(limit_)}});
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    devstore_ = std::move(*d);
  }
  void TearDown() override {
    devstore_.reset();
    DaemonTest::TearDown();
  }

  std::unique_ptr<testing::ChildProcess> daemon(const std::vector<std::string>& plus) {
    std::vector<std::string> argv = {
        DEVKEYS_BIN, "run",         "-keyfile",   home_ + "/cles", "-store-url", devstore_->URL(),
        "--",        VELMORFSD_BIN, "-container", container_,      "-device",    kDevice};
    argv.insert(argv.end(), plus.begin(), plus.end());
    return launch(argv);
  }

  // A start and a stop on the remote store make many requests, each on a
  // connection of its own over cleartext: limits for a loaded machine.
  static constexpr testing::Millis kLimit = 60s;

  void waitStartup(testing::ChildProcess& p) {
    EXPECT_EQ(p.Line(kLimit), "velmorfsd: volume monte, generation 1") << p.Errors();
    EXPECT_EQ(p.Line(kLimit), "velmorfsd: adapter API sur " + socket_) << p.Errors();
    EXPECT_EQ(p.Line(kLimit), "velmorfsd: administration sur " + admin_) << p.Errors();
  }

  void stop(testing::ChildProcess& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Line(kLimit), "velmorfsd: arret");
    EXPECT_EQ(p.Wait(kLimit), 0) << p.Errors();
  }

  static constexpr const char* kDevice =
      "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";
  // The account's quota that devstore answers.
  static constexpr uint64_t kQuota = 1ull << 30;
  uint64_t limit_ = kQuota;  // a fixture's constructor may lower it
  bool manager_ = false;     // the device manages the account
  std::string container_;
  std::unique_ptr<testing::Devstore> devstore_;
};

TEST_F(DaemonOnRemoteStoreTest, CleartextNeedsInsecure) {
  auto p = daemon({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kLimit), 1);
  EXPECT_EQ(p->Rest(1s), "");
  EXPECT_NE(p->Errors().find("velmorfsd: le magasin " + devstore_->URL() +
                             " est en clair et -insecure n est pas pose — SPEC-00500 §2.2 "
                             "impose TLS 1.3\n"),
            std::string::npos)
      << p->Errors();
}

TEST_F(DaemonOnRemoteStoreTest, AContainerOutlivesTheDaemon) {
  const base::Context ctx = base::Background();
  constexpr uint64_t kRoot = 3;
  base::Bytes content(150'000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + i / 7);
  {
    auto p = daemon({"-insecure"});
    ASSERT_TRUE(p);
    waitStartup(*p);
    EXPECT_NE(p->Errors().find("velmorfsd: magasin joint EN CLAIR — developpement uniquement"),
              std::string::npos)
        << p->Errors();
    auto c = api::Client::Dial(ctx, socket_, 5s);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // The store's quota is read in the background after the mount.
    uint64_t total = 0;
    for (int i = 0; i < 300 && total != kQuota; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      auto fs = (*c)->Statfs(ctx);
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      total = fs->TotalBytes;
    }
    EXPECT_EQ(total, kQuota);
    auto created = (*c)->Create(
        ctx, {.Parent = kRoot, .Name = "loin.bin", .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    auto open = (*c)->Open(ctx, {.NodeID = created->NodeID, .AccessMode = 0, .ShareMode = 0});
    ASSERT_TRUE(open.has_value());
    auto written = (*c)->Write(ctx, {.Handle = open->Handle, .Offset = 0, .Data = content});
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_FALSE((*c)->Close(ctx, open->Handle));
    stop(*p);
  }
  {
    // Started again on the same container: the file is there.
    auto p = daemon({"-insecure"});
    ASSERT_TRUE(p);
    waitStartup(*p);
    auto c = api::Client::Dial(ctx, socket_, 5s);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto found = (*c)->Lookup(ctx, kRoot, "loin.bin");
    ASSERT_TRUE(found.has_value()) << found.error().Text() << p->Errors();
    auto reread = (*c)->Open(ctx, {.NodeID = found->NodeID, .AccessMode = 0, .ShareMode = 0});
    ASSERT_TRUE(reread.has_value());
    auto readBack = (*c)->Read(ctx, {.Handle = reread->Handle, .Offset = 0, .Length = 200'000});
    ASSERT_TRUE(readBack.has_value()) << readBack.error().Text();
    EXPECT_EQ(*readBack, content);
    stop(*p);
    EXPECT_EQ(p->Errors().find("velmorfsd: commit"), std::string::npos) << p->Errors();
  }
  {
    // Formatting refuses a container that has a root.
    auto p = daemon({"-insecure", "-format"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(kLimit), 1);
    EXPECT_NE(p->Errors().find("velmorfsd: formatage: "), std::string::npos) << p->Errors();
  }
}

// A file's whole road: created and opened, 3 MiB written and made
// durable, read back, listed, locked by two owners, closed, renamed and
// removed.
void nfsFileRoute(nfs::client::Client& cli, const base::Context& ctx) {
  namespace client = nfs::client;
  auto id = cli.EstablishClient(ctx, "e2e", {9, 8, 7, 6, 5, 4, 3, 2});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto root = cli.Walk(ctx, "", {1, 4});
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(root->second.type, 2u);
  auto folder = cli.CreateDirectory(ctx, 3, "Docs");
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();

  client::OpenOwner p{*id, "ouvreur", 1};
  auto o = cli.OpenFile(ctx, p, *folder, "donnees.bin", 3, 0, 1);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(o->stateid.seqid, 2u) << "confirmed";
  base::Bytes content(3 << 20);
  crypto::sysrand::Source().Nonce(content);
  auto w = cli.Ecrire(ctx, *o, 0, content, 0);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(*w, 0u) << "UNSTABLE";
  ASSERT_TRUE(cli.Validate(ctx, o->nodeID).has_value());
  auto readBack = cli.Lire(ctx, *o);
  ASSERT_TRUE(readBack.has_value()) << readBack.error().Text();
  EXPECT_TRUE(*readBack == content);
  auto list = cli.Lister(ctx, *folder, 8192, {1, 4});
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).nom, "donnees.bin");
  EXPECT_EQ(list->at(0).attributs.taille, content.size());

  auto first = cli.Execute(ctx, client::Compound().PutFH(o->nodeID).Lock(2, 0, 100, p.seqid++,
                                                                         o->stateid, 1, *id, "l1"));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 0u);
  auto second = cli.Execute(
      ctx, client::Compound().PutFH(o->nodeID).Lock(2, 50, 1, p.seqid++, o->stateid, 1, *id, "l2"));
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->status, 10010u) << "DENIED";
  ASSERT_TRUE(second->results.at(1).refus.has_value());
  EXPECT_EQ(second->results.at(1).refus->longueur, 100u);
  auto free = cli.Execute(
      ctx, client::Compound().PutFH(o->nodeID).LockU(2, 2, first->results.at(1).stateid, 0, 100));
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->status, 0u);
  ASSERT_FALSE(cli.Fermer(ctx, p, *o));

  ASSERT_FALSE(cli.RenameEntry(ctx, *folder, "donnees.bin", *folder, "renomme.bin"));
  ASSERT_FALSE(cli.RemoveName(ctx, *folder, "renomme.bin"));
  ASSERT_FALSE(cli.RemoveName(ctx, 3, "Docs"));
}

// What an ordinary client does: an editor's save (the new text written to
// a temporary file renamed over the old one), a file created with mode
// 0644, a CLOSE sent again after its reply was lost, and an unlock of half
// a range that a second owner sees.
void ordinaryNfsClient(nfs::client::Client& cli, const base::Context& ctx) {
  namespace client = nfs::client;
  auto id = cli.EstablishClient(ctx, "e2e-ordinaire", {1, 1, 2, 3, 5, 8, 13, 21});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  client::OpenOwner p{*id, "editeur", 1};
  const auto create = [&](std::string_view name, std::string_view text) {
    const uint32_t seqid = p.seqid++;
    auto r =
        cli.Execute(ctx, client::Compound()
                             .PutFH(3)
                             .Open(seqid, 3, 0, *id, p.nom, name, 0, 0, client::ModeAttribute(0644))
                             .GetFH());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->status, 0u);
    EXPECT_EQ(r->results[1].setAttributes, client::MaskOf({33}));
    client::OpenedFile o{0, r->results[1].stateid};
    for (uint8_t b : r->results[2].handle) o.nodeID = o.nodeID << 8 | b;
    if ((r->results[1].drapeaux & 2) != 0) {
      auto c =
          cli.Execute(ctx, client::Compound().PutFH(o.nodeID).OpenConfirm(o.stateid, p.seqid++));
      ASSERT_TRUE(c.has_value() && c->status == 0u);
      o.stateid = c->results[1].stateid;
    }
    ASSERT_TRUE(cli.Ecrire(ctx, o, 0, base::AsBytes(text), 2).has_value());
    ASSERT_FALSE(cli.Fermer(ctx, p, o));
  };
  create("lettre.txt", "premier jet");
  auto readBack = cli.Walk(ctx, "lettre.txt", {4, 33});
  ASSERT_TRUE(readBack.has_value()) << readBack.error().Text();
  EXPECT_EQ(readBack->second.mode, 0644u);
  create("lettre.txt.tmp", "texte enregistre");
  ASSERT_FALSE(cli.RenameEntry(ctx, 3, "lettre.txt.tmp", 3, "lettre.txt"))
      << "the save replaces the file";
  auto after = cli.Walk(ctx, "lettre.txt", {4});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->second.taille, std::string_view("texte enregistre").size());
  EXPECT_FALSE(cli.Walk(ctx, "lettre.txt.tmp", {4}).has_value());

  // A CLOSE whose reply was lost is sent again: the same answer.
  auto o = cli.OpenFile(ctx, p, 3, "lettre.txt", 3, 0, std::nullopt);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  const client::Compound close = client::Compound().PutFH(o->nodeID).Close(p.seqid++, o->stateid);
  auto f1 = cli.Execute(ctx, close);
  auto f2 = cli.Execute(ctx, close);
  ASSERT_TRUE(f1.has_value() && f2.has_value());
  EXPECT_EQ(f1->status, 0u);
  EXPECT_EQ(f2->status, 0u);
  EXPECT_EQ(f2->results.back().stateid, f1->results.back().stateid);

  // Half of a locked range unlocked: the other half stays locked.
  o = cli.OpenFile(ctx, p, 3, "lettre.txt", 3, 0, std::nullopt);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  auto l = cli.Execute(ctx, client::Compound().PutFH(o->nodeID).Lock(2, 0, 100, p.seqid++,
                                                                     o->stateid, 1, *id, "v1"));
  ASSERT_TRUE(l.has_value() && l->status == 0u);
  auto u = cli.Execute(
      ctx, client::Compound().PutFH(o->nodeID).LockU(2, 2, l->results[1].stateid, 0, 50));
  ASSERT_TRUE(u.has_value() && u->status == 0u);
  auto free = cli.Execute(ctx, client::Compound().PutFH(o->nodeID).LockT(2, 0, 50, *id, "v2"));
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->status, 0u);
  auto taken = cli.Execute(ctx, client::Compound().PutFH(o->nodeID).LockT(2, 50, 50, *id, "v2"));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->status, 10010u) << "DENIED";
  ASSERT_TRUE(taken->results.back().refus.has_value());
  EXPECT_EQ(taken->results.back().refus->debut, 50u);
  EXPECT_EQ(taken->results.back().refus->longueur, 50u);
}

TEST_F(DaemonTest, NfsServer) {
  auto p = perDevkeys({"-nfs", "127.0.0.1:0"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  const uint16_t port = linesNFS(*p);
  ASSERT_NE(port, 0);
  // A connection still open when the daemon stops.
  std::unique_ptr<nfs::client::Client> open;
  if (::geteuid() == 0) {
    // Only a reserved source port is served.
    const base::Context ctx = base::Background();
    auto c = nfs::client::Client::Dial(ctx, fmt::format("127.0.0.1:{}", port), true, 10s);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    open = std::move(*c);
    nfs::client::Client& cli = *open;
    EXPECT_FALSE(cli.Null(ctx));
    auto r = cli.Execute(ctx, nfs::client::Compound().PutRootFH().GetFH());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 0u);
    EXPECT_EQ(r->results.at(1).handle, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 3}));

    // Directories made, listed, renamed and removed.
    auto a = cli.CreateDirectory(ctx, 3, "Archives");
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ASSERT_TRUE(cli.CreateDirectory(ctx, *a, "2025").has_value());
    ASSERT_FALSE(cli.RenameEntry(ctx, *a, "2025", 3, "Annee 2025"));
    auto list = cli.Lister(ctx, 3);
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.nom);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Annee 2025", "Archives"}));
    auto w = cli.Walk(ctx, "Annee 2025", {1, 20});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_EQ(w->second.type, 2u);
    ASSERT_FALSE(cli.RemoveName(ctx, 3, "Annee 2025"));
    ASSERT_FALSE(cli.RemoveName(ctx, 3, "archives"));
    auto empty = cli.Lister(ctx, 3);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    nfsFileRoute(cli, ctx);
    ordinaryNfsClient(cli, ctx);
  }
  stopInOrder(*p);
  if (open) {
    EXPECT_TRUE(open->Null(base::Background())) << "the connection ended with the daemon";
  }
}

TEST_F(DaemonTest, SmbServer) {
  auto p = perDevkeys({"-smb", "127.0.0.1:0", "-name", "Mes Documents é"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  const auto [share, account] = linesSMB(*p);
  EXPECT_EQ(share, "Mes-Documents-");
  ASSERT_NE(account.port, 0);

  {
    const SmbOutput s = smbclient(account, "MES-DOCUMENTS-", "echo 3 hi; logoff", home_);
    EXPECT_EQ(s.status, 0) << s.text;
  }
  {
    std::string echos;
    for (int i = 0; i < 1200; ++i) echos += "echo 1 x;";
    const SmbOutput s = smbclient(account, share, echos, home_);
    EXPECT_EQ(s.status, 0) << s.text.substr(0, 2000);
  }
  {
    SmbAccount falseText = account;
    falseText.secret[0] = falseText.secret[0] == '0' ? '1' : '0';
    const SmbOutput s = smbclient(falseText, share, "echo 1 x", home_);
    EXPECT_NE(s.status, 0);
    EXPECT_NE(s.text.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << s.text;
  }
  {
    const SmbOutput s = smbclient(account, "autre", "echo 1 x", home_);
    EXPECT_NE(s.status, 0);
    EXPECT_NE(s.text.find("NT_STATUS_BAD_NETWORK_NAME"), std::string::npos) << s.text;
  }

  stopInOrder(*p);
}

// A Python script of testdata/smb run against the daemon's share; gives its
// output and checks its exit status.
std::string impacket(const std::string& script, const SmbAccount& account,
                     const std::string& share) {
  const std::string cmd = "/usr/bin/python3 " + testdata::Path("smb/" + script) + " " +
                          std::to_string(account.port) + " " + account.user + " " + account.secret +
                          " " + share + " 2>&1";
  FILE* py = ::popen(cmd.c_str(), "r");
  EXPECT_NE(py, nullptr);
  if (py == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, py)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(py), 0) << out;
  return out;
}

// Each named check of an impacket script's output passed ("ok <name>").
void expectChecksPassed(const std::string& out, std::initializer_list<const char*> checks) {
  for (const char* check : checks) {
    EXPECT_NE(out.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n"
                                                                              << out;
  }
}

// Files through the SMB file service: smbclient (signing required) puts and
// gets 3 MiB, impacket checks what smbclient does not show, and the file
// written over SMB reads back over the Adapter API.
TEST_F(DaemonTest, SmbFiles) {
  auto p = perDevkeys({"-smb", "127.0.0.1:0"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  const auto [share, account] = linesSMB(*p);
  ASSERT_NE(account.port, 0);

  base::Bytes content(3 * 1024 * 1024);
  crypto::sysrand::Source random;
  random.Nonce(content);
  {
    std::ofstream f(home_ + "/envoi.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  }
  const SmbOutput put = smbclient(account, share, "put envoi.bin donnees.bin", home_);
  ASSERT_EQ(put.status, 0) << put.text;
  const SmbOutput get =
      smbclient(account, share, "get donnees.bin retour.bin; allinfo donnees.bin", home_);
  ASSERT_EQ(get.status, 0) << get.text;
  EXPECT_NE(get.text.find("stream: [::$DATA], 3145728 bytes"), std::string::npos) << get.text;
  {
    std::ifstream f(home_ + "/retour.bin", std::ios::binary);
    const base::Bytes result{std::istreambuf_iterator<char>(f), {}};
    EXPECT_TRUE(result == content) << "got " << result.size() << " bytes back";
  }

  {
    const std::string out = impacket("impacket_files.py", account, share);
    expectChecksPassed(
        out, {"filesystem-attribute-word", "read-back", "read-at-the-end", "delete-on-close"});
  }

  // The file written over SMB, over the Adapter API.
  auto c = api::Client::Dial(base::Background(), socket_, 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const base::Context ctx = base::Background();
  auto found = (*c)->Lookup(ctx, 3, "donnees.bin");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->RealSize, content.size());
  auto open = (*c)->Open(ctx, {.NodeID = found->NodeID, .AccessMode = 0, .ShareMode = 0});
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  auto readBack = (*c)->Read(ctx, {.Handle = open->Handle, .Offset = 1'000'000, .Length = 100'000});
  ASSERT_TRUE(readBack.has_value()) << readBack.error().Text();
  EXPECT_TRUE(*readBack == base::Bytes(content.begin() + 1'000'000, content.begin() + 1'100'000));
  EXPECT_FALSE((*c)->Close(ctx, open->Handle));

  // The stop publishes the 3 MiB: a slower stop than the others on a loaded machine.
  stopInOrder(*p, 3 * kEndLimit);
}

// Folders, listings, renames and deletions through smbclient, and a folder
// moved over a file of its own subtree through impacket.
TEST_F(DaemonTest, FoldersOverSmb) {
  auto p = perDevkeys({"-smb", "127.0.0.1:0"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  const auto [share, account] = linesSMB(*p);
  ASSERT_NE(account.port, 0);
  {
    std::ofstream f(home_ + "/local.bin", std::ios::binary);
    f << std::string(5000, 'v');
  }
  const auto run = [&](const std::string& commands) {
    const SmbOutput s = smbclient(account, share, commands, home_);
    EXPECT_EQ(s.status, 0) << commands << "\n" << s.text;
    return s.text;
  };
  const auto has = [](const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
  };
  // The store gives no size: the footer shows 1 TiB, all of it free.
  const std::string pied = "1073741824 blocks of size 1024. 1073741824 blocks available";

  run("mkdir dossier; put local.bin dossier\\a.txt; put local.bin dossier\\c.txt; put local.bin "
      "top.bin");
  std::string out = run("ls dossier\\*");
  EXPECT_TRUE(has(out, "  a.txt ") && has(out, "  c.txt ") && has(out, pied)) << out;
  EXPECT_TRUE(has(out, "N     5000  ")) << out;
  out = run("ls dossier\\A.TXT");
  EXPECT_TRUE(has(out, "  a.txt ") && !has(out, "c.txt") && has(out, pied)) << out;

  out = run("rename dossier\\a.txt dossier\\b.txt; ls dossier\\*");
  EXPECT_TRUE(has(out, "  b.txt ") && !has(out, "a.txt")) << out;
  {
    const SmbOutput s = smbclient(account, share, "rename dossier\\b.txt dossier\\c.txt", home_);
    EXPECT_TRUE(has(s.text, "NT_STATUS_OBJECT_NAME_COLLISION")) << s.text;
  }
  out = run("rename dossier\\b.txt dossier\\c.txt -f; ls dossier\\*");
  EXPECT_TRUE(has(out, "  c.txt ") && !has(out, "b.txt")) << out;

  out = run("rmdir dossier; du dossier\\*; du");
  EXPECT_TRUE(has(out, "NT_STATUS_DIRECTORY_NOT_EMPTY")) << out;
  EXPECT_TRUE(has(out, "Total number of bytes: 5000")) << out;
  out = run("del dossier\\c.txt; rmdir dossier; ls");
  EXPECT_TRUE(has(out, "  top.bin ") && !has(out, "dossier")) << out;

  out = impacket("impacket_rename.py", account, share);
  expectChecksPassed(out, {"rename-into-own-subtree-refused", "replaced-file-kept",
                           "renamed-file-listed", "renamed-file-reads-back"});

  stopInOrder(*p);
}

// Streams and byte-range locks through impacket (two connections), the
// streams seen by smbclient's allinfo.
TEST_F(DaemonTest, StreamsAndLocksOverSmb) {
  auto p = perDevkeys({"-smb", "127.0.0.1:0"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  const auto [share, account] = linesSMB(*p);
  ASSERT_NE(account.port, 0);

  const std::string out = impacket("impacket_streams_locks.py", account, share);
  expectChecksPassed(
      out, {"stream-read-back-flux1", "stream-read-back-Flux2", "streams-listed", "lock-granted",
            "overlap-refused", "beside-granted", "write-through-lock"});
  const SmbOutput info = smbclient(account, share, "allinfo doc.txt", home_);
  EXPECT_EQ(info.status, 0) << info.text;
  for (const char* line : {"stream: [::$DATA], 10 bytes", "stream: [:flux1:$DATA], 7 bytes",
                           "stream: [:Flux2:$DATA], 11 bytes"}) {
    EXPECT_NE(info.text.find(line), std::string::npos) << line << "\n" << info.text;
  }

  stopInOrder(*p);
}

// The administration subcommands as a user runs them, beside a daemon on
// the local store: a file written, published, rewritten and published.
TEST_F(DaemonTest, TheSubcommandsReportOnTheRunningDaemon) {
  auto p = perDevkeys();
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  auto c = api::Client::Dial(base::Background(), socket_, 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_NO_FATAL_FAILURE(writeTwoVersions(**c, "ancien", "nouveau contenu"));

  const auto contains = [](const Output& s, const std::string& line) {
    return s.text.find(line) != std::string::npos;
  };
  const std::string date = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})";

  Output s = command({"versions"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(std::regex_search(s.text, std::regex("\n     0  " + date + "   courante      ")))
      << s.text;
  EXPECT_TRUE(std::regex_search(s.text, std::regex("\n     1  " + date + "   consultable   ")))
      << s.text;

  s = command({"version-ls", "-rang", "1"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(std::regex_search(s.text, std::regex("\n    6 octets  " + date + "   f\n")))
      << s.text;

  s = command({"comparer", "-rang", "1"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(contains(s, "  0 crees, 0 supprimes, 1 modifies  (")) << s.text;
  EXPECT_TRUE(contains(s, "  modifie   6 octets -> 15 octets         /f\n")) << s.text;

  s = command({"restaurer", "-rang", "1", "-chemin", "/f"});
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.text, "");

  s = command({"restaurer", "-rang", "1", "-chemin", "/f", "-oui"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(std::regex_search(
      s.text, std::regex("\n  \\d+ a leur place, \\d+ revenus, \\d+ recopies, \\d+ renommes,\n"
                         "  \\d+ inchanges, \\d+ dossiers recrees, 0 echecs\n")))
      << s.text;
  // The old bytes are back in place.
  EXPECT_EQ(read(**c, "f"), "ancien");

  s = command({"restaurer", "-rang", "1", "-oui", "-ramener=false"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(std::regex_search(
      s.text, std::regex("\n  volume restaure a la version [0-9a-f]{96}\\.\n"
                         "  L etat d avant est devenu la version de rang 1 : on peut y revenir\\.\n"
                         "  duree                  \\d+ ms\n\n$")))
      << s.text;
  EXPECT_EQ(p->Line(kEndLimit), "velmorfsd: volume restaure — 0 blocs ramenes de quarantaine");

  s = command({"stats"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(contains(s, "\n  VOLUME  admin-velmorfs.sock\n\n  superblocs             "))
      << s.text;
  EXPECT_TRUE(contains(s, "\n  fichiers               ")) << s.text;

  s = command({"quota"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(contains(s, "\n  VOLUME  admin-velmorfs.sock\n\n")) << s.text;

  // Every version is younger than the plan's 30 days.
  s = command({"compact-plan"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(std::regex_search(
      s.text, std::regex(R"(\n  VOLUME  admin-velmorfs.sock\n\n  AUCUNE SUPPRESSION N A EU LIEU\. )"
                         R"(Ce plan dit ce qui\n(.*\n){2}  blocs vivants          [1-9]\d* — .*\n)"
                         R"(  blocs recuperables     0 — 0 octets\n\n)"
                         R"(  versions retenues      [1-9]\d*\n  versions expirees      0\n\n)"
                         R"(  premier enregistrement )" +
                         date + R"(\n  dernier enregistrement )" + date +
                         R"(\n\n  duree du calcul        \d+ ms\n\n$)")))
      << s.text;

  stopInOrder(*p);
}

// A compaction started over the administration socket, without retention,
// on the local store: its progress read until it ends, its notices on
// standard output, its date and lock in the state folder.
TEST_F(DaemonTest, ACompactionStartedOnRequestRunsToItsEnd) {
  auto p = perDevkeys({"-compact-unsafe"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  auto start = testing::AskAdmin(admin_, api::AdminOp::CompactDemarrer, base::Bytes{0});
  ASSERT_TRUE(start.has_value()) << start.error().Text();
  ASSERT_EQ(start->Status, 0);
  EXPECT_TRUE(start->Payload.empty());

  api::CompactEtatResponse state;
  for (int i = 0; i < 300; ++i) {
    auto a = testing::AskAdmin(admin_, api::AdminOp::CompactEtat);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ASSERT_EQ(a->Status, 0);
    auto e = api::UnmarshalCompactEtatResponse(a->Payload);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    state = *e;
    if (!state.EnCours) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state.Phase, "fini") << state.Erreur;
  EXPECT_EQ(state.Declencheur, "demande");
  EXPECT_GT(state.FinSec, 0);

  EXPECT_EQ(p->Line(kEndLimit), "velmorfsd: avis compactage etat=debut declencheur=demande");
  const std::optional<std::string> end = p->Line(kEndLimit);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(std::regex_match(
      *end, std::regex(R"(velmorfsd: avis compactage etat=fin declencheur=demande )"
                       R"(liberes=\d+ versions=\d+ orphelins=\d+ attente=\d+)")))
      << *end;
  std::ifstream last(state_ + "/compactage-velmorfs.dernier");
  const std::string date((std::istreambuf_iterator<char>(last)), {});
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\n)")))
      << date;
  EXPECT_EQ(modeOf(state_ + "/compactage.verrou"), 0600u);

  // Stopped in order; the only line of the daemon's own on standard error
  // is its warning on the missing retention.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Line(kEndLimit), "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kEndLimit), 0) << p->Errors();
  const std::string errors = p->Errors();
  const std::string attention =
      "velmorfsd: ATTENTION — compactage SANS retention client. Le magasin garde la sienne.\n";
  const size_t at = errors.find(attention);
  ASSERT_NE(at, std::string::npos) << errors;
  EXPECT_EQ(errors.find("velmorfsd:", at + 1), std::string::npos) << errors;
  EXPECT_EQ(errors.find("velmorfsd:"), at) << errors;
}

// The compaction subcommands beside a daemon without retention: the
// blocks of replaced versions, old enough for the store to let them go,
// are deleted once, and a second run finds nothing more yet succeeds; the
// files read back all the while.
TEST_F(DaemonTest, TheCompactionSubcommandsOnADaemonWithoutRetention) {
  auto p = perDevkeys({"-compact-unsafe"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  auto c = api::Client::Dial(base::Background(), socket_, 5s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_NO_FATAL_FAILURE(writeTwoVersions(**c, "premier", "second contenu"));

  // Missing confirmations send nothing.
  for (const char* inner : {"compact", "compact-demarrer"}) {
    SCOPED_TRACE(inner);
    const Output s = command({inner});
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.text, "");
    EXPECT_TRUE(s.errors.starts_with(std::string("velmorfsd ") + inner +
                                     ": cette commande SUPPRIME des blocs"))
        << s.errors;
  }

  // The local store keeps a block written less than 7 days ago.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const auto& e : std::filesystem::recursive_directory_iterator(store_)) {
    if (e.is_regular_file()) std::filesystem::last_write_time(e.path(), old);
  }
  const size_t before = storeBlocks();
  const std::regex removed(R"(\n  blocs supprimes        (\d+) — )");
  std::smatch m;
  Output s = command({"compact", "-oui"});
  ASSERT_EQ(s.status, 0) << s.errors;
  ASSERT_TRUE(std::regex_search(s.text, m, removed)) << s.text;
  const size_t firstCount = std::stoul(m[1]);
  EXPECT_GT(firstCount, 0u) << s.text;
  EXPECT_TRUE(std::regex_search(s.text, std::regex(R"(\n  duree                  \d+ ms\n\n$)")))
      << s.text;
  EXPECT_EQ(storeBlocks(), before - firstCount);
  EXPECT_EQ(read(**c, "f"), "second contenu");

  s = command({"compact", "-oui"});
  ASSERT_EQ(s.status, 0) << s.errors;
  ASSERT_TRUE(std::regex_search(s.text, m, removed)) << s.text;
  EXPECT_EQ(m[1], "0") << s.text;
  EXPECT_EQ(read(**c, "f"), "second contenu");

  s = command({"compact-demarrer", "-oui"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_EQ(s.text,
            "velmorfsd compact-demarrer: lance sur admin-velmorfs.sock ; suivre par « velmorfsd "
            "compact-etat »\n");
  s = command({"compact-etat"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(std::regex_search(
      s.text,
      std::regex(R"(\n  VOLUME  admin-velmorfs.sock\n\n  en cours               (true|false)\n)"
                 R"(  phase                  [a-z]+\n  declencheur            demande\n)"
                 R"(  debut                  \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\n)")))
      << s.text;
  s = command({"compact-arreter"});
  EXPECT_EQ(s.status, 0) << s.errors;
  EXPECT_TRUE(s.text ==
                  "velmorfsd compact-arreter: compactage arrete ; ce qui etait fait reste fait\n" ||
              s.text == "velmorfsd compact-arreter: aucun compactage en cours\n")
      << s.text;
  EXPECT_EQ(read(**c, "f"), "second contenu");

  // The runs' notices come before the end.
  p->Signal(SIGTERM);
  std::optional<std::string> l;
  while ((l = p->Line(kEndLimit)) && l->starts_with("velmorfsd: avis compactage ")) {
  }
  EXPECT_EQ(l, "velmorfsd: arret");
  EXPECT_EQ(p->Wait(kEndLimit), 0) << p->Errors();
}

// Change notification through the daemon: impacket with two connections
// (the interim answer of a pending request, its completion by a change
// over the other one, its signature, CLOSE and CANCEL by MessageId or
// AsyncId), then smbclient, signing required, waiting
// on a folder with `notify` until a change made over another connection is
// reported, then stopped.
TEST_F(DaemonTest, ChangeNotificationOverSmb) {
  auto p = perDevkeys({"-smb", "127.0.0.1:0"});
  ASSERT_TRUE(p);
  waitStatusLines(*p);
  const auto [share, account] = linesSMB(*p);
  ASSERT_NE(account.port, 0);

  const std::string out = impacket("impacket_notify.py", account, share);
  expectChecksPassed(out, {"interim-answer", "notify-pending", "enum-dir-completion",
                           "within-one-second", "asynchronous", "signed-with-the-session-key",
                           "empty-buffer", "cleanup-before-close", "close-answer", "cleanup-signed",
                           "cancelled", "cancelled-by-async-id", "unknown-cancel-sends-nothing"});

  // A change made before smbclient's request is pending reaches no watch:
  // one folder more at each turn until smbclient reports one.
  auto notify = launchSmbclient(account, share, "notify veille", home_);
  ASSERT_TRUE(notify);
  std::string vu;
  for (int i = 0; i < 40 && vu.find("NOTIFY_ENUM_DIR") == std::string::npos; ++i) {
    const SmbOutput s = smbclient(account, share, fmt::format("mkdir veille\\d{}", i), home_);
    ASSERT_EQ(s.status, 0) << s.text;
    while (auto l = notify->Line(200ms)) vu += *l + "\n";
  }
  notify->Signal(SIGTERM);
  EXPECT_TRUE(notify->Wait(10s).has_value());
  vu += notify->Rest(1s) + notify->Errors();
  EXPECT_NE(vu.find("NOTIFY_ENUM_DIR"), std::string::npos) << vu;
  for (const char* error : {"NT_STATUS_", "notify returned"}) {
    EXPECT_EQ(vu.find(error), std::string::npos) << vu;
  }

  stopInOrder(*p);
}

// A subcommand waiting for its answer ends at Ctrl-C, unlike the daemon,
// which catches the signal to stop in order.
TEST_F(DaemonTest, ASubcommandEndsAtCtrlC) {
  std::filesystem::create_directories(state_);
  auto ln = base::UnixListener::Listen(admin_, 0600);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  auto q = launch({VELMORFSD_BIN, "stats"});
  ASSERT_TRUE(q);
  // Accepted, never answered.
  auto conn = (*ln)->Accept(base::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  q->Signal(SIGINT);
  EXPECT_EQ(q->Wait(kEndLimit), 128 + SIGINT);
}

// The administration of a daemon on devstore, as a user meets it: a quota
// one gets back under, statistics that count what is stored, a compaction
// that finishes what a stopped one began.
class DaemonAdministrationTest : public DaemonOnRemoteStoreTest {
 protected:
  DaemonAdministrationTest() { manager_ = true; }

  static constexpr size_t kMio = 1 << 20;

  std::unique_ptr<api::Client> client() {
    auto c = api::Client::Dial(base::Background(), socket_, 5s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Writes `taille` bytes to a new file by writes of 256 KiB, stopping at
  // the first refused; gives the bytes written. With durable, fsyncs at the
  // end.
  uint64_t write(api::Client& c, const std::string& name, size_t size, uint8_t seed, bool durable) {
    const base::Context ctx = base::Background();
    auto created = c.Create(
        ctx, {.Parent = kRoot, .Name = name, .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
    EXPECT_TRUE(created.has_value()) << created.error().Text();
    if (!created) return 0;
    auto open = c.Open(ctx, {.NodeID = created->NodeID, .AccessMode = 0, .ShareMode = 0});
    EXPECT_TRUE(open.has_value()) << open.error().Text();
    if (!open) return 0;
    uint64_t written = 0;
    base::Bytes chunk(kMio / 4);
    while (written < size) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<uint8_t>(seed + (written + i) * 7 + (written + i) / 65536);
      }
      auto n = c.Write(ctx, {.Handle = open->Handle, .Offset = written, .Data = chunk});
      if (!n) break;
      written += *n;
    }
    if (durable) {
      EXPECT_FALSE(c.Fsync(ctx, open->Handle));
    }
    (void)c.Close(ctx, open->Handle);
    return written;
  }

  // Runs a subcommand until its report holds `expected` (at most 60 s).
  Output waitReport(const std::vector<std::string>& args, const std::string& expected) {
    Output s;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      s = command(args);
      if (s.status == 0 && s.text.find(expected) != std::string::npos) return s;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "never \"" << expected << "\" in:\n" << s.text << s.errors;
    return s;
  }

  // The number after `label` in a report; -1 when absent.
  static int64_t count(const std::string& text, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + R"( +(\d+))"))) return -1;
    return std::stoll(m[1]);
  }

  // Stops the daemon, past the notices its compactions wrote.
  void stopAfterNotice(testing::ChildProcess& p) {
    p.Signal(SIGTERM);
    std::optional<std::string> l = p.Line(kLimit);
    while (l && l->starts_with("velmorfsd: avis ")) l = p.Line(kLimit);
    EXPECT_EQ(l, "velmorfsd: arret");
    EXPECT_EQ(p.Wait(kLimit), 0) << p.Errors();
  }

  // The blocks devstore holds live for the container.
  int64_t storeBlocks() const {
    int64_t n = 0;
    const std::filesystem::path folder = home_ + "/devstore/" + container_ + "/blocks";
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      if (e.is_regular_file() && e.path().filename().string().size() == 96) ++n;
    }
    return n;
  }
};

// Over its quota, an account gets back under it by deleting and compacting:
// the next writes are accepted.
class DaemonQuotaTest : public DaemonAdministrationTest {
 protected:
  DaemonQuotaTest() { limit_ = 8 * kMio; }
};

TEST_F(DaemonQuotaTest, FullDeleteCompactWriteAgain) {
  auto p = daemon({"-insecure", "-compact-unsafe"});
  ASSERT_TRUE(p);
  waitStartup(*p);
  Output s = waitReport({"quota"}, "  etat                   actif\n");
  // The account's figures reach this device, its manager.
  EXPECT_NE(s.text.find("  gestionnaire           oui\n"), std::string::npos) << s.text;
  auto c = client();
  ASSERT_TRUE(c);

  // Filled: the writes are refused short of 16 MiB; what was written is
  // published.
  const uint64_t full = write(*c, "plein", 16 * kMio, 1, true);
  EXPECT_LT(full, 16 * kMio);
  EXPECT_GE(full, 4 * kMio);
  waitReport({"stats"}, "  fichiers               1\n");
  ASSERT_FALSE(c->Unlink(base::Background(), {.Parent = kRoot, .Name = "plein"}));
  waitReport({"stats"}, "  fichiers               0\n");

  s = command({"compact", "-oui"});
  ASSERT_EQ(s.status, 0) << s.errors;
  EXPECT_GT(count(s.text, "  blocs supprimes"), 0) << s.text;
  // The set-aside line comes from a quota read that compact makes on a best
  // effort (it is left out when that read does not answer in time, as on a
  // loaded machine); its text is checked by the subcommand's own tests.
  s = waitReport({"quota", "-relire"}, "  etat                   actif\n");

  // Written again, whole and durable.
  EXPECT_EQ(write(*c, "encore", 4 * kMio, 2, true), 4 * kMio);
  (void)c->Disconnect();
  stopAfterNotice(*p);
}

// The statistics count a 50 MiB file's blocks, indirect ones included,
// within 2% of its bytes.
TEST_F(DaemonAdministrationTest, StatsCountWhatIsStored) {
  auto p = daemon({"-insecure"});
  ASSERT_TRUE(p);
  waitStartup(*p);
  auto c = client();
  ASSERT_TRUE(c);
  constexpr uint64_t kSize = 50 * kMio;
  ASSERT_EQ(write(*c, "gros", kSize, 3, true), kSize);
  const Output s = waitReport({"stats"}, "  taille utile           50.00 Mio\n");
  const int64_t content = count(s.text, "  blocs de contenu");
  const int64_t atteignables = count(s.text, "  blocs atteignables");
  const double bytes = static_cast<double>(kSize);
  std::cout << "[ stats    ] 50 MiB file: " << content << " content blocks, " << atteignables
            << " reachable blocks\n";
  EXPECT_NEAR(static_cast<double>(content) * 65536, bytes, bytes * 0.02) << s.text;
  EXPECT_NEAR(static_cast<double>(atteignables) * 65536, bytes, bytes * 0.02) << s.text;
  (void)c->Disconnect();
  stopAfterNotice(*p);
}

// A compaction stopped midway leaves the rest to the next, which reclaims
// it: the store ends with what it held less what the first plan promised.
TEST_F(DaemonAdministrationTest, ACompactionStoppedMidwayIsFinishedByTheNext) {
  auto p = daemon({"-insecure", "-compact-unsafe"});
  ASSERT_TRUE(p);
  waitStartup(*p);
  auto c = client();
  ASSERT_TRUE(c);
  // A version of 40 MiB, then one of 30 MiB without it: the first one's
  // blocks are reclaimable once the second is published.
  ASSERT_EQ(write(*c, "a", 40 * kMio, 4, true), 40 * kMio);
  waitReport({"stats"}, "  taille utile           40.00 Mio\n");
  ASSERT_FALSE(c->Unlink(base::Background(), {.Parent = kRoot, .Name = "a"}));
  ASSERT_EQ(write(*c, "b", 30 * kMio, 5, true), 30 * kMio);
  waitReport({"stats"}, "  taille utile           30.00 Mio\n");
  // Nothing pending: the plan's promise holds against the store's count.
  Output s = waitReport({"compact-plan"}, "  blocs recuperables");
  const int64_t promised = count(s.text, "  blocs recuperables");
  ASSERT_GT(promised, 640) << s.text;
  const int64_t before = storeBlocks();

  s = command({"compact-demarrer", "-oui"});
  ASSERT_EQ(s.status, 0) << s.errors;
  // Stopped once it has deleted some, before it deleted all.
  for (int i = 0; i < 600; ++i) {
    s = command({"compact-etat"});
    if (count(s.text, "  versions expirees") > 0 ||
        s.text.find("  en cours               false") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  s = command({"compact-arreter"});
  ASSERT_EQ(s.status, 0) << s.errors;
  EXPECT_EQ(s.text,
            "velmorfsd compact-arreter: compactage arrete ; ce qui etait fait reste fait\n");
  s = command({"compact-etat"});
  const int64_t firstCount = count(s.text, "  versions expirees");
  EXPECT_GT(firstCount, 0) << s.text;
  EXPECT_LT(firstCount, promised) << s.text;

  // The next plan walks what is left; the next run reclaims it all.
  s = command({"compact-plan"});
  ASSERT_EQ(s.status, 0) << s.errors;
  EXPECT_GT(count(s.text, "  blocs recuperables"), 0) << s.text;
  s = command({"compact", "-oui"});
  ASSERT_EQ(s.status, 0) << s.errors;
  s = command({"compact-plan"});
  ASSERT_EQ(s.status, 0) << s.errors;
  EXPECT_EQ(count(s.text, "  blocs recuperables"), 0) << s.text;
  EXPECT_EQ(storeBlocks(), before - promised);
  (void)c->Disconnect();
  stopAfterNotice(*p);
}

}  // namespace
}  // namespace velmorfs::e2e
