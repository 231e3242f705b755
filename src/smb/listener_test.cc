/*
 * Tests the SMB listener from address checks up to real clients. Plain tests cover what Ecouter
 * and NouveauServeur refuse; the fixture runs Servir in a std::async task, and its tests send
 * hand-built frames through EcrireMessage and LireMessage or run outside clients as child
 * processes. Outcomes come back through the sockets, the child's output and status, and the future
 * holding Servir's result. The server must exist before its listener, and the listener must be
 * cancelled or closed before that future is waited on.
 */
#include "smb/listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "base/endian.h"
#include "crypto/sysrand/sysrand.h"
#include "smb/errors.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using LE = base::LittleEndian;

TEST(Ecouter, RefusesAnythingButALoopbackLiteral) {
  // The configuration keeps only a pointer to this source, so it is declared before the server and
  // outlives it.
  crypto::sysrand::Source random;
  Config cfg;
  cfg.NomPartage = "p";
  cfg.Utilisateur = "u";
  cfg.Secret = base::Secret(base::AsBytes("s"));
  cfg.Alea = &random;
  auto srv = NouveauServeur(std::move(cfg));
  ASSERT_TRUE(srv);
  for (const char* a : {"localhost:445", "0.0.0.0:445", "192.168.1.2:445", ":445"}) {
    SCOPED_TRACE(a);
    auto l = Ecouter(a, **srv);
    ASSERT_FALSE(l);
    EXPECT_TRUE(base::Is(l.error(), base::ErrNotLoopback));
    EXPECT_NE(l.error().Text().find("refusee — boucle locale exclusivement"), std::string::npos);
  }
  // A missing port is a parse error, distinct from the loopback refusal; rfind with position 0
  // tests that the text starts with the prefix.
  auto noPort = Ecouter("127.0.0.1", **srv);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Text().rfind("smb: adresse illisible: ", 0), 0u)
      << noPort.error().Text();
  // Port 0 lets the system pick a free port, and Port() must report the one picked, since the
  // fixture dials it.
  for (const char* a : {"127.0.0.1:0", "[::1]:0"}) {
    auto l = Ecouter(a, **srv);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_NE((*l)->Port(), 0);
  }
}

TEST(NouveauServeur, ChecksInOrder) {
  crypto::sysrand::Source random;
  struct Case {
    const char* name;
    std::string share, user, secret;
    crypto::Random* random;
    const base::Error* want;
  };
  // The first row lacks both share and account yet expects ErrEmptyShare, which pins the share
  // check ahead of the account check.
  const Case cases[] = {
      {"no share, no account", "", "", "", &random, &ErrEmptyShare},
      {"no account", "p", "", "s", &random, &ErrAccountSecret},
      {"no password", "p", "u", "", &random, &ErrAccountSecret},
      {"no random source", "p", "u", "s", nullptr, &ErrRandomAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.NomPartage = c.share;
    cfg.Utilisateur = c.user;
    cfg.Secret = base::Secret(base::AsBytes(c.secret));
    cfg.Alea = c.random;
    auto got = NouveauServeur(std::move(cfg));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want));
  }
}

// A server on a free loopback port, serving in a thread of its own.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    // Mixed case on purpose: the smbclient test connects to PARTAGE and partage, so share names
    // must match without regard to case.
    cfg.NomPartage = "Partage";
    cfg.NomServeur = "VELMOR";
    cfg.Utilisateur = "velmor-test";
    cfg.Secret = base::Secret(base::AsBytes(password_));
    cfg.Alea = &random_;
    auto srv = NouveauServeur(std::move(cfg));
    ASSERT_TRUE(srv);
    srv_ = std::move(*srv);
    auto l = Ecouter("127.0.0.1:0", *srv_);
    ASSERT_TRUE(l);
    ln_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // launch::async forces a thread at once; a deferred task would not start serving until get().
    // The context is copied into the task because the local binding ends with SetUp.
    serving_ = std::async(std::launch::async, [this, c = ctx] { return ln_->Servir(c); });
  }
  void TearDown() override {
    // Cancelling comes first, or get() would wait on a Servir that is still running. GoogleTest
    // calls TearDown even after SetUp fails, hence both guards; valid() is also false when a test
    // has already taken the result.
    if (cancel_) cancel_();
    if (serving_.valid()) {
      EXPECT_FALSE(serving_.get());
    }
  }

  std::unique_ptr<base::TcpConn> dial() {
    auto c = base::DialTcp(base::Background(), {"127.0.0.1", ln_->Port()});
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  // Runs smbclient against the server; returns its output and status.
  std::pair<std::string, int> smbclient(const std::string& share, const std::string& password,
                                        const std::string& commands) {
    const testing::TempDir dir("velmorfs-smb");
    const std::string auth = dir.Join("auth");
    {
      // The inner scope closes the stream, so the credentials are on disk before smbclient reads
      // them.
      std::ofstream f(auth);
      f << "username = velmor-test\npassword = " << password << "\ndomain = VELMOR\n";
    }
    ::chmod(auth.c_str(), 0600);
    // The commands sit between single quotes in a shell line, so they must not contain one.
    // Merging stderr into stdout lets the tests search for NT_STATUS names wherever smbclient
    // prints them.
    const std::string cmd =
        "smbclient -s /dev/null --use-kerberos=off -m SMB2_10 --client-protection=sign -A " + auth +
        " -p " + std::to_string(ln_->Port()) + " //127.0.0.1/" + share + " -c '" + commands +
        "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is a wait status, not an exit code: exit 1 reads as 256 on Linux, so callers just
    // compare it with 0.
    const int status = ::pclose(p);
    return {out, status};
  }

  const std::string password_ = "0123456789abcdef0123456789abcdef";
  // Members are destroyed in reverse order: serving_, whose destructor waits for the async task,
  // goes before the listener, the server and the random source that the task uses.
  crypto::sysrand::Source random_;
  std::unique_ptr<Serveur> srv_;
  std::unique_ptr<Ecouteur> ln_;
  base::CancelFunc cancel_;
  std::future<base::Error> serving_;
};

