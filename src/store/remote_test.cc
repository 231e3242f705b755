// The remote client against devstore: transport, authorisation, the status
// table and single blocks.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "block/block.h"
#include "store/errors.h"
#include "testing/outcome.h"
#include "testing/store/mem_store.h"
#include "testing/store/remote_fixture.h"

extern char** environ;

namespace velmorfs::store {
namespace {

using std::chrono::milliseconds;
using velmorfs::testing::ErrorOf;
using velmorfs::testing::ErrorText;
using velmorfs::testing::MakeBlock;

constexpr size_t kSealed = block::kSealedSize;

class RemoteTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    env_ = RemoteEnv::Shared(GetParam());
    ASSERT_NE(env_, nullptr);
    st_ = env_->Client();
  }

  base::Result<Bytes> get(Remote& st, ByteView addr) {
    Bytes buf(kSealed);
    auto n = st.Get(ctx_, addr, buf);
    if (!n) return base::Fail(n.error());
    return buf;
  }

  const base::Context ctx_ = base::Background();
  RemoteEnv* env_ = nullptr;
  std::unique_ptr<Remote> st_;
};

TEST_P(RemoteTest, PutGetDeleteRoundTrip) {
  const Block b = MakeBlock(1);
  ASSERT_FALSE(st_->Put(ctx_, b));
  ASSERT_FALSE(st_->Put(ctx_, b));  // again: no error
  auto got = get(*st_, b.Addr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, b.Raw);
  // The other device of the container reads it too.
  auto other = env_->Client(1);
  got = get(*other, b.Addr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, b.Raw);

  ASSERT_FALSE(st_->Delete(ctx_, b.Addr));
  EXPECT_TRUE(base::Is(ErrorOf(get(*st_, b.Addr)), ErrBlockNotFound));
  EXPECT_TRUE(base::Is(st_->Delete(ctx_, b.Addr), ErrBlockNotFound));
}

TEST_P(RemoteTest, RefusedAuthorisations) {
  const Block stored = MakeBlock(2);
  ASSERT_FALSE(st_->Put(ctx_, stored));
  // An hour ago: capabilities expired long since, timestamps far off.
  base::ManualClock past(std::chrono::system_clock::now() - std::chrono::hours(1));
  const Bytes otherContainer(32, 0xEE);
  struct Case {
    std::string name;
    authz::Authorizer& auth;
    bool readsToo;  // a read carries no signature
  };
  const Case cases[] = {
      {"another device's key", env_->AuthWithKeyOf(0, 1), false},
      {"another container", env_->AuthFor(otherContainer), true},
      {"expired", env_->AuthAt(past), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = env_->Client(c.auth);
    const base::Error put = st->Put(ctx_, MakeBlock(3));
    EXPECT_EQ(ErrorText(put), "store: autorisation refusee");
    if (!c.readsToo) continue;
    EXPECT_EQ(ErrorText(ErrorOf(get(*st, stored.Addr))), "store: autorisation refusee");
  }
  EXPECT_TRUE(base::Is(ErrorOf(get(*st_, MakeBlock(3).Addr)), ErrBlockNotFound));
}

// An authoriser that adds nothing: an unsigned write, a read without
// capability.
class bareAuthorizer final : public Authorizer {
 public:
  base::Result<Headers> ReadBatchHeaders(std::span<const Address>) override { return Headers{}; }
  base::Result<Headers> ReadHeaders(ByteView) override { return Headers{}; }
  base::Result<Headers> WriteHeaders(std::string_view, std::string_view, ByteView) override {
    return Headers{};
  }
};

TEST_P(RemoteTest, UnsignedWriteAndReadWithoutCapabilityAreRefused) {
  const Block b = MakeBlock(4);
  ASSERT_FALSE(st_->Put(ctx_, b));
  bareAuthorizer bare;
  auto st = NewRemote(env_->URL(), &bare, Bytes(32, 1), milliseconds(0), env_->TLS(), !GetParam());
  ASSERT_TRUE(st);
  EXPECT_EQ(ErrorText((*st)->Put(ctx_, MakeBlock(5))), "store: autorisation refusee");
  EXPECT_EQ(ErrorText(ErrorOf(get(**st, b.Addr))), "store: autorisation refusee");
  EXPECT_EQ(ErrorText((*st)->Delete(ctx_, b.Addr)), ErrHeldBlock.Text());
  EXPECT_TRUE(get(*st_, b.Addr));  // still there
}

TEST_P(RemoteTest, ManyTasksAtOnce) {
  constexpr int kTasks = 32;
  std::vector<std::string> failures(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        const Block b = MakeBlock(100 + static_cast<uint64_t>(i));
        if (base::Error err = st_->Put(ctx_, b)) {
          failures[i] = err.Text();
          return;
        }
        auto got = get(*st_, b.Addr);
        if (!got) {
          failures[i] = got.error().Text();
        } else if (*got != b.Raw) {
          failures[i] = "other bytes";
        }
      });
    }
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(failures[i], "") << "task " << i;
}

