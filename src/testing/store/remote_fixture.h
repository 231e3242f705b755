#pragma once

// For the remote store's tests: a devstore with one container and two
// registered devices, clients of either device, authorisers that the store
// must refuse, and the server's control path (planned faults, request
// counts).

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "authz/authz.h"
#include "base/clock.h"
#include "crypto/mldsa65.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"
#include "store/http2.h"
#include "store/remote.h"
#include "testing/devstore.h"

namespace velmorfs::store {

// What a test's store allows: devstore's lease cap per holder and the
// account's quota in bytes (0: none).
struct RemoteSettings {
  int LeasesPerHolder = 64;
  uint64_t Quota = 0;
};

class RemoteEnv {
 public:
  // The process's one devstore over cleartext (or over TLS), started by the
  // first test that asks and wiped for every later one, so each test starts
  // on an empty container with no lease, wake-up stream, planned fault,
  // count or quota field left by another, under its own settings. Starting
  // Node cost more than most of these tests. A server a test stopped is
  // started again.
  static RemoteEnv* Shared(bool tls = false, const RemoteSettings& settings = {}) {
    std::unique_ptr<RemoteEnv>& env = sharedServers()[tls ? 1 : 0];
    if (env && env->stopped_) env.reset();
    if (!env) env = Start(tls);
    if (!env) return nullptr;
    const nlohmann::json body = {{"baux_max", settings.LeasesPerHolder},
                                 {"limite", settings.Quota}};
    auto r = env->control("POST", "/control/wipe", body.dump());
    EXPECT_TRUE(r) << r.error().Text();
    if (!r || r->Head.Status != 204) return nullptr;
    return env.get();
  }

