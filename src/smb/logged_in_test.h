#pragma once

// A connection to a listener over loopback TCP, logged in with the NTLMv2
// example's AUTHENTICATE and its tree connected; the random source that
// lets that example log in on every connection; a fixture serving the
// example's account and share on a loopback port.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "base/endian.h"
#include "base/tcp_socket.h"
#include "crypto/suite.h"
#include "smb/example_client.h"
#include "smb/frame.h"
#include "smb/listener.h"
#include "smb/ntlm/utf16.h"

namespace velmorfs::smb::example {

// Every draw gives the example's server challenge again, so that its
// AUTHENTICATE logs in on every connection.
class ChallengeRandom final : public crypto::Random {
 public:
  void Key(std::span<uint8_t> b) override { fill(b); }
  void Nonce(std::span<uint8_t> b) override { fill(b); }
  void Padding(std::span<uint8_t> b) override { fill(b); }

 private:
  static void fill(std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = kServerChallenge[i % 8];
  }
};

// Negotiates, logs in as the example's user and connects `share`; message
// ids 0 to 3. Null (and a test failure) when any step fails.
inline std::unique_ptr<base::TcpConn> ConnectLoggedIn(uint16_t port, std::string_view share) {
  auto c = base::DialTcp(base::Background(), {"127.0.0.1", port});
  EXPECT_TRUE(c);
  if (!c) return nullptr;
  const std::vector<Request> steps = {
      {kNegotiate, NegotiateBody({0x0210}), 0},
      {kSessionSetup, SessionSetupBody(InitialToken()), 1},
      {kSessionSetup, SessionSetupBody(ResponseToken(Authenticate())), 2},
      {kTreeConnect, TreeConnectBody(ntlm::versUTF16(share)), 3},
  };
  for (const Request& r : steps) {
    EXPECT_FALSE(EcrireMessage(base::Background(), **c, Member(r)));
    auto a = LireMessage(base::Background(), **c);
    EXPECT_TRUE(a);
    if (!a) return nullptr;
    const uint32_t s = LE::U32(*a, 8);
    EXPECT_TRUE(s == kSuccess || s == kMoreProcessingRequired) << std::hex << s;
    if (s != kSuccess && s != kMoreProcessingRequired) return nullptr;
  }
  return std::move(*c);
}

// A server configuration for the example's user (its password "Password")
// and the share "partage" of the server "Server", drawing from `random`,
// serving `service` (null: none) on `clock` (null: the system clock).
inline Config ExampleConfig(crypto::Random* random, Handler* service, base::Clock* clock) {
  Config cfg;
  cfg.NomPartage = "partage";
  cfg.NomServeur = "Server";
  cfg.Utilisateur = "user";
  cfg.Secret = base::Secret(base::AsBytes("Password"));
  cfg.Alea = random;
  cfg.Service = service;
  cfg.ClockSource = clock;
  return cfg;
}

// A listener on a loopback port serving the example's user and the share
// "partage"; closed (its serving checked) at the end of the test.
class ListenerFixture : public ::testing::Test {
 protected:
  // Starts the listener with `service` and `clock` (either may be null);
  // check ln_ after it.
  void startListener(Handler* service, base::Clock* clock) {
    srv_ = std::move(*NouveauServeur(ExampleConfig(&random_, service, clock)));
    auto l = Ecouter("127.0.0.1:0", *srv_);
    ASSERT_TRUE(l);
    ln_ = std::move(*l);
    serving_ = std::async(std::launch::async, [this] { return ln_->Servir(base::Background()); });
  }
  void TearDown() override {
    if (!ln_) return;
    ln_->Fermer();
    EXPECT_FALSE(serving_.get());
  }

  // A logged-in connection with its tree connected; null on failure.
  std::unique_ptr<base::TcpConn> connect() { return ConnectLoggedIn(ln_->Port(), "partage"); }

  ChallengeRandom random_;
  std::unique_ptr<Serveur> srv_;
  std::unique_ptr<Ecouteur> ln_;
  std::future<base::Error> serving_;
};

}  // namespace velmorfs::smb::example