// Many answers at once on one connection: one that had filled its buffer
// and ended must not leave the others' bytes unread (they then waited for
// their time limit, a few bytes short).
TEST_P(RemoteTest, ManyReadsAtOnceAllComeWhole) {
  constexpr int kBlocks = 64;
  constexpr int kRounds = 3;
  std::vector<Block> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(MakeBlock(300 + static_cast<uint64_t>(i)));
    ASSERT_FALSE(st_->Put(ctx_, blocks.back()));
  }
  // A stranded answer never comes, whatever the limit: this one only needs
  // to leave room for 64 handshakes at once on a loaded machine.
  auto reader = env_->Client(env_->Auth(), milliseconds(20000));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> failures(kBlocks);
    {
      std::vector<std::jthread> tasks;
      for (int i = 0; i < kBlocks; ++i) {
        tasks.emplace_back([&, i] {
          auto got = get(*reader, blocks[i].Addr);
          if (!got) {
            failures[i] = got.error().Text();
          } else if (*got != blocks[i].Raw) {
            failures[i] = "other bytes";
          }
        });
      }
    }
    for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(failures[i], "") << "block " << i;
  }
}

// Many full batches under way at once, in rounds: the store hashes each
// body while it arrives and keeps the memory of finished bodies for later
// ones, so the bodies of different requests must not mix. Every block comes
// back with its own bytes.
TEST_P(RemoteTest, ManyBatchesAtOnceStoreEveryBlockWhole) {
  constexpr int kRounds = 3;
  constexpr int kBatches = 8;
  constexpr uint64_t kPerBatch = 64;
  uint64_t seed = 7000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<Block>> batches(kBatches);
    for (auto& batch : batches) {
      for (uint64_t k = 0; k < kPerBatch; ++k) batch.push_back(MakeBlock(seed++));
    }
    std::vector<std::string> failures(kBatches);
    {
      std::vector<std::jthread> tasks;
      for (int i = 0; i < kBatches; ++i) {
        tasks.emplace_back([&, i] {
          const PutBatchResult res = st_->PutBatch(ctx_, batches[i]);
          if (res.Err) {
            failures[i] = res.Err.Text();
            return;
          }
          for (const base::Error& e : res.Entries) {
            if (e) failures[i] = e.Text();
          }
        });
      }
    }
    for (int i = 0; i < kBatches; ++i) ASSERT_EQ(failures[i], "") << "batch " << i;
    for (int i = 0; i < kBatches; ++i) {
      std::vector<Address> addrs;
      for (const Block& b : batches[i]) addrs.push_back(b.Addr);
      auto got = st_->GetBatch(ctx_, addrs);
      ASSERT_TRUE(got) << got.error().Text();
      for (size_t k = 0; k < kPerBatch; ++k) {
        EXPECT_EQ((*got)[k], batches[i][k].Raw) << "batch " << i << ", block " << k;
      }
    }
  }
}