  // A server of its own; extra: more devstore flags.
  static std::unique_ptr<RemoteEnv> Start(bool tls = false, std::vector<std::string> extra = {}) {
    auto env = std::unique_ptr<RemoteEnv>(new RemoteEnv());
    static std::atomic<int> serial{0};
    env->dir_ = std::filesystem::temp_directory_path() /
                ("remote-store-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::remove_all(env->dir_);
    std::filesystem::create_directories(env->dir_ / "data");
    env->container_ = randomBytes(32);
    env->capKey_ = randomBytes(32);
    std::vector<testing::DevstoreDevice> devices;
    for (int i = 0; i < 2; ++i) {
      auto key = crypto::MLDSA65PrivateKey::FromSeed(randomBytes(32));
      EXPECT_TRUE(key);
      env->keys_.push_back(std::move(*key));
      env->pseudonyms_.push_back(randomBytes(32));
      devices.push_back(
          {env->pseudonyms_.back(),
           base::Bytes(env->keys_.back().PublicKey().begin(), env->keys_.back().PublicKey().end()),
           i == 0});
    }
    const std::string accounts = (env->dir_ / "accounts.json").string();
    EXPECT_FALSE(testing::WriteDevstoreAccount(accounts, env->container_, kGeneration, env->capKey_,
                                               devices));
    testing::DevstoreOptions d{(env->dir_ / "data").string(), accounts, "", "", true, extra};
    if (tls) {
      auto certs = testing::MakeTestCertificates(env->dir_.string());
      EXPECT_TRUE(certs) << certs.error().Text();
      if (!certs) return nullptr;
      env->certs_ = *certs;
      d.Cert = certs->CertFile;
      d.Key = certs->KeyFile;
    }
    auto server = testing::Devstore::Start(d);
    EXPECT_TRUE(server) << server.error().Text();
    if (!server) return nullptr;
    env->server_ = std::move(*server);
    TransportOptions t;
    t.Cleartext = !tls;
    if (tls) t.TLS = TLSConfig{env->certs_->CAFile};
    t.Timeout = std::chrono::seconds(30);
    env->control_ = std::make_unique<Transport>(t);
    return env;
  }

  ~RemoteEnv() {
    control_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  static constexpr uint64_t kGeneration = 3;

  const std::string& URL() const { return server_->URL(); }
  base::ByteView Container() const { return container_; }
  base::ByteView Pseudonym(int device) const { return pseudonyms_[device]; }
  std::optional<TLSConfig> TLS() const {
    if (!certs_) return std::nullopt;
    return TLSConfig{certs_->CAFile};
  }
  std::string Dir() const { return dir_.string(); }

  // An authoriser of a device, as that device's daemon builds it.
  authz::Authorizer& Auth(int device = 0) { return makeAuth(device, device, container_, nullptr); }
  // What the store must refuse: another device's signing key, another
  // container, another time.
  authz::Authorizer& AuthWithKeyOf(int device, int keyOf) {
    return makeAuth(device, keyOf, container_, nullptr);
  }
  authz::Authorizer& AuthFor(base::ByteView container) {
    return makeAuth(0, 0, container, nullptr);
  }
  authz::Authorizer& AuthAt(base::Clock& clock) { return makeAuth(0, 0, container_, &clock); }

 private:
  authz::Authorizer& makeAuth(int device, int keyOf, base::ByteView container, base::Clock* clock) {
    auto key = crypto::MLDSA65PrivateKey::Decode(keys_[keyOf].Encode().View());
    auto a = authz::Authorizer::New(&crypto::DefaultSuite(), capKey_, pseudonyms_[device], &random_,
                                    std::move(*key), container, kGeneration, clock);
    EXPECT_TRUE(a);
    auths_.push_back(std::move(*a));
    return *auths_.back();
  }

 public:
  std::unique_ptr<Remote> Client(authz::Authorizer& auth,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    auto r = NewRemote(URL(), &auth, auth.Pseudonym(), timeout, TLS(), !certs_.has_value());
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  std::unique_ptr<Remote> Client(int device = 0) { return Client(Auth(device)); }

  // Plans one fault for the next matching request.
  void Fault(const nlohmann::json& fault) {
    auto r = control("POST", "/control/faults", fault.dump());
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Head.Status, 204);
  }
  // Requests received, by "<METHOD> <route>".
  int Count(const std::string& key) {
    auto r = control("GET", "/control/counts", "");
    EXPECT_TRUE(r);
    if (!r) return -1;
    const auto j = nlohmann::json::parse(r->Body);
    return j.contains(key) ? j[key].get<int>() : 0;
  }
  // The last request of "<METHOD> <route>": its path and body.
  nlohmann::json Last(const std::string& key) {
    auto r = control("GET", "/control/last", "");
    EXPECT_TRUE(r);
    if (!r) return {};
    const auto j = nlohmann::json::parse(r->Body);
    return j.contains(key) ? j[key] : nlohmann::json();
  }
  // Quota answer fields given over the counted ones.
  void QuotaFields(const nlohmann::json& fields) {
    auto r = control("POST", "/control/quota", fields.dump());
    ASSERT_TRUE(r) << r.error().Text();
  }
  void Reset() {
    auto r = control("POST", "/control/reset", "");
    ASSERT_TRUE(r) << r.error().Text();
  }

  void StopServer() {
    server_->Stop();
    stopped_ = true;
  }

 private:
  RemoteEnv() = default;

  friend class SharedServersStop;

  // The shared servers live until the tests have run (SharedServersStop),
  // not until exit. Their transports' threads would otherwise end after
  // OpenSSL's own clean-up at exit (registered after this array by the
  // first transport, so run before its destruction), which leaves each
  // such thread's OpenSSL state behind: LeakSanitizer reports it when no
  // test ran OpenSSL before the first shared server started.
  static std::array<std::unique_ptr<RemoteEnv>, 2>& sharedServers() {
    static std::array<std::unique_ptr<RemoteEnv>, 2> servers;
    return servers;
  }

  static base::Bytes randomBytes(size_t n) {
    base::Bytes b(n);
    crypto::sysrand::Source().Key(b);
    return b;
  }

  base::Result<HTTPResponse> control(std::string_view method, const std::string& path,
                                     const std::string& body) {
    HTTPRequest req;
    req.Method = method;
    req.URL = URL() + path;
    if (method == "POST") req.Body = base::AsBytes(body);
    return control_->Do(base::Background(), req);
  }

  std::filesystem::path dir_;
  base::Bytes container_, capKey_;
  std::vector<crypto::MLDSA65PrivateKey> keys_;
  std::vector<base::Bytes> pseudonyms_;
  std::optional<testing::TestCertificates> certs_;
  std::unique_ptr<testing::Devstore> server_;
  std::unique_ptr<Transport> control_;
  bool stopped_ = false;
  crypto::sysrand::Source random_;
  std::vector<std::unique_ptr<authz::Authorizer>> auths_;
};

// Stops the shared servers once every test has run.
class SharedServersStop : public ::testing::Environment {
 public:
  void TearDown() override {
    for (std::unique_ptr<RemoteEnv>& env : RemoteEnv::sharedServers()) env.reset();
  }
};
inline ::testing::Environment* const kSharedServersStop =
    ::testing::AddGlobalTestEnvironment(new SharedServersStop);

}  // namespace velmorfs::store