Bytes echoRequest(uint64_t id) {
  // 64 bytes of SMB2 header plus the 4-byte ECHO body; fields not set below stay zero.
  Bytes b(68, 0);
  b[0] = 0xFE, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  LE::PutU16(b, 4, 64);
  LE::PutU16(b, 12, kEcho);
  LE::PutU64(b, 24, id);
  LE::PutU16(b, 64, 4);
  return b;
}

TEST_F(ListenerTest, EchoOverTcpAndEmptyFramesSkipped) {
  auto c = dial();
  ASSERT_TRUE(c);
  // Four zero bytes are a frame of length 0. The server must pass over it and still answer the
  // echo behind it.
  ASSERT_FALSE(c->WriteAll(base::Background(), Bytes{0, 0, 0, 0}));
  ASSERT_FALSE(EcrireMessage(base::Background(), *c, echoRequest(9)));
  auto answer = LireMessage(base::Background(), *c);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->size(), 68u);
  EXPECT_EQ(LE::U64(*answer, 24), 9u);
  EXPECT_EQ(LE::U32(*answer, 8), kSuccess);
}

TEST_F(ListenerTest, MalformedMessageEndsOnlyThatConnection) {
  auto bad = dial();
  auto good = dial();
  ASSERT_TRUE(bad && good);
  Bytes b = echoRequest(1);
  // The header must declare 64 bytes, so 65 is malformed. The server closes without answering,
  // which the client reads as EOF, while the other connection, already open, keeps working.
  LE::PutU16(b, 4, 65);
  ASSERT_FALSE(EcrireMessage(base::Background(), *bad, b));
  auto end = LireMessage(base::Background(), *bad);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
  ASSERT_FALSE(EcrireMessage(base::Background(), *good, echoRequest(2)));
  EXPECT_TRUE(LireMessage(base::Background(), *good));
}

TEST_F(ListenerTest, ConnectionIdentifiersIncreaseByOne) {
  auto a = dial();
  // Waiting for the answer proves the server has taken this connection before the next is dialled;
  // otherwise the session list could miss one.
  ASSERT_FALSE(EcrireMessage(base::Background(), *a, echoRequest(1)));
  ASSERT_TRUE(LireMessage(base::Background(), *a));
  auto b = dial();
  ASSERT_FALSE(EcrireMessage(base::Background(), *b, echoRequest(1)));
  ASSERT_TRUE(LireMessage(base::Background(), *b));
  auto sessions = ln_->sessionsVivantes();
  ASSERT_EQ(sessions.size(), 2u);
  std::vector<uint64_t> ids = {sessions[0]->connexion(), sessions[1]->connexion()};
  // Sorted so that the check does not depend on the order in which sessions are listed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids[1], ids[0] + 1);
}

TEST_F(ListenerTest, FermerClosesConnectionsOnceAndServirReturnsCleanly) {
  auto c = dial();
  ASSERT_FALSE(EcrireMessage(base::Background(), *c, echoRequest(1)));
  ASSERT_TRUE(LireMessage(base::Background(), *c));
  ln_->Fermer();
  // The second call checks that closing again does no harm.
  ln_->Fermer();
  EXPECT_TRUE(base::Is(LireMessage(base::Background(), *c).error(), base::ErrEOF));
  EXPECT_TRUE(ln_->sessionsVivantes().empty());
  // get() empties the future, so TearDown finds it invalid and does not wait again.
  EXPECT_FALSE(serving_.get());
}

TEST_F(ListenerTest, SmbclientEchoLogoffAndRefusals) {
  {
    auto [out, status] = smbclient("PARTAGE", password_, "echo 3 hi; logoff");
    EXPECT_EQ(status, 0) << out;
  }
  {
    std::string many;
    // Each SMB2 request spends credits, so a run this long succeeds only if the answers keep
    // granting new ones.
    for (int i = 0; i < 1200; ++i) many += "echo 1 x;";
    auto [out, status] = smbclient("partage", password_, many);
    EXPECT_EQ(status, 0) << out.substr(0, 2000);
  }
  {
    auto [out, status] = smbclient("partage", "mauvais", "echo 1 x");
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << out;
  }
  {
    // The password is right here, so login passes and the refusal comes from the tree connect.
    auto [out, status] = smbclient("autre", password_, "echo 1 x");
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("NT_STATUS_BAD_NETWORK_NAME"), std::string::npos) << out;
  }
}

// impacket as the client: its SMB1 NEGOTIATE answered in SMB2, an ECHO
// whose signature the script recomputes with its own session key, an
// altered signature refused, LOGOFF signed with the session's key.
TEST_F(ListenerTest, ImpacketSignedExchanges) {
  const std::string cmd = "/usr/bin/python3 " + testdata::Path("smb/impacket_smb.py") + " " +
                          std::to_string(ln_->Port()) + " velmor-test " + password_ +
                          " Partage 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  for (const char* check : {"smb1-negotiate-answered-in-smb2", "login", "echo-status",
                            "echo-signature", "altered-signature-refused", "echo-after-refusal",
                            "logoff-status", "logoff-signed-with-the-session-key"}) {
    // The trailing newline makes the whole check name match, not just the beginning of a longer
    // one.
    EXPECT_NE(out.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n"
                                                                              << out;
  }
}

}  // namespace
}  // namespace velmorfs::smb