// Signs a write otherwise than it is sent: over other bytes, or the first
// write's headers given again for every later one (a replay).
class tamperedAuthorizer final : public Authorizer {
 public:
  enum class Tamper { otherBytes, replay };

  tamperedAuthorizer(Authorizer& real, Tamper how) : real_(real), how_(how) {}

  base::Result<Headers> ReadBatchHeaders(std::span<const Address> addrs) override {
    return real_.ReadBatchHeaders(addrs);
  }
  base::Result<Headers> ReadHeaders(ByteView id) override { return real_.ReadHeaders(id); }
  base::Result<Headers> WriteHeaders(std::string_view method, std::string_view path,
                                     ByteView body) override {
    if (how_ == Tamper::otherBytes) {
      Bytes other(body.begin(), body.end());
      other.back() ^= 1;
      return real_.WriteHeaders(method, path, other);
    }
    if (!first_) {
      auto h = real_.WriteHeaders(method, path, body);
      if (!h) return h;
      first_ = *h;
    }
    return *first_;
  }

 private:
  Authorizer& real_;
  const Tamper how_;
  std::optional<Headers> first_;
};

// The signature of a single block and of a batch is checked against the
// bytes received, and a signed write is good once.
TEST_P(RemoteTest, WritesSignedOtherwiseAreRefused) {
  using Tamper = tamperedAuthorizer::Tamper;
  struct Case {
    std::string name;
    Tamper how;
    uint64_t blocks;
  };
  const Case cases[] = {
      {"one block signed over other bytes", Tamper::otherBytes, 1},
      {"a batch signed over other bytes", Tamper::otherBytes, 64},
      {"one block sent again", Tamper::replay, 1},
      {"a batch sent again", Tamper::replay, 64},
  };
  uint64_t seed = 8000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks;
    for (uint64_t k = 0; k < c.blocks; ++k) blocks.push_back(MakeBlock(seed++));
    tamperedAuthorizer auth(env_->Auth(), c.how);
    auto made =
        NewRemote(env_->URL(), &auth, Bytes(env_->Pseudonym(0).begin(), env_->Pseudonym(0).end()),
                  milliseconds(0), env_->TLS(), !GetParam());
    ASSERT_TRUE(made) << made.error().Text();
    auto& st = *made;
    if (c.how == Tamper::replay) {
      // The first sending is the one signed.
      const PutBatchResult first = st->PutBatch(ctx_, blocks);
      ASSERT_FALSE(first.Err) << first.Err.Text();
      for (const base::Error& e : first.Entries) ASSERT_FALSE(e) << e.Text();
    }
    const PutBatchResult res = st->PutBatch(ctx_, blocks);
    // A single block goes as a plain PUT, whose error is its entry.
    const base::Error refusal = c.blocks == 1 ? res.Entries.at(0) : res.Err;
    EXPECT_EQ(ErrorText(refusal), "store: autorisation refusee");
    if (c.how == Tamper::replay) continue;
    std::vector<Address> addrs;
    for (const Block& b : blocks) addrs.push_back(b.Addr);
    auto got = st_->GetBatch(ctx_, addrs);
    ASSERT_TRUE(got) << got.error().Text();
    for (const Bytes& entry : *got) EXPECT_TRUE(entry.empty()) << "a refused block was stored";
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Cleartext"; });

// The rest runs over cleartext only: the transport is the same.
class RemoteH2CTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RemoteEnv::Shared();
    ASSERT_NE(env_, nullptr);
    st_ = env_->Client();
  }

  const base::Context ctx_ = base::Background();
  RemoteEnv* env_ = nullptr;
  std::unique_ptr<Remote> st_;
};

