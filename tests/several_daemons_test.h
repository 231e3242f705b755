#pragma once

// Several daemons on one container: devstore over cleartext HTTP/2 and one
// daemon per device (two here), each started through the development key
// application with its own -device and HOME (so its own key socket, state
// folder and Adapter API socket), driven through the Adapter API test
// client.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/bytes.h"
#include "base/context.h"
#include "store/http2.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/devstore.h"
#include "testing/testdata.h"

namespace velmorfs::e2e {

// Generous limits for a loaded machine under the sanitizers: a start on the
// remote store makes many requests, each swap on a connection of its own.
constexpr testing::Millis kLimit = std::chrono::seconds(60);
// From one device's fsync to another's listing: a publication at the next
// pause of the writer (1 s to 2 s), a wake-up, a reload; a few seconds. The
// limit is generous for a loaded machine; what tells a wake-up from the
// poll is that the listing comes before the reader's first poll, 60 s after
// its mount.
constexpr auto kPropagation = std::chrono::seconds(20);
constexpr auto kFirstPoll = std::chrono::seconds(60);
constexpr uint64_t kRoot = 3;

// One device: its daemon and its Adapter API client.
struct device {
  std::string id;    // 64 hexadecimal characters
  std::string home;  // its own HOME, so its own ~/.velmor
  std::unique_ptr<testing::ChildProcess> daemon;
  std::unique_ptr<api::Client> client;
  std::chrono::steady_clock::time_point mounted;  // before its mount, so its first poll is later
  std::vector<std::string> smb;                   // share, account, port, password (with -smb)
};

class SeveralDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vdev-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* id : {"a1", "b2"}) {
      auto d = std::make_unique<device>();
      for (int i = 0; i < 32; ++i) d->id += id;
      d->home = root_ + "/" + id;
      std::filesystem::create_directories(d->home);
      devices_.push_back(std::move(d));
    }
    // One key file for the container; one account that knows every device.
    auto init = run({DEVKEYS_BIN, "init", "-keyfile", keyFile()}, root_);
    ASSERT_TRUE(init);
    std::optional<std::string> c = init->Line(kLimit);
    ASSERT_EQ(init->Wait(kLimit), 0) << init->Errors();
    ASSERT_TRUE(c && c->size() == 64);
    container_ = *c;
    std::vector<std::string> argv = {DEVKEYS_BIN, "magasin", "-keyfile",
                                     keyFile(),   "-sortie", root_ + "/comptes.json"};
    for (const auto& d : devices_) argv.insert(argv.end(), {"-device", d->id});
    auto accounts = run(argv, root_);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->Wait(kLimit), 0) << accounts->Errors();
    std::filesystem::create_directories(root_ + "/devstore");
    auto s = testing::Devstore::Start(
        {root_ + "/devstore", root_ + "/comptes.json", "", "", devstoreFaults_, {}});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    devstore_ = std::move(*s);
    if (devstoreFaults_) {
      store::TransportOptions t;
      t.Cleartext = true;
      control_ = std::make_unique<store::Transport>(t);
    }
  }

  void TearDown() override {
    for (auto& d : devices_) {
      if (d->client) (void)d->client->Disconnect();
      if (d->daemon) stop(*d);
    }
    devstore_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string keyFile() const { return root_ + "/cles"; }

  // A request on devstore's control path (with devstoreFaults_); gives the
  // answer's status, 0 when none came.
  int control(std::string_view method, const std::string& path, const std::string& body = "") {
    store::HTTPRequest req;
    req.Method = method;
    req.URL = devstore_->URL() + path;
    if (method == "POST") req.Body = base::AsBytes(body);
    auto r = control_->Do(ctx_, req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->Head.Status : 0;
  }

  // Plans `count` faults of devstore (with devstoreFaults_): requests of
  // `method` on paths starting with `path` answered with `status`. One
  // request plans them all, so that they hold from one instant however slow
  // the machine is.
  void planFaults(std::string_view method, std::string_view path, int status, int count) {
    const std::string fault =
        fmt::format(R"({{"method": "{}", "path": "{}", "status": {}, "count": {}}})", method, path,
                    status, count);
    ASSERT_EQ(control("POST", "/control/faults", fault), 204);
  }

  // Requests devstore received (with devstoreFaults_) of `key`, "<METHOD>
  // <route>"; -1 when the counts could not be read.
  int requestsOf(const std::string& key) {
    store::HTTPRequest req;
    req.Method = "GET";
    req.URL = devstore_->URL() + "/control/counts";
    auto r = control_->Do(ctx_, req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r || r->Head.Status != 200) return -1;
    const auto counts = nlohmann::json::parse(base::AsText(r->Body), nullptr, false);
    if (!counts.is_object()) return -1;
    return counts.contains(key) ? counts[key].get<int>() : 0;
  }

  // Kills device i's daemon outright (not the key application that runs
  // it). Its sockets stay behind in the state folder: the next start
  // replaces them, as a restart after a crash must.
  void kill(size_t i) {
    device& d = *devices_.at(i);
    if (d.client) {
      (void)d.client->Disconnect();
      d.client.reset();
    }
    constexpr std::string_view kLaunched = "devkeys: demon lance (pid ";
    const std::string errors = d.daemon->Errors();
    const size_t at = errors.find(kLaunched);
    ASSERT_NE(at, std::string::npos) << errors;
    const pid_t pid = static_cast<pid_t>(std::stol(errors.substr(at + kLaunched.size())));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(d.daemon->Wait(kLimit), 128 + SIGKILL) << d.daemon->Errors();
    d.daemon.reset();
    for (const char* name : {"velmorfs.sock", "admin-velmorfs.sock"}) {
      EXPECT_TRUE(std::filesystem::exists(d.home + "/.velmor/" + name)) << name;
    }
  }

  std::unique_ptr<testing::ChildProcess> run(const std::vector<std::string>& argv,
                                             const std::string& home) {
    const std::string errors = home + "/stderr-" + std::to_string(++runs_);
    auto p = testing::ChildProcess::Start(argv, {{"HOME", home}}, errors);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Starts device i's daemon and connects to its Adapter API. The first one
  // formats the container. With smb, the daemon also serves SMB on a free
  // port, whose share, account, port and password land in d.smb.
  void start(size_t i, bool smb = false) {
    device& d = *devices_.at(i);
    std::vector<std::string> argv = {
        DEVKEYS_BIN,   "run",        "-keyfile", keyFile(), "-store-url", devstore_->URL(), "--",
        VELMORFSD_BIN, "-container", container_, "-device", d.id,         "-insecure"};
    if (smb) argv.insert(argv.end(), {"-smb", "127.0.0.1:0"});
    d.daemon = run(argv, d.home);
    ASSERT_TRUE(d.daemon);
    d.mounted = std::chrono::steady_clock::now();
    const std::string socket = d.home + "/.velmor/velmorfs.sock";
    ASSERT_EQ(d.daemon->Line(kLimit), "velmorfsd: volume monte, generation 1")
        << d.daemon->Errors();
    ASSERT_EQ(d.daemon->Line(kLimit), "velmorfsd: adapter API sur " + socket) << d.daemon->Errors();
    ASSERT_EQ(d.daemon->Line(kLimit),
              "velmorfsd: administration sur " + d.home + "/.velmor/admin-velmorfs.sock")
        << d.daemon->Errors();
    if (smb) {
      for (const char* prefix :
           {"velmorfsd: smb-partage ", "velmorfsd: smb-compte ", "velmorfsd: smb-port ",
            "velmorfsd: smb-secret ", "velmorfsd: monter avec", "  mount_smbfs "}) {
        const std::optional<std::string> l = d.daemon->Line(kLimit);
        ASSERT_TRUE(l && l->starts_with(prefix)) << prefix << d.daemon->Errors();
        d.smb.push_back(l->substr(std::string_view(prefix).size()));
      }
    }
    auto c = api::Client::Dial(ctx_, socket, std::chrono::seconds(5));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    d.client = std::move(*c);
  }

  void stop(device& d) {
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Line(kLimit), "velmorfsd: arret");
    EXPECT_EQ(d.daemon->Wait(kLimit), 0) << d.daemon->Errors();
    d.daemon.reset();
  }

  // Disconnects from every daemon and stops it; the next line after the
  // status lines must be the stop's (no notice in between).
  void stopAll() {
    for (auto& d : devices_) {
      (void)d->client->Disconnect();
      d->client.reset();
      stop(*d);
    }
  }

  // Creates, writes and fsyncs a file on device i; gives its NodeID.
  uint64_t writeFile(size_t i, const std::string& name, const base::Bytes& content) {
    api::Client& c = *devices_.at(i)->client;
    auto made = c.Create(
        ctx_, {.Parent = kRoot, .Name = name, .Mode = 0644, .AccessMode = 0, .ShareMode = 0});
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (!made) return 0;
    auto open = c.Open(ctx_, {.NodeID = made->NodeID, .AccessMode = 0, .ShareMode = 0});
    EXPECT_TRUE(open.has_value()) << open.error().Text();
    if (!open) return 0;
    auto written = c.Write(ctx_, {.Handle = open->Handle, .Offset = 0, .Data = content});
    EXPECT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_FALSE(c.Fsync(ctx_, open->Handle));
    EXPECT_FALSE(c.Close(ctx_, open->Handle));
    return made->NodeID;
  }

  // Waits until device i finds the file at its full size, then reads it
  // whole; gives how long that took, or nothing when it never came. The
  // writer may publish the file between its creation and its write (a
  // pause of half a second there is enough on a loaded machine): the
  // reader then meets it empty first, and its bytes come with the next
  // publication. With beforePoll, it must come before the device's first
  // poll: then only wake-ups brought it.
  std::optional<std::chrono::steady_clock::duration> awaitFile(size_t i, const std::string& name,
                                                               uint64_t nodeID,
                                                               const base::Bytes& content,
                                                               bool beforePoll) {
    api::Client& c = *devices_.at(i)->client;
    const auto poll = devices_.at(i)->mounted + kFirstPoll;
    const auto start = std::chrono::steady_clock::now();
    std::optional<api::Attrs> found;
    std::optional<uint64_t> seenSize;
    while (std::chrono::steady_clock::now() - start < kPropagation) {
      auto l = c.Lookup(ctx_, kRoot, name);
      if (l && l->RealSize == content.size()) {
        found = *l;
        break;
      }
      if (l) seenSize = l->RealSize;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!found) {
      if (seenSize) {
        ADD_FAILURE() << name << " seen at " << *seenSize << " bytes, never at " << content.size();
      }
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto took = now - start;
    if (beforePoll) {
      EXPECT_LT(now, poll) << "found only after the device's first poll could bring it";
    }
    EXPECT_EQ(found->NodeID, nodeID);
    auto open = c.Open(ctx_, {.NodeID = nodeID, .AccessMode = 0, .ShareMode = 0});
    EXPECT_TRUE(open.has_value()) << open.error().Text();
    if (!open) return took;
    auto read = c.Read(ctx_, {.Handle = open->Handle, .Offset = 0, .Length = 1 << 20});
    EXPECT_TRUE(read.has_value()) << read.error().Text();
    if (read) {
      EXPECT_TRUE(*read == content);
    }
    EXPECT_FALSE(c.Close(ctx_, open->Handle));
    return took;
  }

  const base::Context ctx_ = base::Background();
  bool devstoreFaults_ = false;  // set by a fixture's constructor
  std::unique_ptr<store::Transport> control_;
  std::string root_;
  std::string container_;
  std::unique_ptr<testing::Devstore> devstore_;
  std::vector<std::unique_ptr<device>> devices_;
  int runs_ = 0;
};

}  // namespace velmorfs::e2e