TEST_F(RemoteH2CTest, StatusTable) {
  enum class Op { kGet, kPut, kDelete };
  struct Case {
    Op op;
    int status;
    nlohmann::json headers;
    const base::Error* is;  // null: success, or only the text below
    std::string text;
  };
  const std::string cause20 = "abcdefghijklmnopqrst";
  const Case cases[] = {
      {Op::kPut, 200, {}, nullptr, "success"},
      {Op::kPut, 201, {}, nullptr, "success"},
      {Op::kPut, 204, {}, nullptr, "success"},
      {Op::kDelete, 204, {}, nullptr, "success"},
      {Op::kGet, 400, {}, nullptr, "store: requete refusee"},
      {Op::kGet, 401, {}, nullptr, "store: code inattendu 401"},
      {Op::kPut, 403, {}, nullptr, "store: autorisation refusee"},
      {Op::kDelete, 403, {}, &ErrHeldBlock, "store: bloc retenu par la politique de retention"},
      {Op::kGet, 404, {}, &ErrBlockNotFound, "store: bloc introuvable"},
      {Op::kDelete, 404, {}, &ErrBlockNotFound, "store: bloc introuvable"},
      {Op::kPut, 409, {}, &ErrSequenceExceeded, "store: sequence depassee"},
      {Op::kGet, 429, {}, &ErrRateCapped, "store: debit plafonne"},
      {Op::kGet, 418, {}, nullptr, "store: code inattendu 418"},
      {Op::kPut, 507, {}, &ErrQuotaExceeded, "store: quota depasse"},
      {Op::kPut, 507, {{"x-velmor-plein", ""}}, &ErrQuotaExceeded, "store: quota depasse"},
      {Op::kPut,
       507,
       {{"x-velmor-plein", "magasin"}},
       &ErrStoreFull,
       "store: magasin plein (cause magasin)"},
      {Op::kPut,
       507,
       {{"x-velmor-plein", cause20}},
       &ErrQuotaExceeded,
       "store: quota depasse (cause \"abcdefghijklmnop\")"},
      {Op::kDelete,
       507,
       {{"x-velmor-plein", "magasin"}},
       &ErrStoreFull,
       "store: magasin plein (cause magasin)"},
  };
  const Block b = MakeBlock(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("op {} status {} {}", static_cast<int>(c.op), c.status, c.headers.dump()));
    env_->Fault({{"status", c.status},
                 {"headers", c.headers.is_null() ? nlohmann::json::object() : c.headers}});
    base::Error err;
    Bytes buf(kSealed);
    switch (c.op) {
      case Op::kGet:
        err = ErrorOf(st_->Get(ctx_, b.Addr, buf));
        break;
      case Op::kPut:
        err = st_->Put(ctx_, b);
        break;
      case Op::kDelete:
        err = st_->Delete(ctx_, b.Addr);
        break;
    }
    EXPECT_EQ(ErrorText(err), c.text);
    if (c.is != nullptr) {
      EXPECT_TRUE(base::Is(err, *c.is));
    }
  }
  // Every fault was used: the block itself was never stored.
  Bytes buf(kSealed);
  EXPECT_TRUE(base::Is(ErrorOf(st_->Get(ctx_, b.Addr, buf)), ErrBlockNotFound));
}

TEST_F(RemoteH2CTest, BlockBodyOfWrongLength) {
  const Block b = MakeBlock(7);
  Bytes buf(kSealed);
  env_->Fault({{"method", "GET"}, {"status", 200}, {"body_length", kSealed - 1}});
  auto n = st_->Get(ctx_, b.Addr, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrUnexpectedEOF));
  EXPECT_EQ(n.error().Text(), "store: lecture du bloc: unexpected EOF");

  env_->Fault({{"method", "GET"}, {"status", 200}, {"body_length", kSealed + 1}});
  n = st_->Get(ctx_, b.Addr, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrBodyLonger));
  EXPECT_EQ(n.error().Text(), "store: corps plus long que 65577 octets");

  // A larger buffer receives the block in its first 65,577 bytes only.
  ASSERT_FALSE(st_->Put(ctx_, b));
  Bytes big(kSealed + 8, 0xEE);
  n = st_->Get(ctx_, b.Addr, big);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, kSealed);
  EXPECT_TRUE(std::equal(b.Raw.begin(), b.Raw.end(), big.begin()));
  EXPECT_EQ(big.back(), 0xEE);
}

TEST_F(RemoteH2CTest, ChecksBeforeAnyRequest) {
  const Block b = MakeBlock(8);
  Bytes small(kSealed - 1);
  auto n = st_->Get(ctx_, b.Addr, small);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrBufferTooSmall));
  EXPECT_EQ(n.error().Text(), "store: tampon trop petit: 65576 octets, requis 65577");

  Bytes buf(kSealed);
  const Bytes shortAddr(47, 1);
  EXPECT_EQ(ErrorText(ErrorOf(st_->Get(ctx_, shortAddr, buf))),
            "store: longueur d adresse non conforme: 47 octets, attendu 48");
  EXPECT_TRUE(base::Is(st_->Delete(ctx_, shortAddr), ErrAddressLength));
  const Block wrongSize = velmorfs::testing::Resized(b, 100);
  EXPECT_EQ(ErrorText(st_->Put(ctx_, wrongSize)),
            "store: taille de bloc non conforme: 100 octets, requis 65577");
  EXPECT_EQ(env_->Count("GET blocks"), 0);
  EXPECT_EQ(env_->Count("PUT blocks"), 0);
  EXPECT_EQ(env_->Count("DELETE blocks"), 0);
}

TEST_F(RemoteH2CTest, StalledBodyIsCutAtTheLimit) {
  auto st = env_->Client(env_->Auth(), milliseconds(300));
  env_->Fault({{"method", "GET"}, {"stall", true}});
  Bytes buf(kSealed);
  const auto start = std::chrono::steady_clock::now();
  auto n = st->Get(ctx_, MakeBlock(9).Addr, buf);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrDeadlineExceeded)) << n.error().Text();
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The client is still good for the next request.
  EXPECT_TRUE(base::Is(ErrorOf(st->Get(ctx_, MakeBlock(9).Addr, buf)), ErrBlockNotFound));
}

TEST_F(RemoteH2CTest, CancelEndsTheRequestAtOnce) {
  env_->Fault({{"method", "GET"}, {"stall", true}});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread canceller([&, c = cancel] {
    // Once the server has the request, it waits on the stalled body or is
    // about to.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (env_->Count("GET blocks") == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(env_->Count("GET blocks"), 1) << "the request never reached the server";
    c();
  });
  Bytes buf(kSealed);
  const auto start = std::chrono::steady_clock::now();
  auto n = st_->Get(ctx, MakeBlock(10).Addr, buf);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled)) << n.error().Text();
  EXPECT_LT(took, std::chrono::seconds(10));  // the store's limit is 30 s
}

TEST_F(RemoteH2CTest, CleartextFlagWithTLSSettingsUsesNoTLS) {
  const Block b = MakeBlock(11);
  auto& auth = env_->Auth();
  // The CA file does not even exist: TLS is never tried.
  auto st = NewRemote(env_->URL(), &auth, auth.Pseudonym(), milliseconds(0),
                      TLSConfig{"/nonexistent/ca.pem"}, true);
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->Put(ctx_, b));
  // An https base with the cleartext flag reaches the same host and port
  // without TLS.
  std::string https = env_->URL();
  https.replace(0, 4, "https");
  st = NewRemote(https, &auth, auth.Pseudonym(), milliseconds(0), std::nullopt, true);
  ASSERT_TRUE(st);
  Bytes buf(kSealed);
  EXPECT_TRUE((*st)->Get(ctx_, b.Addr, buf));
  // Without the flag an http base is refused.
  st = NewRemote(env_->URL(), &auth, auth.Pseudonym(), milliseconds(0), std::nullopt, false);
  ASSERT_TRUE(st);
  EXPECT_FALSE((*st)->Get(ctx_, b.Addr, buf));
}

TEST_F(RemoteH2CTest, NewRemoteArguments) {
  auto& auth = env_->Auth();
  auto st = NewRemote("", &auth, auth.Pseudonym(), milliseconds(0), std::nullopt, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrEmptyBaseURL));
  st = NewRemote(env_->URL(), nullptr, auth.Pseudonym(), milliseconds(0), std::nullopt, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrAuthorizerAbsent));
}

TEST_F(RemoteH2CTest, CloseLeavesTheClientUsable) {
  const Block b = MakeBlock(12);
  ASSERT_FALSE(st_->Put(ctx_, b));
  ASSERT_FALSE(st_->Close());
  Bytes buf(kSealed);
  EXPECT_TRUE(st_->Get(ctx_, b.Addr, buf));
}

// devstore speaks HTTP/2 only: an HTTP/1.1 request gets no HTTP/1.1 answer.
TEST_F(RemoteH2CTest, DevstoreRefusesHTTP1) {
  const std::string url = env_->URL();  // http://127.0.0.1:PORT
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /fs/v1/blocks/AAAA HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_FALSE(answer.starts_with("HTTP/1")) << answer;
}

// Why the cleartext transport opens a connection per request: this libcurl
// sends the first request on a prior-knowledge connection, then loses the
// next one it sends on the same connection (no answer, an HTTP/2 error).
// Once this fails, the library has been mended and the transport may keep
// cleartext connections open as it does TLS ones.
TEST_F(RemoteH2CTest, TheLibraryLosesARequestOnAReusedCleartextConnection) {
  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  const std::string url = env_->URL() + "/fs/v1/blocks/AAAA";
  long connects = 0;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 400);  // a malformed address: answered at once
  // The same handle again: the library takes its open connection.
  const CURLcode second = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_cleanup(e);
  EXPECT_EQ(connects, 0) << "the second request opened a connection of its own";
  EXPECT_NE(second, CURLE_OK) << "the request on the reused connection was answered: the "
                                 "per-request connections of cleartext may go";
}

// A TLS server that is not what the client needs: the request never goes
// out.
class WrongTLSServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RemoteEnv::Shared(true);
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts openssl s_server with these flags on a free loopback port.
  std::string serve(const std::vector<std::string>& flags) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string port = std::to_string(ntohs(sa.sin_port));
    ::close(fd);
    const std::string dir = env_->Dir();
    std::vector<std::string> args = {"openssl", "s_server",          "-quiet", "-www",
                                     "-accept", "127.0.0.1:" + port, "-cert",  dir + "/server.pem",
                                     "-key",    dir + "/server.key"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "openssl", nullptr, nullptr, argv.data(), environ), 0);
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
      const bool up = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(c);
      if (up) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return "https://127.0.0.1:" + port;
  }

  RemoteEnv* env_ = nullptr;
  pid_t pid_ = -1;
};

TEST_F(WrongTLSServer, TLS12IsRefused) {
  const std::string url = serve({"-tls1_2"});
  auto& auth = env_->Auth();
  auto st = NewRemote(url, &auth, auth.Pseudonym(), milliseconds(0), env_->TLS(), false);
  ASSERT_TRUE(st);
  Bytes buf(kSealed);
  auto n = (*st)->Get(base::Background(), MakeBlock(1).Addr, buf);
  ASSERT_FALSE(n);
  EXPECT_FALSE(base::Is(n.error(), ErrNotHTTP2)) << n.error().Text();  // the handshake failed
}

TEST_F(WrongTLSServer, ALPNHTTP1OnlyIsRefusedBeforeTheRequest) {
  const std::string url = serve({"-tls1_3", "-alpn", "http/1.1"});
  auto& auth = env_->Auth();
  auto st = NewRemote(url, &auth, auth.Pseudonym(), milliseconds(0), env_->TLS(), false);
  ASSERT_TRUE(st);
  Bytes buf(kSealed);
  auto n = (*st)->Get(base::Background(), MakeBlock(1).Addr, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrNotHTTP2)) << n.error().Text();
}

}  // namespace
}  // namespace velmorfs::store
